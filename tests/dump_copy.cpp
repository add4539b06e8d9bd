// Real copies, driven as the pump drives a job: between disk-image files
// and, as root, between partitions of loop devices. The destination
// partition must hold the source's bytes over the copied length and every
// other byte of the destination disk must be as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/drive_info.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/fault_device.h"
#include "platform/kernel/report.h"
#include "platform/kernel/transfer_counts.h"
#include "tests/support/disk_images.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/expected_texts.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

using dump_test::AlignedArea;
using dump_test::DataExtents;
using dump_test::Extent;
using dump_test::FirstDifference;
using dump_test::MakeDisk;
using dump_test::PumpRun;
using dump_test::RunPump;
using dump_test::WriteEvents;
using pelmo_test::FillPattern;
using pelmo_test::ReadBytes;

namespace {

using pelmo_test::GiB;
using pelmo_test::MiB;
// Images up to this size are filled and compared whole; larger (sparse)
// ones around their partitions only.
constexpr uint64_t kWholeImageLimit = 64 * MiB;

struct Region {
    uint64_t offset;
    uint64_t length;
};

// The bytes of a disk image that are filled with a pattern before a copy:
// everything past the first mebibyte (which holds any partition table), or
// for a large image the partition with a mebibyte either side.
std::vector<Region> FilledRegions(uint64_t imageSize, uint64_t start, uint64_t length) {
    if (imageSize <= kWholeImageLimit) return {{MiB, imageSize - MiB}};
    const uint64_t lo = start - MiB;
    const uint64_t hi = std::min(imageSize, start + length + MiB);
    return {{lo, hi - lo}};
}

bool Fill(const std::string& image, uint64_t imageSize, uint64_t start, uint64_t length,
          uint32_t seed) {
    for (const Region& r : FilledRegions(imageSize, start, length)) {
        if (!FillPattern(image, r.offset, r.length, seed)) return false;
    }
    return true;
}

// What a destination image looked like before a copy: the first mebibyte
// and the filled regions byte for byte, and where it holds data at all.
struct Snapshot {
    std::vector<Region> regions;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<Extent> extents;
};

Snapshot Take(const std::string& image, uint64_t imageSize, uint64_t start, uint64_t length) {
    Snapshot s;
    s.regions.push_back({0, MiB});
    for (const Region& r : FilledRegions(imageSize, start, length)) s.regions.push_back(r);
    for (const Region& r : s.regions) s.bytes.push_back(ReadBytes(image, r.offset, r.length));
    s.extents = DataExtents(image);
    return s;
}

// The destination holds `copied` at `dstStart` and is otherwise unchanged.
void ExpectCopied(const std::string& image, const Snapshot& before, uint64_t dstStart,
                  const std::vector<uint8_t>& copied) {
    for (size_t i = 0; i < before.regions.size(); ++i) {
        const Region& r = before.regions[i];
        std::vector<uint8_t> expected = before.bytes[i];
        const uint64_t lo = std::max(r.offset, dstStart);
        const uint64_t hi = std::min(r.offset + r.length, dstStart + copied.size());
        for (uint64_t at = lo; at < hi; ++at) expected[at - r.offset] = copied[at - dstStart];
        const std::vector<uint8_t> actual = ReadBytes(image, r.offset, r.length);
        const int64_t diff = FirstDifference(actual, expected);
        EXPECT_EQ(diff, -1) << "destination differs at byte " << r.offset + diff;
    }
    // Nothing was written outside the regions compared above.
    EXPECT_EQ(DataExtents(image), before.extents);
}

int64_t WritesFor(int64_t total, DWORD window) {
    return (total + window - 1) / window;
}

// Prepares and opens the job, runs it to its end as the pump would, and
// checks what the job reports about it and that it showed only the
// messages expected (the length question, answered No, at most).
PumpRun RunToCompletion(CDumpJob& job, int64_t expectedTotal, uint64_t dstStart,
                        const std::vector<std::string>& expectedTexts = {}) {
    WriteEvents events;
    ScriptedResponder responder;
    PumpRun run;
    EXPECT_EQ(job.Prepare(), 0);
    EXPECT_EQ(job.GetTotal(), expectedTotal);
    EXPECT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
    run = RunPump(job, events);
    EXPECT_EQ(run.status, DumpComplete);
    EXPECT_EQ(job.GetDone(), expectedTotal);
    EXPECT_EQ(job.GetPercent(), 100);
    EXPECT_EQ(job.GetOverallPercent(job.GetPercent()), 100);
    EXPECT_EQ(job.GetDstPosition(), static_cast<LONGLONG>(dstStart + expectedTotal));
    EXPECT_EQ(run.syncWrites + run.overlapWrites, WritesFor(expectedTotal, job.GetWindowLength()));
    EXPECT_TRUE(run.figuresInRange);
    // A longer source asks first; these sources hold patterns, no file system.
    std::vector<std::string> texts = expectedTexts;
    const int64_t cut =
        job.GetSrcPart()->PartitionLength.QuadPart - job.GetDstPart()->PartitionLength.QuadPart;
    if (cut > 0)
        texts.insert(texts.begin(), expected_text::LongerSourceUnknown(
                                        cut >= int64_t(MiB) ? std::to_string(cut >> 20) + " MB"
                                                            : std::to_string(cut) + " bytes"));
    EXPECT_EQ(responder.Texts(), texts);
    job.Close();
    return run;
}

// ---- Disk-image files --------------------------------------------------------------

struct ImageCase {
    const char* name;
    DWORD srcSector;
    DWORD dstSector;
    uint64_t srcSize;
    uint64_t dstSize;
    uint64_t srcStart;
    uint64_t srcLength;
    uint64_t dstStart;
    uint64_t dstLength;
};

TEST(DumpCopy, ImageFiles) {
    const std::vector<ImageCase> cases = {
        {"equal lengths", 512, 512, 8 * MiB, 8 * MiB, MiB, 3 * MiB + 2560, 2 * MiB, 3 * MiB + 2560},
        {"longer source is cut at the destination's length", 512, 512, 8 * MiB, 8 * MiB, MiB,
         5 * MiB, 2 * MiB, 3 * MiB + 1536},
        {"longer destination keeps what lies beyond", 512, 512, 8 * MiB, 8 * MiB, MiB,
         2 * MiB + 1024, 2 * MiB, 4 * MiB},
        {"512-byte source onto 4096-byte destination", 512, 4096, 8 * MiB, 8 * MiB, MiB + 1536,
         3 * MiB + 12288, 2 * MiB, 3 * MiB + 12288},
        {"4096-byte source onto 512-byte destination", 4096, 512, 8 * MiB, 8 * MiB, MiB,
         3 * MiB + 12288, 2 * MiB + 2560, 4 * MiB},
        {"partitions beyond 4 GiB", 512, 512, 4 * GiB + 16 * MiB, 4 * GiB + 16 * MiB,
         4 * GiB + MiB + 512, 2 * MiB + 512, 4 * GiB + 3 * MiB, 2 * MiB + 4096},
        {"destination across the 4 GiB mark", 512, 512, 8 * MiB, 4 * GiB + 16 * MiB, MiB, 3 * MiB,
         4 * GiB - MiB - 1536, 2 * MiB + 4096},
        {"source beyond 4 GiB onto a low destination", 512, 512, 4 * GiB + 16 * MiB, 8 * MiB,
         4 * GiB + 2 * MiB, 2 * MiB, 2 * MiB, 2 * MiB},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        pelmo_test::TempDir dir;
        const std::string src = dir.File("src.img");
        const std::string dst = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakeImage(src, c.srcSize));
        ASSERT_TRUE(pelmo_test::MakeImage(dst, c.dstSize));
        ASSERT_TRUE(Fill(src, c.srcSize, c.srcStart, c.srcLength, 11));
        ASSERT_TRUE(Fill(dst, c.dstSize, c.dstStart, c.dstLength, 22));
        const int64_t total = static_cast<int64_t>(std::min(c.srcLength, c.dstLength));
        const std::vector<uint8_t> copied = ReadBytes(src, c.srcStart, total);
        const Snapshot before = Take(dst, c.dstSize, c.dstStart, c.dstLength);

        platform::SetDriveTable(std::vector<std::string>{src, dst});
        auto srcDisk = MakeDisk(0, c.srcSector, {{int64_t(c.srcStart), int64_t(c.srcLength)}});
        auto dstDisk = MakeDisk(1, c.dstSector, {{int64_t(c.dstStart), int64_t(c.dstLength)}});
        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                     dstDisk->GetPartition(0));
        const PumpRun run = RunToCompletion(job, total, c.dstStart);
        std::printf("[ %s ] %d writes ended at once, %d later\n", c.name, run.syncWrites,
                    run.overlapWrites);
        ExpectCopied(dst, before, c.dstStart, copied);
    }
    platform::SetDriveTable(std::vector<std::string>{});
}

// What the kernel sees of a dump's transfers. The window's pattern never
// has more than one write in flight, never reads while a write is in
// flight and never moves more than one window at a time. The pieces'
// pattern, with the write of its second piece held back for a while, goes
// on reading and writing the pieces around it, several writes in flight
// and reads among them; the copy is whole either way.
TEST(DumpCopy, TransfersTakeTheShapeOfTheirPattern) {
    struct ShapeCase {
        const char* name;
        TransferPattern pattern;
    };
    const ShapeCase cases[] = {
        {"window", CDumpJob::kWindowPattern},
        {"pieces", {256 * 1024, 4}},
    };
    const int64_t total = 3 * MiB + 2560;
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        pelmo_test::TempDir dir;
        const std::string src = dir.File("src.img");
        const std::string dst = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakeImage(src, 8 * MiB) && pelmo_test::MakeImage(dst, 8 * MiB));
        ASSERT_TRUE(Fill(src, 8 * MiB, MiB, total, 11) && Fill(dst, 8 * MiB, 2 * MiB, 4 * MiB, 22));
        const std::vector<uint8_t> copied = ReadBytes(src, MiB, total);
        const Snapshot before = Take(dst, 8 * MiB, 2 * MiB, 4 * MiB);
        auto plan = std::make_shared<platform::FaultPlan>();
        const bool pieces = c.pattern.depth > 1;
        if (pieces)
            plan->Add({platform::FaultKind::LeavePending, int64_t(2 * MiB + c.pattern.pieceBytes),
                       0, true});
        platform::SetDriveTable(
            std::vector<platform::DriveEntry>{{src, nullptr}, {dst, pieces ? plan : nullptr}});
        auto srcDisk = MakeDisk(0, 512, {{int64_t(MiB), total}});
        auto dstDisk = MakeDisk(1, 512, {{int64_t(2 * MiB), int64_t(4 * MiB)}});
        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                     dstDisk->GetPartition(0));
        job.SetPattern(c.pattern);
        platform::ResetTransferCounts();
        if (!pieces) {
            RunToCompletion(job, total, 2 * MiB);
        } else {
            WriteEvents events;
            ScriptedResponder responder;
            ASSERT_EQ(job.Prepare(), 0);
            ASSERT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
            // The held write is let go once another write and a read came
            // while it was in flight, or after a few completions if not.
            int looks = 0;
            const PumpRun run = RunPump(job, events, [&](const CDumpJob&) {
                const platform::TransferCounts now = platform::ReadTransferCounts();
                if ((now.mostWritesInFlight > 1 && now.readsDuringWrites > 0) || ++looks > 8)
                    plan->ReleasePending();
                return false;
            });
            EXPECT_EQ(run.status, DumpComplete);
            EXPECT_EQ(job.GetWrittenInOrder(), total);
            EXPECT_TRUE(responder.Texts().empty());
            job.Close();
        }
        const platform::TransferCounts counts = platform::ReadTransferCounts();
        if (!pieces) {
            EXPECT_EQ(counts.mostWritesInFlight, 1u);
            EXPECT_EQ(counts.readsDuringWrites, 0u);
            EXPECT_LE(counts.largestRead, CDumpJob::kBufferBytes);
            EXPECT_LE(counts.largestWrite, CDumpJob::kBufferBytes);
        } else {
            EXPECT_GT(counts.mostWritesInFlight, 1u);
            EXPECT_GT(counts.readsDuringWrites, 0u);
            EXPECT_EQ(counts.largestRead, c.pattern.pieceBytes);
            EXPECT_EQ(counts.largestWrite, c.pattern.pieceBytes);
        }
        platform::SetDriveTable(std::vector<std::string>{});
        ExpectCopied(dst, before, 2 * MiB, copied);
    }
}

// Makes the kernel refuse io_uring to this process from now on, as a
// container's seccomp profile does: io_uring_setup fails with EPERM.
bool RefuseIoUring() {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Two copies between image files in a process refused io_uring; exits 0
// when both are whole and nothing else of the destination changed.
[[noreturn]] void CopyWithoutIoUring() {
    if (!RefuseIoUring()) {
        std::printf("could not install the seccomp filter\n");
        _exit(2);
    }
    pelmo_test::TempDir dir;
    const std::string src = dir.File("src.img");
    const std::string dst = dir.File("dst.img");
    bool made = pelmo_test::MakeImage(src, 8 * MiB) && pelmo_test::MakeImage(dst, 8 * MiB) &&
                Fill(src, 8 * MiB, MiB, 3 * MiB, 11) && Fill(dst, 8 * MiB, 2 * MiB, 3 * MiB, 22);
    if (!made) _exit(2);
    platform::SetDriveTable(std::vector<std::string>{src, dst});
    for (int copy = 0; copy < 2; ++copy) {
        const int64_t length = 3 * MiB - copy * 512;
        const std::vector<uint8_t> copied = ReadBytes(src, MiB, length);
        const Snapshot before = Take(dst, 8 * MiB, 2 * MiB, 3 * MiB);
        auto srcDisk = MakeDisk(0, 512, {{int64_t(MiB), length}});
        auto dstDisk = MakeDisk(1, 512, {{int64_t(2 * MiB), 3 * int64_t(MiB)}});
        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                     dstDisk->GetPartition(0));
        const PumpRun run = RunToCompletion(job, length, 2 * MiB);
        EXPECT_EQ(run.overlapWrites, 0) << "a write was left in flight without a ring";
        ExpectCopied(dst, before, 2 * MiB, copied);
    }
    platform::SetDriveTable(std::vector<std::string>{});
    _exit(testing::Test::HasFailure() ? 1 : 0);
}

// Where the kernel refuses io_uring, every write is done synchronously: the
// copy is whole all the same, and the program says so, once, on standard
// error, since the window then does not respond during each write.
TEST(DumpCopyDeathTest, WithoutIoUringTheCopyIsWholeAndTheProgramSaysSoOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CopyWithoutIoUring(), testing::ExitedWithCode(0),
                "^pelmo: io_uring is not available \\(Operation not permitted\\): each write is "
                "done synchronously, and the window does not respond while it runs\n$");
}

// The steps cut the length into windows, the last one short; once the
// length is reached a step does nothing.
TEST(DumpCopy, StepsCutTheLengthIntoWindows) {
    pelmo_test::TempDir dir;
    const std::string src = dir.File("src.img");
    const std::string dst = dir.File("dst.img");
    ASSERT_TRUE(pelmo_test::MakeImage(src, 4 * MiB));
    ASSERT_TRUE(pelmo_test::MakeImage(dst, 4 * MiB));
    ASSERT_TRUE(Fill(src, 4 * MiB, MiB, MiB, 11));
    ASSERT_TRUE(Fill(dst, 4 * MiB, MiB, MiB, 22));
    const Snapshot before = Take(dst, 4 * MiB, 2 * MiB, MiB);
    const std::vector<uint8_t> copied = ReadBytes(src, MiB, 102400);

    auto srcPlan = std::make_shared<platform::FaultPlan>();
    auto dstPlan = std::make_shared<platform::FaultPlan>();
    platform::SetDriveTable({{src, srcPlan}, {dst, dstPlan}});
    auto srcDisk = MakeDisk(0, 512, {{int64_t(MiB), 102400}, {int64_t(2 * MiB), 0}});
    auto dstDisk = MakeDisk(1, 512, {{int64_t(2 * MiB), 204800}});

    // An area 100 bytes past a sector boundary leaves a window of 63 sectors.
    AlignedArea area(CDumpJob::kBufferBytes + 512, 512);
    WriteEvents events;
    ScriptedResponder responder;
    {
        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                     dstDisk->GetPartition(0));
        ASSERT_EQ(job.PlanBuffer(area.Data() + 100, CDumpJob::kBufferBytes), 0);
        ASSERT_EQ(job.GetWindowLength(), 32256u);
        ASSERT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
        std::vector<DWORD> chunks;
        const PumpRun run = RunPump(job, events, [&](const CDumpJob& j) {
            chunks.push_back(j.GetChunk());
            return false;
        });
        EXPECT_EQ(run.status, DumpComplete);
        EXPECT_EQ(chunks, (std::vector<DWORD>{32256, 32256, 32256, 5632}));
        EXPECT_EQ(srcPlan->Reads(), 4);
        EXPECT_EQ(dstPlan->Writes(), 4);
        EXPECT_EQ(job.Step(), DumpComplete);
        EXPECT_EQ(srcPlan->Reads(), 4);
        EXPECT_EQ(dstPlan->Writes(), 4);
    }

    // An empty source partition completes at its first step, reading and
    // writing nothing.
    {
        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(1), dstDisk.get(),
                     dstDisk->GetPartition(0));
        ASSERT_EQ(job.Prepare(), 0);
        ASSERT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
        EXPECT_EQ(job.Step(), DumpComplete);
        EXPECT_EQ(job.GetDone(), 0);
        EXPECT_EQ(srcPlan->Reads(), 4);
        EXPECT_EQ(dstPlan->Writes(), 4);
    }
    EXPECT_TRUE(responder.Shown().empty());
    ExpectCopied(dst, before, 2 * MiB, copied);
    platform::SetDriveTable(std::vector<std::string>{});
}

// A length that ends inside a sector of the destination partition itself
// (a partition that is not whole sectors of its disk), kept when the user
// answers No, ends in the write error on that last piece: an unbuffered
// write cannot cover part of a sector, and nothing is written past the
// partition's end.
TEST(DumpCopy, PartialLastSectorKeptByNo) {
    constexpr int64_t kWhole = 8 * 32768;
    constexpr int64_t kLength = kWhole + 100;
    pelmo_test::TempDir dir;
    const std::string src = dir.File("src.img");
    const std::string dst = dir.File("dst.img");
    ASSERT_TRUE(pelmo_test::MakeImage(src, 4 * MiB));
    ASSERT_TRUE(pelmo_test::MakeImage(dst, 4 * MiB));
    ASSERT_TRUE(Fill(src, 4 * MiB, MiB, kLength, 11));
    ASSERT_TRUE(Fill(dst, 4 * MiB, 2 * MiB, kLength, 22));
    const Snapshot before = Take(dst, 4 * MiB, 2 * MiB, kLength);
    const std::vector<uint8_t> copied = ReadBytes(src, MiB, kWhole);
    platform::SetDriveTable(std::vector<std::string>{src, dst});
    auto srcDisk = MakeDisk(0, 512, {{int64_t(MiB), kLength}});
    auto dstDisk = MakeDisk(1, 512, {{int64_t(2 * MiB), kLength}});

    AlignedArea area(CDumpJob::kBufferBytes, 4096);
    WriteEvents events;
    ScriptedResponder responder;
    responder.Answer(IDNO);
    std::vector<std::string> reasons;
    platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    {
        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                     dstDisk->GetPartition(0));
        ASSERT_EQ(job.PlanBuffer(area.Data(), CDumpJob::kBufferBytes), 0);
        ASSERT_EQ(job.GetTotal(), kLength);
        ASSERT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
        EXPECT_EQ(RunPump(job, events).status, DumpAbort);
        EXPECT_EQ(job.GetChunk(), 100u);
        EXPECT_EQ(job.GetDone(), kLength);
        EXPECT_EQ(job.GetDstPosition(), static_cast<LONGLONG>(2 * MiB) + kWhole);
    }
    ASSERT_EQ(responder.Shown().size(), 2u);
    EXPECT_EQ(responder.Shown()[0].flags, 0x34u);
    EXPECT_EQ(responder.Shown()[1].text, expected_text::kWriteFailed);
    EXPECT_EQ(responder.Shown()[1].flags, 0x10u);
    platform::SetReasonSink(nullptr);
    EXPECT_EQ(reasons,
              std::vector<std::string>{
                  "the copy onto Drive1 (" + dst + ") ends inside a 512-byte sector at byte " +
                  std::to_string(kLength) + " of the partition (byte " +
                  std::to_string(2 * MiB + kLength) +
                  " of Drive1), and that sector passes the end of the partition at "
                  "byte " +
                  std::to_string(2 * MiB + kLength) + " of Drive1; nothing written there"});
    ExpectCopied(dst, before, 2 * MiB, copied);
    platform::SetDriveTable(std::vector<std::string>{});
}

// Partitions are whole sectors of their own disk, so a copy ends inside a
// destination sector when the destination's sectors are the larger: here
// 1 MiB + 512 bytes from 512-byte sectors onto a 2 MiB partition of
// 4096-byte sectors. Kept by answering No, the last write covers that
// sector whole, with its rest read from the destination first: the copy
// completes and the sector's rest keeps its old bytes. When that read
// fails, the last piece is not written.
TEST(DumpCopy, PartialLastSectorOfALargerDestinationSector) {
    constexpr int64_t kTotal = MiB + 512;
    constexpr uint64_t kImage = 8 * MiB;
    struct Case {
        const char* name;
        bool atOnce;
        bool tailFails;
    };
    for (const Case& c : {Case{"the last write ends at once", true, false},
                          Case{"the last write ends later", false, false},
                          Case{"the rest of the sector cannot be read", false, true}}) {
        SCOPED_TRACE(c.name);
        pelmo_test::TempDir dir;
        const std::string src = dir.File("src.img");
        const std::string dst = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakeImage(src, kImage));
        ASSERT_TRUE(pelmo_test::MakeImage(dst, kImage));
        ASSERT_TRUE(Fill(src, kImage, MiB, kTotal, 11));
        ASSERT_TRUE(Fill(dst, kImage, 2 * MiB, 2 * MiB, 22));
        const Snapshot before = Take(dst, kImage, 2 * MiB, 2 * MiB);
        auto dstPlan = std::make_shared<platform::FaultPlan>();
        dstPlan->ReportSectorSize(4096);
        dstPlan->ForceCompletion(c.atOnce);
        const int64_t tailAt = 2 * MiB + kTotal;
        if (c.tailFails) dstPlan->Add({platform::FaultKind::FailRead, tailAt, 0, true});
        platform::SetDriveTable({{src, nullptr}, {dst, dstPlan}});
        auto srcDisk = MakeDisk(0, 512, {{int64_t(MiB), kTotal}});
        auto dstDisk = MakeDisk(1, 4096, {{int64_t(2 * MiB), int64_t(2 * MiB)}});
        std::vector<std::string> reasons;
        platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });

        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                     dstDisk->GetPartition(0));
        if (!c.tailFails) {
            RunToCompletion(job, kTotal, 2 * MiB, {expected_text::kPartial});
            EXPECT_EQ(dstPlan->Reads(), 1);
            EXPECT_EQ(dstPlan->Writes(), 33);
            EXPECT_TRUE(reasons.empty());
            ExpectCopied(dst, before, 2 * MiB, ReadBytes(src, MiB, kTotal));
        } else {
            WriteEvents events;
            ScriptedResponder responder;
            ASSERT_EQ(job.Prepare(), 0);
            ASSERT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
            const PumpRun run = RunPump(job, events);
            EXPECT_EQ(run.status, DumpAbort);
            EXPECT_EQ(run.syncWrites + run.overlapWrites, 32);
            EXPECT_EQ(job.GetDone(), kTotal);
            EXPECT_EQ(job.GetDstPosition(), static_cast<LONGLONG>(3 * MiB));
            EXPECT_EQ(responder.Texts(), (std::vector<std::string>{expected_text::kPartial,
                                                                   expected_text::kWriteFailed}));
            EXPECT_EQ(dstPlan->Writes(), 32);
            job.Close();
            EXPECT_EQ(reasons, std::vector<std::string>{"reading Drive1 (" + dst + ") at byte " +
                                                        std::to_string(tailAt) +
                                                        " of Drive1 failed: Input/output error"});
            ExpectCopied(dst, before, 2 * MiB, ReadBytes(src, MiB, MiB));
        }
        platform::SetReasonSink(nullptr);
    }
    platform::SetDriveTable(std::vector<std::string>{});
}

// A long copy passes through the figures of the worked example: of
// 2,097,152,000 bytes, 555,745,280 copied is 26 percent and half of the
// 27th; on the range 40 to 70 that is 47.
TEST(DumpCopy, FiguresOfALongCopy) {
    constexpr int64_t kTotal = 2097152000;
    constexpr int64_t kStop = 555745280;  // 530 windows of 1 MiB
    pelmo_test::TempDir dir;
    const std::string src = dir.File("src.img");
    const std::string dst = dir.File("dst.img");
    ASSERT_TRUE(pelmo_test::MakeImage(src, kTotal + 2 * MiB));
    ASSERT_TRUE(pelmo_test::MakeImage(dst, kTotal + 2 * MiB));
    platform::SetDriveTable(std::vector<std::string>{src, dst});
    auto srcDisk = MakeDisk(0, 512, {{int64_t(MiB), kTotal}});
    auto dstDisk = MakeDisk(1, 512, {{int64_t(MiB), kTotal}});

    AlignedArea area(MiB, 4096);
    WriteEvents events;
    ScriptedResponder responder;
    CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(), dstDisk->GetPartition(0));
    ASSERT_EQ(job.Prepare(), 0);
    EXPECT_EQ(job.GetOnePercent(), 20971520);
    ASSERT_EQ(job.PlanBuffer(area.Data(), MiB), 0);
    ASSERT_EQ(job.GetWindowLength(), MiB);
    job.SetRange(40, 70);
    ASSERT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
    const PumpRun run =
        RunPump(job, events, [&](const CDumpJob& j) { return j.GetDone() >= kStop; });
    EXPECT_EQ(run.status, DumpContinue);
    EXPECT_TRUE(run.figuresInRange);
    ASSERT_EQ(job.GetDone(), kStop);
    EXPECT_EQ(job.GetPercent(), 26);
    EXPECT_EQ(job.GetFinePercent(), 50);
    EXPECT_EQ(job.GetOverallPercent(26), 47);
    EXPECT_EQ(job.GetDstPosition(), static_cast<LONGLONG>(MiB) + kStop);
    EXPECT_TRUE(responder.Shown().empty());
    job.Close();
    platform::SetDriveTable(std::vector<std::string>{});
}

// The pages of a file that are in the page cache, by mincore over a
// mapping that touches none of them; -1 when it cannot tell.
long CachedPages(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    long count = -1;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        const size_t bytes = static_cast<size_t>(st.st_size);
        void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident((bytes + page - 1) / page);
        if (map != MAP_FAILED && mincore(map, bytes, resident.data()) == 0)
            count = std::count_if(resident.begin(), resident.end(),
                                  [](unsigned char r) { return r & 1; });
        if (map != MAP_FAILED) munmap(map, bytes);
    }
    close(fd);
    return count;
}

bool DropPages(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return ok;
}

// A direct write into an image file with any page in the page cache ends
// in a kernel worker rather than where the device's completion arrives, a
// wake-up more for every write. So no page of the destination image stays
// cached while a dump writes it, whoever read it before: discovery and the
// tooltips (the table and the file systems' first bytes), the open and the
// first write (the table again), or an earlier dump that read the image as
// its source. The images start with no page cached, so every page found is
// one that the program's own reads left there.
TEST(DumpCopy, DestinationImageHasNoPageCachedWhileItIsWritten) {
    struct Case {
        const char* name;
        bool dumpedFromFirst;  // an earlier dump read the destination as its source
    };
    const std::vector<Case> cases = {
        {"after discovery and the tooltips", false},
        {"after a dump that read the destination as its source", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pelmo_test::TempDir dir;
        const std::string src = dir.File("src.img");
        const std::string dst = dir.File("dst.img");
        for (const std::string& image : {src, dst}) {
            ASSERT_TRUE(pelmo_test::MakeImage(image, 8 * MiB));
            ASSERT_TRUE(
                pelmo_test::RunSfdisk(image, "label: dos\nstart=2048, size=8192, type=83\n"));
        }
        ASSERT_TRUE(Fill(src, 8 * MiB, MiB, 4 * MiB, 11));
        ASSERT_TRUE(Fill(dst, 8 * MiB, MiB, 4 * MiB, 22));
        struct statfs fs;
        ASSERT_EQ(statfs(dst.c_str(), &fs), 0);
        if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a file on tmpfs lives in the page cache";
        ASSERT_TRUE(DropPages(src) && DropPages(dst));
        ASSERT_EQ(CachedPages(dst), 0);

        platform::SetDriveTable(std::vector<std::string>{src, dst});
        auto srcDisk = dump_test::DiscoverDisk(0);
        auto dstDisk = dump_test::DiscoverDisk(1);
        ASSERT_TRUE(srcDisk && dstDisk);
        const platform::PartitionBytes partition{MiB, 4 * MiB};
        for (unsigned drive : {0u, 1u})
            EXPECT_FALSE(platform::DescribeDrive(drive, &partition).empty());
        if (c.dumpedFromFirst) {
            CDumpJob back(dstDisk.get(), dstDisk->GetPartition(0), srcDisk.get(),
                          srcDisk->GetPartition(0));
            RunToCompletion(back, 4 * MiB, MiB);
        }
        // The fixture holds the fault: the destination's pages are cached now.
        ASSERT_GT(CachedPages(dst), 0);
        const std::vector<uint8_t> copied = ReadBytes(src, MiB, 4 * MiB);

        WriteEvents events;
        ScriptedResponder responder;
        CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(),
                     dstDisk->GetPartition(0));
        ASSERT_EQ(job.Prepare(), 0);
        ASSERT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
        long mostCached = 0;
        const PumpRun run = RunPump(job, events, [&](const CDumpJob&) {
            mostCached = std::max(mostCached, CachedPages(dst));
            return false;
        });
        EXPECT_EQ(run.status, DumpComplete);
        EXPECT_EQ(mostCached, 0) << "pages of the destination image cached while it was written";
        job.Close();
        EXPECT_EQ(ReadBytes(dst, MiB, 4 * MiB), copied);
        EXPECT_TRUE(responder.Shown().empty());
    }
    platform::SetDriveTable(std::vector<std::string>{});
}

// ---- Loop devices ------------------------------------------------------------------

struct LoopDisk {
    unsigned sector;
    uint64_t size;
    std::string script;  // sfdisk input in the disk's own sectors
};

struct LoopCase {
    const char* name;
    LoopDisk src;
    LoopDisk dst;
};

// Writes the table through the loop device (so that it is laid out in the
// device's own sector size) and lets the kernel add the partition nodes.
bool Partition(const pelmo_test::LoopDevice& loop, const std::string& script) {
    if (!pelmo_test::RunSfdisk(loop.Node(), script)) return false;
    const bool read = pelmo_test::ReadPartitions(loop.Node());
    pelmo_test::RunProgram({"udevadm", "settle"});
    return read;
}

TEST(DumpCopy, LoopDevicePartitions) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "loop devices need root";
    const std::vector<LoopCase> cases = {
        {"longer source on 512-byte disks",
         {512, 16 * MiB, "label: dos\nstart=2048, size=12288, type=83\n"},
         {512, 16 * MiB, "label: dos\nstart=4096, size=6149, type=83\n"}},
        {"512-byte source onto a longer 4096-byte destination",
         {512, 16 * MiB, "label: dos\nstart=2049, size=6152, type=83\n"},
         {4096, 16 * MiB, "label: dos\nstart=512, size=1536, type=83\n"}},
        {"4096-byte source onto a shorter 512-byte destination",
         {4096, 16 * MiB, "label: dos\nstart=256, size=1000, type=83\n"},
         {512, 16 * MiB, "label: dos\nstart=2049, size=7992, type=83\n"}},
        {"source beyond 4 GiB, destination across it",
         {512, 4 * GiB + 16 * MiB, "label: dos\nstart=8390657, size=6000, type=83\n"},
         {512, 4 * GiB + 16 * MiB, "label: dos\nstart=8386557, size=8000, type=83\n"}},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        pelmo_test::TempDir dir;
        const std::string srcImage = dir.File("src.img");
        const std::string dstImage = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakeImage(srcImage, c.src.size));
        ASSERT_TRUE(pelmo_test::MakeImage(dstImage, c.dst.size));

        uint64_t dstStart = 0;
        std::vector<uint8_t> copied;
        Snapshot before;
        {
            pelmo_test::LoopDevice srcLoop(srcImage, c.src.sector);
            pelmo_test::LoopDevice dstLoop(dstImage, c.dst.sector);
            ASSERT_TRUE(srcLoop.Ok() && dstLoop.Ok());
            ASSERT_TRUE(Partition(srcLoop, c.src.script));
            ASSERT_TRUE(Partition(dstLoop, c.dst.script));
            platform::SetDriveTable(std::vector<std::string>{srcLoop.Node(), dstLoop.Node()});
            auto srcDisk = dump_test::DiscoverDisk(0);
            auto dstDisk = dump_test::DiscoverDisk(1);
            ASSERT_TRUE(srcDisk && dstDisk);
            ASSERT_EQ(srcDisk->GetSectorSize(), c.src.sector);
            ASSERT_EQ(dstDisk->GetSectorSize(), c.dst.sector);
            PARTITION_INFORMATION* srcPart = srcDisk->FindPartition(1);
            PARTITION_INFORMATION* dstPart = dstDisk->FindPartition(1);
            ASSERT_TRUE(srcPart && dstPart);
            const uint64_t srcStart = srcPart->StartingOffset.QuadPart;
            const uint64_t srcLength = srcPart->PartitionLength.QuadPart;
            dstStart = dstPart->StartingOffset.QuadPart;
            const uint64_t dstLength = dstPart->PartitionLength.QuadPart;

            // The patterns go on through the devices, around the tables.
            ASSERT_TRUE(Fill(srcLoop.Node(), c.src.size, srcStart, srcLength, 11));
            ASSERT_TRUE(Fill(dstLoop.Node(), c.dst.size, dstStart, dstLength, 22));
            const int64_t total = static_cast<int64_t>(std::min(srcLength, dstLength));
            copied = ReadBytes(srcLoop.Node(), srcStart, total);
            before = Take(dstImage, c.dst.size, dstStart, dstLength);

            CDumpJob job(srcDisk.get(), srcPart, dstDisk.get(), dstPart);
            const PumpRun run = RunToCompletion(job, total, dstStart);
            std::printf("[ %s ] %d writes ended at once, %d later\n", c.name, run.syncWrites,
                        run.overlapWrites);
            platform::SetDriveTable(std::vector<std::string>{});
        }
        // With the loop devices gone, the images show what reached them.
        ExpectCopied(dstImage, before, dstStart, copied);
    }
}

// On loop devices whose sectors differ the alignment rules are the
// devices' own. A copy that ends inside a 4096-byte destination sector
// completes with the rest of that sector kept; one that ends inside a
// 4096-byte source sector reads the partial sector and completes too.
TEST(DumpCopy, LoopDevicePartialLastSector) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "loop devices need root";
    const std::vector<LoopCase> cases = {
        {"1 MiB + 512 bytes of 512-byte sectors onto 2 MiB of 4096-byte sectors",
         {512, 16 * MiB, "label: dos\nstart=2048, size=2049, type=83\n"},
         {4096, 16 * MiB, "label: dos\nstart=256, size=512, type=83\n"}},
        {"4096-byte sectors onto a destination that ends inside one",
         {4096, 16 * MiB, "label: dos\nstart=256, size=400, type=83\n"},
         {512, 16 * MiB, "label: dos\nstart=2049, size=2399, type=83\n"}},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        pelmo_test::TempDir dir;
        const std::string srcImage = dir.File("src.img");
        const std::string dstImage = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakeImage(srcImage, c.src.size));
        ASSERT_TRUE(pelmo_test::MakeImage(dstImage, c.dst.size));
        uint64_t dstStart = 0;
        std::vector<uint8_t> copied;
        Snapshot before;
        {
            pelmo_test::LoopDevice srcLoop(srcImage, c.src.sector);
            pelmo_test::LoopDevice dstLoop(dstImage, c.dst.sector);
            ASSERT_TRUE(srcLoop.Ok() && dstLoop.Ok());
            ASSERT_TRUE(Partition(srcLoop, c.src.script));
            ASSERT_TRUE(Partition(dstLoop, c.dst.script));
            platform::SetDriveTable(std::vector<std::string>{srcLoop.Node(), dstLoop.Node()});
            auto srcDisk = dump_test::DiscoverDisk(0);
            auto dstDisk = dump_test::DiscoverDisk(1);
            ASSERT_TRUE(srcDisk && dstDisk);
            PARTITION_INFORMATION* srcPart = srcDisk->FindPartition(1);
            PARTITION_INFORMATION* dstPart = dstDisk->FindPartition(1);
            ASSERT_TRUE(srcPart && dstPart);
            const uint64_t srcStart = srcPart->StartingOffset.QuadPart;
            const uint64_t srcLength = srcPart->PartitionLength.QuadPart;
            dstStart = dstPart->StartingOffset.QuadPart;
            const uint64_t dstLength = dstPart->PartitionLength.QuadPart;
            ASSERT_TRUE(Fill(srcLoop.Node(), c.src.size, srcStart, srcLength, 11));
            ASSERT_TRUE(Fill(dstLoop.Node(), c.dst.size, dstStart, dstLength, 22));
            const int64_t total = static_cast<int64_t>(std::min(srcLength, dstLength));
            ASSERT_NE(total % 4096, 0);
            copied = ReadBytes(srcLoop.Node(), srcStart, total);
            before = Take(dstImage, c.dst.size, dstStart, dstLength);

            CDumpJob job(srcDisk.get(), srcPart, dstDisk.get(), dstPart);
            RunToCompletion(job, total, dstStart, {expected_text::kPartial});
            platform::SetDriveTable(std::vector<std::string>{});
        }
        ExpectCopied(dstImage, before, dstStart, copied);
    }
}

}  // namespace
