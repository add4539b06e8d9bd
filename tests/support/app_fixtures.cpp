#include "tests/support/app_fixtures.h"

#include <wx/window.h>

#include "platform/kernel/drive_table.h"
#include "tests/support/batch_checks.h"
#include "tests/support/window_driver.h"
#include "ui/dump_progress_dlg.h"
#include "ui/resource_ids.h"

namespace pelmo_test {

void MainWindowFixture::SetUp() {
    RegisterPelmoResources();
    ASSERT_TRUE(app.InitInstance());
}

void MainWindowFixture::TearDown() {
    platform::SetDriveTable(std::vector<std::string>{});
    ProcessEvents();
}

INT_PTR MainWindowFixture::Run(const std::function<void(CDiskDumpDlg&)>& script) {
    CDiskDumpDlg dlg(&app);
    bool ended = false;
    const auto run = [&](CDialog*) {
        script(dlg);
        ended = true;
        if (app.GetRunState() == Selecting) dlg.EndDialog(kLeftOpen);
    };
    // A box that the window's start shows runs its loop before the window
    // is up: the script waits for the window.
    WhenIdle([&, run] {
        if (dlg.GetWx() && dlg.GetWx()->IsShown())
            run(&dlg);
        else
            WhenOpen(dlg.GetTemplateId(), run);
    });
    const INT_PTR result = dlg.DoModal();
    EXPECT_TRUE(ended);
    return result;
}

void BatchFixture::SetUp() {
    RegisterPelmoResources();
    app.reset(new CDiskDumpApp);
    ASSERT_TRUE(app->InitInstance());
}

void BatchFixture::TearDown() {
    // The application goes first, while the drive table is still filled.
    app.reset();
    platform::SetDriveTable(std::vector<std::string>{});
    ProcessEvents();
}

CDiskRecord* BatchFixture::Disk(int n) {
    return app->FindDiskByName(("Drive" + std::to_string(n)).c_str());
}

void BatchFixture::Queue(int src, int dst) {
    CDiskRecord* s = Disk(src);
    CDiskRecord* d = Disk(dst);
    ASSERT_TRUE(s && d);
    app->QueueJob(s, s->FindPartition(1), d, d->FindPartition(1));
}

void BatchFixture::RunBatch(const std::function<void(int)>& hook) {
    labels.clear();
    const int step = DriveBatch(app.get(), [&](int n) {
        if (hook) hook(n);
        if (CDumpProgressDlg* dlg = app->GetProgressDlg()) {
            // Only changes are recorded: labels A, A, B, A are kept as A, B, A.
            if (labels.empty() || labels.back() != dlg->GetOverallText())
                labels.push_back(dlg->GetOverallText());
        }
    });
    ASSERT_EQ(app->GetRunState(), Selecting) << "batch still running after " << step;
    EXPECT_EQ(app->GetProgressDlg(), nullptr);
    EXPECT_EQ(app->GetCurrentJob(), nullptr);
}

}  // namespace pelmo_test
