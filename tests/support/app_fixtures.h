// The application object as the window and batch tests set it up: the
// program's resources registered, the message box scripted, and the drive
// table emptied at the end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "tests/support/disk_images.h"
#include "tests/support/message_boxes.h"
#include "ui/disk_dump_dlg.h"

namespace pelmo_test {

// The application started, for tests of its main window.
class MainWindowFixture : public ::testing::Test {
  protected:
    static constexpr int kLeftOpen = 99;  // the result when a test ends the window itself

    void SetUp() override;
    void TearDown() override;

    // Runs the main window modally, as the application does; `script` runs
    // inside its loop. When the script has not left the window (by Execute
    // or Exit), it is ended with kLeftOpen.
    INT_PTR Run(const std::function<void(CDiskDumpDlg&)>& script);

    TempDir dir;
    ScriptedResponder responder;
    CDiskDumpApp app;
};

// A started application for tests of batches of dumps; a test may make a
// fresh one with TearDown and SetUp.
class BatchFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The inventory's disk "DriveN", or null.
    CDiskRecord* Disk(int n);
    // Queues partition 1 of drive `src` onto partition 1 of drive `dst`.
    void Queue(int src, int dst);
    // Executes the queue and makes idle calls until the batch has ended;
    // `hook` runs before every call. Records in `labels` the overall labels
    // the progress window showed.
    void RunBatch(const std::function<void(int)>& hook = {});

    TempDir dir;
    ScriptedResponder responder;
    std::unique_ptr<CDiskDumpApp> app;
    std::vector<std::string> labels;
};

}  // namespace pelmo_test
