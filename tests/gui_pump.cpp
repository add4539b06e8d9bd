// Real batches of real dumps between partitions of disk-image files, driven
// one idle call at a time as the main loop drives them, with the progress
// window up and the message-box responder answering.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/fault_device.h"
#include "tests/support/app_fixtures.h"
#include "tests/support/batch_checks.h"
#include "tests/support/disk_images.h"
#include "tests/support/expected_texts.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/reasons.h"
#include "tests/support/size_units.h"
#include "tests/support/window_driver.h"
#include "ui/disk_dump_dlg.h"
#include "ui/dump_progress_dlg.h"
#include "ui/resource_ids.h"

using namespace pelmo_test;
using namespace expected_text;

namespace {

// Builds small MBR disk images, queues dumps between them by drive index and checks each finished
// batch twice: by what the user was shown and by the bytes that reached the destinations.
// MakeDisks has to come first, because it sets the drive table, restarts the inventory and keeps
// the snapshots that CopiedPrefix later compares with. RunBatch hands a step number to a callback
// while the batch runs; tests use it to sample the progress window or to cancel at a chosen
// moment. The dump counters belong to the application object and add up over batches, whereas the
// inventory must be restarted before a test queues again.
constexpr uint64_t kDiskBytes = 8 * MiB;
// These two must agree with the sfdisk script in MakeDisks, which counts 512-byte sectors: 2048 *
// 512 = 1 MiB for the start and 8192 * 512 = 4 MiB for the size. Changing one side alone would
// make CopiedPrefix look at the wrong range.
constexpr uint64_t kPartStart = 1 * MiB;
constexpr uint64_t kPartBytes = 4 * MiB;

const char kPrimeFailed[] =
    "Unable to prime Disk Dump.\n\nPlease ensure that disks are\naccessible with Admin rights.";
const char kShortFarewell[] =
    "Thank you for using Pelmo!\n\nPlease restart your PC to access\nyour new partition data.";

// The three ways to close the cancel choice. SCOPED_TRACE prints the numeric value, so a failure
// under trace 0 is Current, 1 is All and 2 is DoNotCancel.
enum class Choice { Current, All, DoNotCancel };

// A test that runs several cases calls TearDown, clears both vectors and calls SetUp again, so
// that each case starts with a new application and new images.
class PumpTest : public BatchFixture {
  protected:
    // Disks with one partition of the type each at 1 MiB, every byte of
    // every disk distinct. Drive i is disks[i].
    void MakeDisks(int count, const std::string& type = "7",
                   std::vector<std::shared_ptr<platform::FaultPlan>> faults = {}) {
        std::vector<platform::DriveEntry> table;
        for (int i = 0; i < count; ++i) {
            const std::string path = dir.File("disk" + std::to_string(i) + ".img");
            // A failed ASSERT in this helper returns from the helper only; the calling test
            // carries on.
            ASSERT_TRUE(
                MakePatternedImage(path, kDiskBytes, 100 + i,
                                   "label: dos\nstart=2048, size=8192, type=" + type + "\n"));
            disks.push_back(path);
            // Read after the partition table was written, so the snapshot includes it and a later
            // comparison covers the table as well.
            snapshots.push_back(ReadBytes(path, 0, kDiskBytes));
            // The fault list may be shorter than the disk list: {nullptr, plan} with three disks
            // gives drive 1 the plan and drives 0 and 2 none.
            table.push_back({path, i < static_cast<int>(faults.size()) ? faults[i] : nullptr});
        }
        platform::SetDriveTable(table);
        app->RestartInventory();
        ASSERT_EQ(app->GetInventory()->GetCount(), count);
    }

    // Cancels through the progress window as its Cancel button does,
    // answering the choice when one opens.
    void CancelFromWindow(Choice choice) {
        ASSERT_NE(app->GetProgressDlg(), nullptr);
        // Registered before OnCancel, which is what opens the choice. When the last dump is
        // running no choice opens and this handler plays no part; the caution box is answered by
        // the responder instead.
        WhenOpen(IDD_CANCEL_CHOICE, [choice](CDialog* dialog) {
            dialog->HandleCommand(choice == Choice::Current ? IDC_CANCEL_CURRENT
                                  : choice == Choice::All   ? IDC_CANCEL_ALL
                                                            : IDCANCEL);
        });
        app->GetProgressDlg()->OnCancel();
    }

    // Returns how many bytes from the partition's start hold the source's data: 0 for an untouched
    // destination, kPartBytes for a full copy. It reads the destination afresh but takes the
    // source from its snapshot. The pelmo_test:: qualifier is needed because this member hides the
    // function of the same name.
    uint64_t CopiedPrefix(int src, int dst) {
        return pelmo_test::CopiedPrefix(ReadBytes(disks[dst], 0, kDiskBytes), snapshots[dst],
                                        snapshots[src], kPartStart, kPartBytes);
    }

    // Parallel vectors indexed by drive number. MakeDisks appends to them, so without clearing
    // them first a second call would leave index 0 pointing at the old image and the old bytes.
    std::vector<std::string> disks;
    std::vector<std::vector<uint8_t>> snapshots;
};

TEST_F(PumpTest, EmptyQueueEndsAtOnceWithoutAWindow) {
    MakeDisks(1);
    // Calls Execute directly instead of RunBatch: the state must be back at Selecting when it
    // returns, with no idle call in between.
    app->Execute();
    EXPECT_EQ(app->GetRunState(), Selecting);
    EXPECT_EQ(app->GetProgressDlg(), nullptr);
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(PumpTest, BatchCopiesEveryDump) {
    MakeDisks(3);
    Queue(0, 1);
    Queue(0, 2);
    std::vector<std::string> overall;
    // Starts below any valid position, so a batch whose window never appeared cannot pass for one
    // whose bar stood at 0.
    int bars = -1;
    RunBatch([&](int) {
        CDumpProgressDlg* dlg = app->GetProgressDlg();
        if (!dlg) return;
        // The callback sees the same label on many steps; keeping only changes leaves one entry
        // per dump.
        if (overall.empty() || overall.back() != dlg->GetOverallText())
            overall.push_back(dlg->GetOverallText());
        bars = std::max(bars, dlg->GetOverallBar()->GetPos());
    });
    EXPECT_EQ(overall, (std::vector<std::string>{"Overall Progress (1 of 2):",
                                                 "Overall Progress (2 of 2):"}));
    EXPECT_EQ(bars, 100);
    EXPECT_EQ(CopiedPrefix(0, 1), kPartBytes);
    EXPECT_EQ(CopiedPrefix(0, 2), kPartBytes);
    EXPECT_EQ(app->GetDumpsDone(), 2);
    EXPECT_EQ(app->GetNtfsDumpsDone(), 2);
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(PumpTest, FirstJobThatCannotOpenIsReportedAndSkipped) {
    MakeDisks(4);
    Queue(0, 1);
    Queue(0, 2);
    Queue(0, 3);
    // The first destination is gone by the time the batch runs.
    platform::SetDriveTable({{disks[0], nullptr},
                             {dir.File("gone.img"), nullptr},
                             {disks[2], nullptr},
                             {disks[3], nullptr}});
    // An empty firstLabel means nothing was captured yet, so these hold the first window seen and
    // later dumps do not overwrite them.
    std::string firstLabel, firstSource, firstDest;
    RunBatch([&](int) {
        CDumpProgressDlg* dlg = app->GetProgressDlg();
        if (dlg && firstLabel.empty()) {
            firstLabel = dlg->GetOverallText();
            firstSource = dlg->GetSourceText();
            firstDest = dlg->GetDestText();
        }
    });
    EXPECT_EQ(responder.Texts(),
              (std::vector<std::string>{
                  "Unable to access Destination Device.\n\nAbandoning Disk Dump.", kPrimeFailed}));
    for (const auto& box : responder.Shown()) EXPECT_EQ(box.flags, MB_ICONERROR);
    // Three dumps were queued, but the one that could not open is left out of the total, so the
    // first one shown is 1 of 2 and already goes to Drive2.
    EXPECT_EQ(firstLabel, "Overall Progress (1 of 2):");
    EXPECT_EQ(firstSource, "Drive0 [1]");
    EXPECT_EQ(firstDest, "Drive2 [1]");
    EXPECT_EQ(CopiedPrefix(0, 2), kPartBytes);
    EXPECT_EQ(CopiedPrefix(0, 3), kPartBytes);
    EXPECT_EQ(app->GetDumpsDone(), 2);
}

TEST_F(PumpTest, CancelChoiceWhileOthersFollow) {
    struct Case {
        Choice choice;
        int done;
        std::vector<uint64_t> full;  // which destinations end fully copied
        std::vector<std::string> labels;
        // The line a cancel leaves, with %lld for the byte of the partition
        // the first dump stopped at and %lld for where that lies on the
        // disk; empty: none.
        std::string line;
    } cases[] = {
        {Choice::Current,
         2,
         {0, 1, 1},
         {"Overall Progress (1 of 3):", "Overall Progress (2 of 3):", "Overall Progress (3 of 3):"},
         "cancelled by the user: stopped the dump of Drive0 partition 1 onto Drive1 partition 1 "
         "at byte %lld of 4194304 of the partition (byte %lld of Drive1); the destination holds a "
         "partial copy"},
        {Choice::All,
         0,
         {0, 0, 0},
         {"Overall Progress (1 of 3):"},
         "cancelled by the user (Cancel All): stopped the dump of Drive0 partition 1 onto Drive1 "
         "partition 1 at byte %lld of 4194304 of the partition (byte %lld of Drive1); the "
         "destination holds a partial copy; 2 more "
         "queued dumps were not started"},
        {Choice::DoNotCancel,
         3,
         {1, 1, 1},
         {"Overall Progress (1 of 3):", "Overall Progress (2 of 3):", "Overall Progress (3 of 3):"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.choice));
        // The framework has already run SetUp before the body and will run TearDown after it, so
        // each round tears down first and sets up again to keep the calls paired.
        TearDown();
        disks.clear();
        snapshots.clear();
        SetUp();
        MakeDisks(4);
        Queue(0, 1);
        Queue(0, 2);
        Queue(0, 3);
        std::vector<std::string> overall;
        pelmo_test::Reasons reasons;
        RunBatch([&](int step) {
            CDumpProgressDlg* dlg = app->GetProgressDlg();
            if (!dlg) return;
            if (overall.empty() || overall.back() != dlg->GetOverallText())
                overall.push_back(dlg->GetOverallText());
            // Step 20 has to fall inside the first dump. Its 4194304 bytes need at least 128
            // windows of at most 32768 bytes.
            if (step == 20) CancelFromWindow(c.choice);
        });
        EXPECT_EQ(overall, c.labels);
        EXPECT_EQ(app->GetDumpsDone(), c.done);
        for (int d = 1; d <= 3; ++d) {
            const uint64_t copied = CopiedPrefix(0, d);
            // Drive 0 is the source, so the flag for drive d sits at d - 1: {0, 1, 1} means Drive1
            // is partial while Drive2 and Drive3 are full. The "less than" check also accepts 0,
            // as for dumps that Cancel All kept from starting.
            if (c.full[d - 1])
                EXPECT_EQ(copied, kPartBytes) << d;
            else
                EXPECT_LT(copied, kPartBytes) << d;
        }
        EXPECT_TRUE(responder.Shown().empty());
        EXPECT_EQ(app->GetQueueCount(), 0);
        // The line names the byte the destination holds the copy up to.
        std::vector<std::string> cancelLines;
        for (const std::string& l : reasons.Lines())
            if (l.find("cancelled") != std::string::npos) cancelLines.push_back(l);
        std::vector<std::string> expected;
        // With an empty pattern the expected list stays empty, so the DoNotCancel case demands
        // that no cancel line was written at all.
        if (!c.line.empty()) {
            char text[400];
            // The expected offsets come from the bytes on the disk, not from the application's own
            // count. If ten windows of 32768 bytes had landed, the line would have to say byte
            // 327680 of the partition and byte 1048576 + 327680 = 1376256 of Drive1.
            const uint64_t copied = CopiedPrefix(0, 1);
            std::snprintf(text, sizeof text, c.line.c_str(), static_cast<long long>(copied),
                          static_cast<long long>(kPartStart + copied));
            expected.push_back(text);
        }
        EXPECT_EQ(cancelLines, expected);
    }
}

// With no dump waiting behind it, a cancel leads to a yes/no box instead of the three-way choice.
// Yes stops the dump and leaves it uncounted; No lets it run to a full copy.
TEST_F(PumpTest, CancelOnTheLastJobAsksTheCaution) {
    for (int answer : {IDYES, IDNO}) {
        SCOPED_TRACE(answer);
        TearDown();
        disks.clear();
        snapshots.clear();
        responder.Clear();
        SetUp();
        MakeDisks(2);
        Queue(0, 1);
        // Queued before the batch starts, because the box opens in the middle of it, from within
        // CancelFromWindow.
        responder.Answer(answer);
        RunBatch([&](int step) {
            if (step == 10) CancelFromWindow(Choice::Current);
        });
        ExpectBoxes(responder, {{kCaution, MB_ICONWARNING | MB_YESNO}});
        if (answer == IDYES) {
            EXPECT_EQ(app->GetDumpsDone(), 0);
            EXPECT_LT(CopiedPrefix(0, 1), kPartBytes);
        } else {
            EXPECT_EQ(app->GetDumpsDone(), 1);
            EXPECT_EQ(CopiedPrefix(0, 1), kPartBytes);
        }
    }
}

TEST_F(PumpTest, CancelWhileAWriteIsPendingStartsTheNextDump) {
    // The destination of the first dump holds its third write in flight
    // (windows are at most 32768 and at least 32256 bytes long).
    auto plan = std::make_shared<platform::FaultPlan>();
    // Byte 80000 lies in the third window for either window size: 65536 to 98303 with 32768-byte
    // windows, 64512 to 96767 with 32256-byte ones. The plan counts from the start of the disk,
    // hence the added kPartStart.
    plan->Add(
        {platform::FaultKind::LeavePending, static_cast<int64_t>(kPartStart + 80000), 0, true});
    MakeDisks(3, "7", {nullptr, plan});
    Queue(0, 1);
    Queue(0, 2);
    bool cancelled = false;
    int pendingPolls = 0;
    uint64_t window = 0;
    RunBatch([&](int) {
        CDumpJob* job = app->GetCurrentJob();
        if (cancelled || !job || job->GetDstDisk() != app->FindDiskByName("Drive1")) return;
        // Still held: the pump keeps polling and nothing moves.
        window = job->GetWindowLength();
        // GetDone already includes the window still in flight, so it reads three windows although
        // only two have landed. The increment comes last in the condition, so only polls that find
        // the write held are counted, and the cancel waits for the fiftieth.
        if (job->GetDone() == 3 * static_cast<LONGLONG>(window) &&
            job->GetOverlapped().Internal == STATUS_PENDING && ++pendingPolls == 50) {
            CancelFromWindow(Choice::Current);
            cancelled = true;
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(app->GetDumpsDone(), 1);
    // Two writes landed; the held one was cancelled and never written.
    EXPECT_EQ(CopiedPrefix(0, 1), 2 * window);
    EXPECT_EQ(CopiedPrefix(0, 2), kPartBytes);
}

TEST_F(PumpTest, ACancelLeftOverFromAnEarlierBatchDoesNotCancelTheNext) {
    MakeDisks(2);
    Queue(0, 1);
    RunBatch();
    // A late request, after the last dump of the batch ended.
    HANDLE cancel = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Pelmocancel");
    HANDLE cancelAll = OpenEventA(EVENT_ALL_ACCESS, FALSE, "PelmocancelAll");
    ASSERT_TRUE(cancel && cancelAll);
    // Both requests are left signalled with no batch running to consume them; the next batch has
    // to discard them itself.
    SetEvent(cancel);
    SetEvent(cancelAll);
    CloseHandle(cancel);
    CloseHandle(cancelAll);
    app->RestartInventory();
    Queue(0, 1);
    RunBatch();
    // The count is the evidence here: the destination already held a full copy from the first
    // batch, so its bytes could not show that the second was cancelled. A leftover cancel would
    // leave the count at 1.
    EXPECT_EQ(app->GetDumpsDone(), 2);
}

TEST_F(PumpTest, FarewellFollowsTheCompletedDumpsOfEveryBatch) {
    // Type 6 only: the short farewell. Then a type-7 batch after it: the long one.
    MakeDisks(2, "6");
    Queue(0, 1);
    RunBatch();
    EXPECT_EQ(app->GetDumpsDone(), 1);
    EXPECT_EQ(app->GetNtfsDumpsDone(), 0);

    // A cancelled dump counts for nothing.
    app->RestartInventory();
    Queue(1, 0);
    // This is the only dump in its batch, so the cancel raises the caution, and Yes is what stops
    // the dump.
    responder.Answer(IDYES);
    RunBatch([&](int step) {
        if (step == 5) CancelFromWindow(Choice::Current);
    });
    EXPECT_EQ(app->GetDumpsDone(), 1);
    // Drops the caution from the record, so that the check below sees the farewell alone.
    responder.Clear();

    app->SetRunState(Exiting);
    EXPECT_EQ(app->OnIdle(0), 0);
    ExpectBoxes(responder, {{kShortFarewell, MB_ICONINFORMATION}});
}

// A raw copy onto an attached disk leaves two partitions with one file
// system UUID. After the batch, before the farewell, one warning names both
// and the command that gives the copy a new identity, and one reason line
// says the same; the copy stays as the dump made it.
TEST_F(PumpTest, ACopyThatSharesItsUuidWithTheOriginalIsNamedBeforeTheFarewell) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
    MakeDisks(2, "83");
    LoopDevice original(disks[0]), copy(disks[1]);
    ASSERT_TRUE(original.Ok() && copy.Ok());
    // The file system is made after MakeDisks took its snapshots, so snapshots[0] no longer
    // matches the source; this test compares the two images directly instead of using
    // CopiedPrefix.
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", original.PartitionNode(1)}), 0);
    std::string uuid;
    ASSERT_EQ(
        RunProgram({"blkid", "-o", "value", "-s", "UUID", original.PartitionNode(1)}, "", &uuid),
        0);
    while (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
    // The table now names the loop devices instead of the image files, so the partitions have
    // device nodes that the warning and its command can name.
    platform::SetDriveTable({{original.Node(), nullptr}, {copy.Node(), nullptr}});
    app->RestartInventory();
    Queue(0, 1);
    Reasons reasons;
    RunBatch();
    EXPECT_EQ(app->GetDumpsDone(), 1);
    const std::string from = original.PartitionNode(1), to = copy.PartitionNode(1);
    ExpectBoxes(responder,
                {{"A dumped partition now has the same\nidentity as another partition:\n\n" + to +
                      " and " + from + "\nshare the UUID " + uuid +
                      "\n\nWith both disks attached, your PC may\nmount either one in place of "
                      "the other.\n\nTo give the copy a new identity, use:\n\ntune2fs -U random " +
                      to,
                  MB_ICONWARNING}});
    std::vector<std::string> lines;
    for (const std::string& line : reasons.Lines())
        if (line.find("file system UUID") != std::string::npos) lines.push_back(line);
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "Drive1 Partition 1 (" + to + ") now has the same file system UUID " + uuid +
                  " as " + from +
                  "; with both attached, the system may mount either one; to give the "
                  "copy a new one: tune2fs -U random " +
                  to})
        << reasons.All();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 4 MiB vectors. Equality
    // also shows that the command was only suggested, not run.
    EXPECT_TRUE(ReadBytes(disks[1], kPartStart, kPartBytes) ==
                ReadBytes(disks[0], kPartStart, kPartBytes));

    responder.Clear();
    app->SetRunState(Exiting);
    app->OnIdle(0);
    ExpectBoxes(responder, {{kShortFarewell, MB_ICONINFORMATION}});
}

TEST_F(PumpTest, LongFarewellOnceAnNtfsDumpCompleted) {
    MakeDisks(2, "7");
    Queue(0, 1);
    RunBatch();
    // The counters span batches: a later batch of another type changes nothing.
    ASSERT_TRUE(RunSfdisk(disks[0], "label: dos\nstart=2048, size=8192, type=6\n"));
    ASSERT_TRUE(RunSfdisk(disks[1], "label: dos\nstart=2048, size=8192, type=6\n"));
    app->RestartInventory();
    Queue(0, 1);
    RunBatch();
    EXPECT_EQ(app->GetDumpsDone(), 2);
    // One type-7 dump among the two is enough for the long farewell, even though the latest batch
    // was type 6.
    EXPECT_EQ(app->GetNtfsDumpsDone(), 1);
    app->SetRunState(Exiting);
    app->OnIdle(0);
    ASSERT_EQ(responder.Shown().size(), 1u);
    EXPECT_NE(responder.Shown()[0].text.find("RESET button"), std::string::npos);
    // rfind with position 0 can match only at the very start, so this checks that the text begins
    // with the thanks.
    EXPECT_EQ(responder.Shown()[0].text.rfind("Thank you for using Pelmo!", 0), 0u);
}

TEST_F(PumpTest, MainWindowReturnsWithAFreshInventory) {
    MakeDisks(2);
    Queue(0, 1);
    RunBatch();
    int rows = -1, queued = -1;
    // Must be registered before OnIdle: the main window runs modally inside that call, which
    // returns only once this handler has closed the window. The -1 values above would show that it
    // never ran.
    WhenOpen(IDD_DISKDUMP_DIALOG, [&](CDialog* dialog) {
        auto* main = static_cast<CDiskDumpDlg*>(dialog);
        rows = main->GetSourceList().GetItemCount();
        queued = main->GetQueueList().GetItemCount();
        main->HandleCommand(IDCANCEL);  // Exit: nothing queued, so no question
    });
    app->OnIdle(0);  // Selecting: the main window, modally
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(app->GetQueueCount(), 0);
    EXPECT_EQ(app->GetRunState(), Exiting);
}

}  // namespace
