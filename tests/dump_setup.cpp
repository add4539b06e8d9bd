// Dump job set-up: the sector size of a pairing, the length to copy, the
// window inside the transfer area, opening and closing the devices and
// events, and the progress figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/drive_table.h"
#include "tests/support/disk_images.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/expected_texts.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

using dump_test::AlignedArea;
using dump_test::MakeDisk;
using dump_test::WriteEvents;
using namespace expected_text;

namespace {

using pelmo_test::MiB;

// Win32 message-box flags: 0x10 is the error icon with a plain OK button.
constexpr UINT kError = 0x10;
// The warning icon 0x30 together with the Yes and No buttons 0x04. Cases that expect this box
// either queue an answer for it or expect the dump to be abandoned without it.
constexpr UINT kWarningQuestion = 0x34;

// A refused plan must leave no usable figures behind: no window pointer, no length and no percent
// step that later code could mistake for a prepared job.
void ExpectRejected(const CDumpJob& job) {
    EXPECT_EQ(job.GetWindowLength(), 0u);
    EXPECT_EQ(job.GetWindow(), nullptr);
    EXPECT_EQ(job.GetOnePercent(), 0);
}

// The window of a prepared job: whole sectors of `sector` bytes starting on
// the first sector boundary inside the buffer and as long as fits.
void ExpectWindow(const CDumpJob& job, const BYTE* area, DWORD length, DWORD sector) {
    // The addresses become integers because the checks below need remainders and differences.
    const auto start = reinterpret_cast<uintptr_t>(job.GetWindow());
    const auto base = reinterpret_cast<uintptr_t>(area);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on with its next
    // statement.
    ASSERT_NE(job.GetWindow(), nullptr);
    EXPECT_EQ(start % sector, 0u);
    // The subtraction is unsigned, so a window that began before the area would wrap to a huge
    // value and fail here too.
    EXPECT_LT(start - base, sector);
    EXPECT_GT(job.GetWindowLength(), 0u);
    EXPECT_EQ(job.GetWindowLength() % sector, 0u);
    EXPECT_LE(start - base + job.GetWindowLength(), length);
    // Less than one sector may stay unused at the end, which proves the window is as long as it
    // can be. With 512-byte sectors and an area 100 bytes past a boundary, 32768 - 412 - 32256
    // leaves 100 bytes.
    EXPECT_LT(length - (start - base + job.GetWindowLength()), sector);
}

// ---- Prepare ----------------------------------------------------------------

struct PrepareCase {
    const char* name;
    DWORD srcSector;
    DWORD dstSector;
    // Lengths are in bytes, and the shorter of the two partitions sets how much is copied.
    int64_t srcLength;
    int64_t dstLength;
    // Replies queued for the message boxes in the order they are asked; empty where no question
    // may appear.
    std::vector<int> answers;
    // What Prepare returns: 0 when the job is accepted, 1 when it is refused or the user abandons
    // it.
    int result;
    int64_t total;  // checked when the job is accepted
    DWORD sector;   // the sector size the window must respect
    // The total divided by 100 and truncated: 1048576 bytes give 10485, and 64 bytes give 0.
    int64_t onePercent;
    std::vector<ShownBox> boxes;
};

TEST(DumpPrepare, PairingsLengthsAndQuestions) {
    const std::vector<PrepareCase> cases = {
        {"equal 512-byte disks", 512, 512, MiB, MiB, {}, 0, MiB, 512, MiB / 100, {}},
        {"512 source, 4096 destination", 512, 4096, MiB, MiB, {}, 0, MiB, 4096, MiB / 100, {}},
        {"4096 source, 512 destination", 4096, 512, MiB, MiB, {}, 0, MiB, 4096, MiB / 100, {}},
        // Records without a disk behind them: what the source holds cannot
        // be read, so a longer source asks.
        {"longer source is cut when No",
         512,
         512,
         3 * MiB,
         MiB,
         {IDNO},
         0,
         MiB,
         512,
         MiB / 100,
         {{LongerSourceUnknown("2 MB"), kWarningQuestion}}},
        {"longer source, Yes abandons",
         512,
         512,
         MiB + 4096,
         MiB,
         {IDYES},
         1,
         0,
         0,
         0,
         {{LongerSourceUnknown("4096 bytes"), kWarningQuestion}}},
        {"longer source and a partial sector: both asked",
         512,
         4096,
         MiB + 1024,
         MiB + 512,
         {IDNO, IDNO},
         0,
         MiB + 512,
         4096,
         (MiB + 512) / 100,
         {{LongerSourceUnknown("512 bytes"), kWarningQuestion}, {kPartial, kWarningQuestion}}},
        {"shorter source", 512, 512, MiB, 3 * MiB, {}, 0, MiB, 512, MiB / 100, {}},
        {"one disk without a sector size", 0, 512, MiB, MiB, {}, 0, MiB, 512, MiB / 100, {}},
        {"worked-example length",
         512,
         512,
         2097152000,
         2097152000,
         {},
         0,
         2097152000,
         512,
         20971520,
         {}},
        {"partial sector, Yes abandons",
         512,
         4096,
         MiB + 512,
         MiB + 512,
         {IDYES},
         1,
         0,
         0,
         0,
         {{kPartial, kWarningQuestion}}},
        {"partial sector, No keeps the exact length",
         512,
         4096,
         MiB + 512,
         MiB + 512,
         {IDNO},
         0,
         MiB + 512,
         4096,
         (MiB + 512) / 100,
         {{kPartial, kWarningQuestion}}},
        {"below 100 bytes",
         512,
         512,
         64,
         64,
         {IDNO},
         0,
         64,
         512,
         0,
         {{kPartial, kWarningQuestion}}},
        {"empty partition", 512, 512, 0, MiB, {}, 0, 0, 512, 0, {}},
        {"sector above the buffer asks nothing",
         65536,
         512,
         MiB + 512,
         MiB + 512,
         {},
         1,
         0,
         0,
         0,
         {{kAboveBuffer, kError}}},
        {"neither disk reports a sector size",
         0,
         0,
         MiB,
         MiB,
         {},
         1,
         0,
         0,
         0,
         {{kNoSectorSize, kError}}},
    };
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = MakeDisk(0, c.srcSector, {{MiB, c.srcLength}});
        auto dst = MakeDisk(1, c.dstSector, {{MiB, c.dstLength}});
        CDumpJob job(src.get(), src->GetPartition(0), dst.get(), dst->GetPartition(0));
        ScriptedResponder responder;
        for (int a : c.answers) responder.Answer(a);

        EXPECT_EQ(job.Prepare(), c.result);
        ExpectBoxes(responder, c.boxes);
        EXPECT_EQ(responder.Unused(), 0u);
        if (c.result == 0) {
            EXPECT_EQ(job.GetTotal(), c.total);
            EXPECT_EQ(job.GetOnePercent(), c.onePercent);
            ExpectWindow(job, job.GetBuffer(), CDumpJob::kBufferBytes, c.sector);
            // The job's own buffer is page-aligned: all of it is the window.
            EXPECT_EQ(job.GetWindowLength(), CDumpJob::kBufferBytes);
        } else {
            ExpectRejected(job);
        }
        // Nothing is opened by preparation.
        EXPECT_EQ(job.GetSrcHandle(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(job.GetDstHandle(), INVALID_HANDLE_VALUE);
    }
}

// A source partition of 4 MiB onto one of 3 MiB, on image files: the file
// system made at the source partition's start is read, and the question
// comes only when it reaches past 3 MiB or its length cannot be told.
TEST(DumpPrepare, ALongerSourceAsksUnlessItsFileSystemEndsInTheDestination) {
    pelmo_test::TempDir dir;
    const char kTable4[] = "label: dos\nstart=2048, size=8192, type=83\n";
    const char kTable3[] = "label: dos\nstart=2048, size=6144, type=83\n";
    struct Case {
        const char* name;
        std::vector<std::string> mkfs;  // run on a file of `fsBytes`; empty: pattern bytes
        uint64_t fsBytes;
        int answer;  // to the question, when one comes
        std::string question;
    };
    const std::string noFit = LongerSourceNoFit("1 MB");
    const std::vector<Case> cases = {
        {"ext4 of 2 MiB fits", {"mkfs.ext4", "-q", "-F"}, 2 * MiB, IDYES, ""},
        {"ext4 as long as the destination fits", {"mkfs.ext4", "-q", "-F"}, 3 * MiB, IDYES, ""},
        {"ext4 of 4 MiB, No queues it", {"mkfs.ext4", "-q", "-F"}, 4 * MiB, IDNO, noFit},
        {"ext4 of 4 MiB, Yes abandons", {"mkfs.ext4", "-q", "-F"}, 4 * MiB, IDYES, noFit},
        {"FAT of 2 MiB fits", {"mkfs.vfat"}, 2 * MiB, IDYES, ""},
        {"FAT of 4 MiB", {"mkfs.vfat"}, 4 * MiB, IDNO, noFit},
        {"NTFS of 2 MiB fits", {"mkntfs", "-q", "-F", "-f"}, 2 * MiB, IDYES, ""},
        {"NTFS of 4 MiB", {"mkntfs", "-q", "-F", "-f"}, 4 * MiB, IDNO, noFit},
        {"no file system", {}, 4 * MiB, IDNO, LongerSourceUnknown("1 MB")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir.File("src.img"), dst = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakeImage(src, 6 * MiB) && pelmo_test::RunSfdisk(src, kTable4));
        ASSERT_TRUE(pelmo_test::MakeImage(dst, 5 * MiB) && pelmo_test::RunSfdisk(dst, kTable3));
        if (c.mkfs.empty()) {
            ASSERT_TRUE(pelmo_test::FillPattern(src, MiB, c.fsBytes, 7));
        } else {
            const std::string fs = dir.File("fs.img");
            ASSERT_TRUE(pelmo_test::MakeImage(fs, c.fsBytes));
            std::vector<std::string> mkfs = c.mkfs;
            mkfs.push_back(fs);
            ASSERT_EQ(pelmo_test::RunProgram(mkfs, "", nullptr, true), 0);
            ASSERT_EQ(pelmo_test::RunProgram({"dd", "if=" + fs, "of=" + src, "bs=1M", "seek=1",
                                              "conv=notrunc", "status=none"}),
                      0);
        }
        platform::SetDriveTable(std::vector<std::string>{src, dst});
        auto srcDisk = dump_test::DiscoverDisk(0), dstDisk = dump_test::DiscoverDisk(1);
        ASSERT_TRUE(srcDisk && dstDisk);
        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                     dstDisk->GetPartition(0));
        ScriptedResponder responder;
        responder.Answer(c.answer);
        const bool asked = !c.question.empty();
        const int result = job.Prepare();
        if (!asked) {
            EXPECT_TRUE(responder.Shown().empty());
        } else {
            ExpectBoxes(responder, {{c.question, kWarningQuestion}});
        }
        EXPECT_EQ(result, asked && c.answer == IDYES ? 1 : 0);
        if (result == 0) {
            EXPECT_EQ(job.GetTotal(), static_cast<int64_t>(3 * MiB));
        }
        platform::SetDriveTable(std::vector<std::string>{});
    }
}

// ---- Window planning -----------------------------------------------------------

struct WindowCase {
    // Both disks of the pair report this sector size.
    DWORD sector;
    size_t offset;   // of the area past a multiple of 65536
    int64_t length;  // of both partitions
    std::vector<int> answers;
    int result;
    // Bytes skipped from the start of the area to the first sector boundary.
    DWORD leadIn;
    // Length of the window in bytes, a whole number of sectors; 0 when the plan is refused.
    DWORD window;
    std::vector<ShownBox> boxes;
};

// Calls PlanBuffer directly instead of Prepare, so the test can choose how the area is aligned,
// which the job's own buffer does not allow.
TEST(DumpPlanBuffer, WindowInsideTheArea) {
    constexpr int64_t kWhole = 4 * MiB;
    // At offset 100 with 512-byte sectors the lead-in is 512 - 100 = 412; the remaining 32356
    // bytes hold 63 sectors, or 32256. With 4096-byte sectors the lead-in is 3996 and 7 sectors
    // fit. A 32768-byte sector would need a lead-in of 32668, leaving 100 bytes, so the plan is
    // refused. The rows with 512 extra bytes fix the order of checks: sector against buffer, then
    // the partial-sector question, then sector against window.
    const std::vector<WindowCase> cases = {
        {512, 0, kWhole, {}, 0, 0, 32768, {}},
        {512, 100, kWhole, {}, 0, 412, 32256, {}},
        {4096, 0, kWhole, {}, 0, 0, 32768, {}},
        {4096, 100, kWhole, {}, 0, 3996, 28672, {}},
        {32768, 0, kWhole, {}, 0, 0, 32768, {}},
        {32768, 100, kWhole, {}, 1, 0, 0, {{kAboveWindow, kError}}},
        {32768,
         100,
         kWhole + 512,
         {IDNO},
         1,
         0,
         0,
         {{kPartial, kWarningQuestion}, {kAboveWindow, kError}}},
        {65536, 0, kWhole, {}, 1, 0, 0, {{kAboveBuffer, kError}}},
        {65536, 100, kWhole + 512, {}, 1, 0, 0, {{kAboveBuffer, kError}}},
    };
    // Three blocks of 65536 bytes, aligned to 65536, so that an offset into the middle block is
    // also the misalignment for each sector size tested.
    AlignedArea scratch(3 * 65536, 65536);
    for (const WindowCase& c : cases) {
        SCOPED_TRACE("sector " + std::to_string(c.sector) + ", offset " + std::to_string(c.offset) +
                     ", length " + std::to_string(c.length));
        auto src = MakeDisk(0, c.sector, {{MiB, c.length}});
        auto dst = MakeDisk(1, c.sector, {{MiB, c.length}});
        CDumpJob job(src.get(), src->GetPartition(0), dst.get(), dst->GetPartition(0));
        ScriptedResponder responder;
        for (int a : c.answers) responder.Answer(a);
        // Starting in the middle block keeps scratch memory on both sides of the area.
        BYTE* area = scratch.Data() + 65536 + c.offset;

        EXPECT_EQ(job.PlanBuffer(area, CDumpJob::kBufferBytes), c.result);
        ExpectBoxes(responder, c.boxes);
        if (c.result == 0) {
            EXPECT_EQ(job.GetWindow(), area + c.leadIn);
            EXPECT_EQ(job.GetWindowLength(), c.window);
            EXPECT_EQ(job.GetOnePercent(), c.length / 100);
        } else {
            ExpectRejected(job);
        }
    }
}

// ---- Figures --------------------------------------------------------------------

TEST(DumpFigures, OverallPlacementTruncates) {
    // The disks only serve to construct a job; it is neither prepared nor opened, since the
    // placement depends on the range and the percentage alone.
    auto src = MakeDisk(0, 512, {{MiB, MiB}});
    auto dst = MakeDisk(1, 512, {{MiB, MiB}});
    CDumpJob job(src.get(), src->GetPartition(0), dst.get(), dst->GetPartition(0));
    // A range never set covers the whole bar.
    EXPECT_EQ(job.GetOverallPercent(26), 26);
    EXPECT_EQ(job.GetOverallPercent(100), 100);
    // The rows follow start + (end - start) * percent / 100 with the fraction dropped: 40 + 30 *
    // 26 / 100 is 47.8 and gives 47, and 33 * 50 / 100 is 16.5 and gives 16.
    struct {
        int start, end, percent, overall;
    } rows[] = {
        {40, 70, 26, 47},
        {67, 100, 100, 100},
        {67, 100, 0, 67},
        {0, 33, 50, 16},
    };
    for (const auto& r : rows) {
        // One job serves all rows, so each call must fully replace the range set before it.
        job.SetRange(r.start, r.end);
        EXPECT_EQ(job.GetOverallPercent(r.percent), r.overall)
            << r.start << "-" << r.end << " at " << r.percent;
    }
}

TEST(DumpFigures, NoDivisionByZero) {
    // A job with nothing to copy is as good as done; a job shorter than 100
    // bytes has no whole-percent steps to refine.
    auto src = MakeDisk(0, 512, {{MiB, 0}, {2 * MiB, 64}});
    auto dst = MakeDisk(1, 512, {{MiB, MiB}});
    ScriptedResponder responder;  // answers No to the partial-sector question

    // Without Prepare the total is still zero, and the percentage must come out as 100 rather than
    // divide by it.
    CDumpJob never(src.get(), src->GetPartition(0), dst.get(), dst->GetPartition(0));
    EXPECT_EQ(never.GetPercent(), 100);
    EXPECT_EQ(never.GetFinePercent(), 0);

    // The same zero total, this time reached through a Prepare that accepts the empty partition.
    CDumpJob empty(src.get(), src->GetPartition(0), dst.get(), dst->GetPartition(0));
    ASSERT_EQ(empty.Prepare(), 0);
    EXPECT_EQ(empty.GetPercent(), 100);
    EXPECT_EQ(empty.GetFinePercent(), 0);

    // 64 bytes make one percent 0 while the total is not zero. The plain percentage therefore
    // starts at 0, and the fine one must not divide by the percent step.
    CDumpJob tiny(src.get(), src->GetPartition(1), dst.get(), dst->GetPartition(0));
    ASSERT_EQ(tiny.Prepare(), 0);
    EXPECT_EQ(tiny.GetOnePercent(), 0);
    EXPECT_EQ(tiny.GetPercent(), 0);
    EXPECT_EQ(tiny.GetFinePercent(), 0);
}

// ---- Open and Close ---------------------------------------------------------------

class DumpOpen : public ::testing::Test {
  protected:
    // The images carry no partition table; the tests describe the partitions through MakeDisk.
    // List order sets the drive numbers, so the source is drive 0 and the destination drive 1.
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        src = dir.File("src.img");
        dst = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakeImage(src, 4 * MiB));
        ASSERT_TRUE(pelmo_test::MakeImage(dst, 4 * MiB));
        platform::SetDriveTable(std::vector<std::string>{src, dst});
    }
    // The drive table outlives a single test, so it is emptied here, before the fixture's
    // directory member is destroyed.
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }

    pelmo_test::TempDir dir;
    std::string src;
    std::string dst;
};

struct OpenCase {
    const char* name;
    // Drive 7 has no entry in the table and so stands for a missing device.
    unsigned srcDrive;
    // A negative start is an offset the opened source cannot be moved to.
    int64_t srcStart;
    unsigned dstDrive;
    bool overlapEvent;  // the event exists when Open runs
    bool syncEvent;
    int result;
    std::vector<ShownBox> boxes;
    // What the job still holds when Open returns. A failed Open keeps whatever it had opened up to
    // then, and Close releases it.
    bool srcOpen, dstOpen, overlapOpen, syncOpen;
};

// The rows follow the order of Open: source, its position, destination, then the events. Each of
// the first three failures stops it there. Both events are tried even if one is missing, and a
// single message covers either or both.
TEST_F(DumpOpen, EachFailureShowsOneMessageAndCloseReleasesTheRest) {
    const std::vector<OpenCase> cases = {
        {"opens everything", 0, MiB, 1, true, true, 0, {}, true, true, true, true},
        {"source device missing",
         7,
         MiB,
         1,
         true,
         true,
         1,
         {{kNoSource, kError}},
         false,
         false,
         false,
         false},
        {"source cannot be positioned",
         0,
         -512,
         1,
         true,
         true,
         1,
         {{kNoPosition, kError}},
         true,
         false,
         false,
         false},
        {"destination device missing",
         0,
         MiB,
         7,
         true,
         true,
         1,
         {{kNoDestination, kError}},
         true,
         false,
         false,
         false},
        {"neither event exists",
         0,
         MiB,
         1,
         false,
         false,
         1,
         {{kNoEvents, kError}},
         true,
         true,
         false,
         false},
        {"only the sync-write event exists",
         0,
         MiB,
         1,
         false,
         true,
         1,
         {{kNoEvents, kError}},
         true,
         true,
         false,
         true},
        {"only the overlapped-write event exists",
         0,
         MiB,
         1,
         true,
         false,
         1,
         {{kNoEvents, kError}},
         true,
         true,
         true,
         false},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto srcDisk = MakeDisk(c.srcDrive, 512, {{c.srcStart, MiB}});
        auto dstDisk = MakeDisk(c.dstDrive, 512, {{2 * MiB, MiB}});
        // Open only finds events that already exist, so the test creates them and keeps its
        // handles until the job is gone. The overlapped-write event is manual-reset, the
        // sync-write event auto-reset.
        HANDLE overlap = c.overlapEvent
                             ? CreateEventA(nullptr, TRUE, FALSE, WriteEvents::kOverlapName)
                             : nullptr;
        HANDLE sync =
            c.syncEvent ? CreateEventA(nullptr, FALSE, FALSE, WriteEvents::kSyncName) : nullptr;
        {
            CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                         dstDisk->GetPartition(0));
            ScriptedResponder responder;
            // Succeeds even for a missing drive or a negative start, because preparation opens no
            // device.
            ASSERT_EQ(job.Prepare(), 0);
            EXPECT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), c.result);
            ExpectBoxes(responder, c.boxes);
            EXPECT_EQ(job.GetSrcHandle() != INVALID_HANDLE_VALUE, c.srcOpen);
            EXPECT_EQ(job.GetDstHandle() != INVALID_HANDLE_VALUE, c.dstOpen);
            EXPECT_EQ(job.GetOverlapped().hEvent != nullptr, c.overlapOpen);
            EXPECT_EQ(job.GetSyncWriteEvent() != nullptr, c.syncOpen);
            // The position is the partition's start on the disk, and it is already set when only
            // the events fail.
            if (c.dstOpen) {
                EXPECT_EQ(job.GetDstPosition(), 2 * MiB);
            }
            EXPECT_EQ(job.GetDone(), 0);

            // The second round shows that Close clears what it releases, so repeating it is
            // harmless.
            for (int round = 0; round < 2; ++round) {
                job.Close();
                EXPECT_EQ(job.GetSrcHandle(), INVALID_HANDLE_VALUE);
                EXPECT_EQ(job.GetDstHandle(), INVALID_HANDLE_VALUE);
                EXPECT_EQ(job.GetOverlapped().hEvent, nullptr);
                EXPECT_EQ(job.GetSyncWriteEvent(), nullptr);
            }
            // The count is unchanged since Open, so closing showed no message of its own.
            EXPECT_EQ(responder.Shown().size(), c.boxes.size());
        }
        // The job has been destroyed with its block. A named event disappears with its last
        // handle, so one leaked by the job would keep the name alive and fail the lookups below.
        if (overlap) CloseHandle(overlap);
        if (sync) CloseHandle(sync);
        // With the job and the test's handles closed, the names are gone.
        EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, WriteEvents::kOverlapName), nullptr);
        EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, WriteEvents::kSyncName), nullptr);
    }
}

TEST(DumpClose, NeverOpenedJobClosesQuietly) {
    auto src = MakeDisk(0, 512, {{MiB, MiB}});
    auto dst = MakeDisk(1, 512, {{MiB, MiB}});
    // Allocated on the heap so that it can be deleted while the responder is still there to record
    // a message from the destructor.
    auto* job = new CDumpJob(src.get(), src->GetPartition(0), dst.get(), dst->GetPartition(0));
    ScriptedResponder responder;
    job->Close();
    job->Close();
    EXPECT_EQ(job->GetSrcHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(job->GetDstHandle(), INVALID_HANDLE_VALUE);
    // Unprepared, it has nothing to copy: a step touches no device.
    EXPECT_EQ(job->Step(), DumpComplete);
    delete job;
    EXPECT_TRUE(responder.Shown().empty());
}

}  // namespace
