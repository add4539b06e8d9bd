// Dumps against what a second running copy of the program or a broken disk
// can do: sector sizes no window fits, a second process that signals events
// of the same names, and a second process that aims at the same
// destination partition.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/drive_table.h"
#include "platform/kernel/fault_device.h"
#include "tests/support/disk_images.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/expected_texts.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

using dump_test::DiscoverDisk;
using dump_test::PumpRun;
using dump_test::RunPump;
using dump_test::WriteEvents;
using namespace expected_text;

namespace {

using pelmo_test::MiB;
constexpr uint64_t kDiskBytes = 16 * MiB;
constexpr uint64_t kPartStart = 1 * MiB;
constexpr uint64_t kPartBytes = 4 * MiB;
const char kOnePartition[] = "label: dos\nstart=2048, size=8192, type=83\n";
const char* const kAllEventNames[] = {"PelmostartDumpOperation", "Pelmocancel", "PelmocancelAll",
                                      "PelmosyncWriteComplete", "PelmooverlapWriteComplete"};

// Two patterned disks (images, or loop devices over them) with one
// partition each, as drives 0 and 1.
class TwoDisks : public ::testing::Test {
  public:
    void MakeImages() {
        for (int i = 0; i < 2; ++i) {
            images[i] = dir.File("disk" + std::to_string(i) + ".img");
            ASSERT_TRUE(
                pelmo_test::MakePatternedImage(images[i], kDiskBytes, 40 + i, kOnePartition));
        }
    }
    void UseDrives(const std::string& d0, const std::string& d1,
                   std::shared_ptr<platform::FaultPlan> plan0 = nullptr,
                   std::shared_ptr<platform::FaultPlan> plan1 = nullptr) {
        platform::SetDriveTable({{d0, plan0}, {d1, plan1}});
        src = DiscoverDisk(0);
        dst = DiscoverDisk(1);
        ASSERT_TRUE(src && dst);
    }
    std::unique_ptr<CDumpJob> NewJob() {
        auto job = std::make_unique<CDumpJob>(src.get(), src->FindPartition(1), dst.get(),
                                              dst->FindPartition(1));
        EXPECT_EQ(job->Prepare(), 0);
        return job;
    }
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }

    pelmo_test::TempDir dir;
    std::string images[2];
    std::unique_ptr<CDiskRecord> src;
    std::unique_ptr<CDiskRecord> dst;
    ScriptedResponder responder;
};

TEST_F(TwoDisks, SectorSizesThatNoWindowFitsAreRefusedBeforeAnythingIsOpened) {
    MakeImages();
    struct Case {
        uint32_t srcReported;  // ~0u: the disk's own
        uint32_t dstReported;
        const char* message;  // null: the dump is prepared
    } cases[] = {
        {0, 0, "Device Sector Size is not reported.\n\nAbandoning Disk Dump."},
        {65536, ~0u, "Device Sector Size exceeds max buffer size.\n\nAbandoning Disk Dump."},
        {~0u, 65536, "Device Sector Size exceeds max buffer size.\n\nAbandoning Disk Dump."},
        {0, ~0u, nullptr},  // the other disk's 512 bytes align the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcReported) + " / " + std::to_string(c.dstReported));
        responder.Clear();
        auto plan0 = std::make_shared<platform::FaultPlan>();
        auto plan1 = std::make_shared<platform::FaultPlan>();
        if (c.srcReported != ~0u) plan0->ReportSectorSize(c.srcReported);
        if (c.dstReported != ~0u) plan1->ReportSectorSize(c.dstReported);
        UseDrives(images[0], images[1], plan0, plan1);
        CDumpJob job(src.get(), src->FindPartition(1), dst.get(), dst->FindPartition(1));
        EXPECT_EQ(job.Prepare(), c.message ? 1 : 0);
        if (c.message) {
            EXPECT_EQ(responder.Texts(), std::vector<std::string>{c.message});
            EXPECT_EQ(plan0->Reads() + plan1->Writes(), 0);
        } else {
            EXPECT_TRUE(responder.Shown().empty());
            EXPECT_EQ(job.GetWindowLength() % 512, 0u);
            EXPECT_GE(job.GetWindowLength(), CDumpJob::kBufferBytes - 512);
        }
    }
}

// Runs `child` in a forked process whose exit status is the result; the
// child never returns into the test.
pid_t Fork(const std::function<int()>& child) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(child());
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(TwoDisks, EventsOfAnotherProcessNeverReachThisOne) {
    MakeImages();
    UseDrives(images[0], images[1]);
    // This process's own start and cancel events, as the application makes them.
    HANDLE mine[3];
    for (int i = 0; i < 3; ++i) mine[i] = CreateEventA(nullptr, FALSE, FALSE, kAllEventNames[i]);
    int go[2], stop[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(stop), 0);
    // The other process makes all five events by the same names and keeps
    // signalling them until told to stop.
    const pid_t other = Fork([&] {
        close(go[0]);
        close(stop[1]);
        HANDLE theirs[5];
        for (int i = 0; i < 5; ++i)
            theirs[i] = CreateEventA(nullptr, i == 4, FALSE, kAllEventNames[i]);
        for (HANDLE h : theirs) SetEvent(h);
        char c = 1;
        if (write(go[1], &c, 1) != 1) return 3;
        fd_set fds;
        for (;;) {
            for (HANDLE h : theirs) SetEvent(h);
            FD_ZERO(&fds);
            FD_SET(stop[0], &fds);
            timeval tv{0, 1000};
            if (select(stop[0] + 1, &fds, nullptr, nullptr, &tv) != 0) return 0;
        }
    });
    ASSERT_GT(other, 0);
    close(go[1]);
    close(stop[0]);
    char c = 0;
    ASSERT_EQ(read(go[0], &c, 1), 1);

    EXPECT_EQ(WaitForMultipleObjects(3, mine, FALSE, 0), WAIT_TIMEOUT);
    // A whole dump runs while the other process signals: every write is
    // continued by this process's own events only, and the copy is whole.
    WriteEvents events;
    auto job = NewJob();
    ASSERT_EQ(job->Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
    const uint64_t window = job->GetWindowLength();
    const PumpRun run = RunPump(*job, events);
    job.reset();
    EXPECT_EQ(run.status, DumpComplete);
    EXPECT_EQ(run.syncWrites + run.overlapWrites,
              static_cast<int>((kPartBytes + window - 1) / window));
    EXPECT_EQ(WaitForMultipleObjects(3, mine, FALSE, 0), WAIT_TIMEOUT);
    close(stop[1]);
    close(go[0]);
    EXPECT_EQ(WaitExit(other), 0);
    for (HANDLE h : mine) CloseHandle(h);
    EXPECT_EQ(pelmo_test::ReadBytes(images[1], kPartStart, kPartBytes),
              pelmo_test::ReadBytes(images[0], kPartStart, kPartBytes));
    EXPECT_TRUE(responder.Shown().empty());
}

// While this process's dump holds the destination (its first write landed),
// a dump started in another process onto the same partition is refused at
// its first write, which writes nothing; this dump then completes.
void ExpectOneWriterAtATime(TwoDisks& t, const std::string& dstImage) {
    WriteEvents events;
    auto job = t.NewJob();
    ASSERT_EQ(job->Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
    int accepted = 0;
    RunPump(*job, events, [&](const CDumpJob&) { return ++accepted == 1; });
    ASSERT_EQ(accepted, 1);
    const std::vector<uint8_t> held = pelmo_test::ReadBytes(dstImage, 0, kDiskBytes);

    const pid_t other = Fork([&] {
        ScriptedResponder answers;
        WriteEvents theirEvents;
        auto second = t.NewJob();
        if (second->Open(WriteEvents::kOverlapName, WriteEvents::kSyncName) != 0) return 2;
        const PumpRun r = RunPump(*second, theirEvents);
        second.reset();
        if (r.status != DumpAbort) return 3;
        if (answers.Texts() != std::vector<std::string>{kWriteFailed}) return 4;
        return 0;
    });
    ASSERT_GT(other, 0);
    EXPECT_EQ(WaitExit(other), 0) << "2: open failed, 3: not abandoned, 4: other messages";
    EXPECT_EQ(pelmo_test::ReadBytes(dstImage, 0, kDiskBytes), held);

    const PumpRun run = RunPump(*job, events);
    EXPECT_EQ(run.status, DumpComplete);
    job.reset();
    EXPECT_TRUE(t.responder.Shown().empty());
}

TEST_F(TwoDisks, TwoProcessesCannotBothWriteOneDestinationImage) {
    MakeImages();
    UseDrives(images[0], images[1]);
    ExpectOneWriterAtATime(*this, images[1]);
    EXPECT_EQ(pelmo_test::ReadBytes(images[1], kPartStart, kPartBytes),
              pelmo_test::ReadBytes(images[0], kPartStart, kPartBytes));
}

TEST_F(TwoDisks, TwoProcessesCannotBothWriteOneDestinationPartitionOfALoopDevice) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "loop devices need root";
    MakeImages();
    pelmo_test::LoopDevice a(images[0]), b(images[1]);
    ASSERT_TRUE(a.Ok() && b.Ok());
    UseDrives(a.Node(), b.Node());
    ExpectOneWriterAtATime(*this, b.Node());
    EXPECT_EQ(pelmo_test::ReadBytes(b.Node(), kPartStart, kPartBytes),
              pelmo_test::ReadBytes(a.Node(), kPartStart, kPartBytes));
}

}  // namespace
