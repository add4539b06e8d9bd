// The transfer step against a fault-injecting device: each way a write can
// finish, each failure and shortfall with the user's answers, and what every
// outcome leaves behind on the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/drive_table.h"
#include "platform/kernel/fault_device.h"
#include "tests/support/disk_images.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/expected_texts.h"
#include "tests/support/message_boxes.h"
#include "tests/support/size_units.h"

using dump_test::AlignedArea;
using dump_test::FirstDifference;
using dump_test::MakeDisk;
using dump_test::PumpRun;
using dump_test::RunPump;
using dump_test::WriteEvents;
using platform::Fault;
using platform::FaultKind;
using platform::FaultPlan;
using namespace expected_text;

namespace {

using pelmo_test::MiB;
constexpr int64_t kImage = 8 * MiB;
constexpr int64_t kSrcStart = MiB;
constexpr int64_t kDstStart = 2 * MiB;
constexpr int64_t C = 32768;               // the window
constexpr int64_t kLength = 4 * C + 8192;  // five steps, the last one short

constexpr UINT kError = 0x10;
constexpr UINT kErrorQuestion = 0x14;

// Destination partition bytes [from, to) hold the source partition's bytes
// from `src` on; every byte of the destination not named keeps its old value.
struct Piece {
    int64_t from;
    int64_t to;
    int64_t src;
};

// Two 8 MiB images, patterned, in the drive table behind fault plans, and
// a job between a source partition at 1 MiB and a destination at 2 MiB
// whose window is exactly 32768 bytes.
class DumpFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        src = dir.File("src.img");
        dst = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakeImage(src, kImage));
        ASSERT_TRUE(pelmo_test::MakeImage(dst, kImage));
        ASSERT_TRUE(pelmo_test::FillPattern(src, MiB, kImage - MiB, 11));
        ASSERT_TRUE(pelmo_test::FillPattern(dst, MiB, kImage - MiB, 22));
        srcBytes = pelmo_test::ReadBytes(src, kSrcStart, kLength);
        dstBefore = pelmo_test::ReadBytes(dst, 0, kImage);
        srcDisk = MakeDisk(0, 512, {{kSrcStart, kLength}});
        dstDisk = MakeDisk(1, 512, {{kDstStart, kLength}});
    }
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }

    std::unique_ptr<CDumpJob> OpenJob(const std::shared_ptr<FaultPlan>& srcPlan,
                                      const std::shared_ptr<FaultPlan>& dstPlan) {
        platform::SetDriveTable({{src, srcPlan}, {dst, dstPlan}});
        auto job = std::make_unique<CDumpJob>(srcDisk.get(), srcDisk->GetPartition(0),
                                              dstDisk.get(), dstDisk->GetPartition(0));
        EXPECT_EQ(job->PlanBuffer(area.Data(), CDumpJob::kBufferBytes), 0);
        EXPECT_EQ(job->GetWindowLength(), static_cast<DWORD>(C));
        EXPECT_EQ(job->Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
        return job;
    }

    void ExpectDestination(const std::vector<Piece>& pieces) {
        std::vector<uint8_t> expected = dstBefore;
        for (const Piece& p : pieces) {
            for (int64_t i = p.from; i < p.to; ++i)
                expected[kDstStart + i] = srcBytes[p.src + i - p.from];
        }
        const int64_t diff = FirstDifference(pelmo_test::ReadBytes(dst, 0, kImage), expected);
        EXPECT_EQ(diff, -1) << "destination differs at partition byte " << diff - kDstStart;
    }

    pelmo_test::TempDir dir;
    std::string src;
    std::string dst;
    std::vector<uint8_t> srcBytes;
    std::vector<uint8_t> dstBefore;
    std::unique_ptr<CDiskRecord> srcDisk;
    std::unique_ptr<CDiskRecord> dstDisk;
    AlignedArea area{CDumpJob::kBufferBytes, 4096};
};

struct FaultRow {
    const char* name;
    std::vector<Fault> srcFaults;  // offsets from the partition's start
    std::vector<Fault> dstFaults;
    int forced;  // -1 the device decides, 0 pending, 1 at once
    std::vector<int> answers;
    std::vector<ShownBox> boxes;
    DumpStatus status;
    int64_t done;
    int64_t position;  // from the destination partition's start
    std::vector<Piece> dest;
    int syncWrites;     // -1: either
    int overlapWrites;  // -1: either
    int syncLeftSet;    // after the run; -1: either
    int overlapLeftSet;
};

Fault At(FaultKind kind, int64_t offset, uint32_t count = 0) {
    return {kind, offset, count, true};
}

TEST_F(DumpFaults, OutcomesAndWhatTheyLeaveBehind) {
    const int64_t L = kLength;
    const std::vector<FaultRow> rows = {
        {"every write ends at once",
         {},
         {},
         1,
         {},
         {},
         DumpComplete,
         L,
         L,
         {{0, L, 0}},
         5,
         0,
         -1,
         -1},
        {"every write stays pending until polled",
         {},
         {},
         0,
         {},
         {},
         DumpComplete,
         L,
         L,
         {{0, L, 0}},
         0,
         5,
         0,
         -1},
        {"both ways within one copy",
         {},
         {At(FaultKind::CompleteAtOnce, C), At(FaultKind::CompleteAtOnce, 3 * C)},
         0,
         {},
         {},
         DumpComplete,
         L,
         L,
         {{0, L, 0}},
         2,
         3,
         0,
         -1},
        {"read fails",
         {At(FaultKind::FailRead, C)},
         {},
         -1,
         {},
         {{kReadFailed, kError}},
         DumpAbort,
         C,
         C,
         {{0, C, 0}},
         -1,
         -1,
         -1,
         -1},
        {"short read, Yes",
         {At(FaultKind::ShortRead, C, 4096)},
         {},
         -1,
         {IDYES},
         {{kShortRead, kErrorQuestion}},
         DumpAbort,
         C,
         C,
         {{0, C, 0}},
         -1,
         -1,
         -1,
         -1},
        // The bytes read are written where the full window would have gone;
        // from then on the copy runs behind by the shortfall and the last
        // bytes of the source are never read.
        {"short read, No, then No to the short write",
         {At(FaultKind::ShortRead, C, 4096)},
         {},
         -1,
         {IDNO, IDNO},
         {{kShortRead, kErrorQuestion}, {kShortWrite, kErrorQuestion}},
         DumpComplete,
         L,
         L,
         {{0, C, 0}, {C, C + 4096, C}, {2 * C, L, C + 4096}},
         -1,
         -1,
         -1,
         -1},
        {"short read, No, then Yes to the short write",
         {At(FaultKind::ShortRead, C, 4096)},
         {},
         -1,
         {IDNO, IDYES},
         {{kShortRead, kErrorQuestion}, {kShortWrite, kErrorQuestion}},
         DumpAbort,
         2 * C,
         C,
         {{0, C, 0}, {C, C + 4096, C}},
         -1,
         -1,
         -1,
         -1},
        {"write fails",
         {},
         {At(FaultKind::FailWrite, C)},
         -1,
         {},
         {{kWriteFailed, kError}},
         DumpAbort,
         2 * C,
         C,
         {{0, C, 0}},
         -1,
         -1,
         -1,
         -1},
        // The pump finishes the job on the result before it polls again.
        {"short write ending at once, Yes",
         {},
         {At(FaultKind::ShortWrite, C, 4096)},
         1,
         {IDYES},
         {{kShortWrite, kErrorQuestion}},
         DumpAbort,
         2 * C,
         C,
         {{0, C, 0}, {C, C + 4096, C}},
         1,
         0,
         1,
         -1},
        {"short pending write, Yes",
         {},
         {At(FaultKind::ShortWrite, C, 4096)},
         0,
         {IDYES},
         {{kShortWrite, kErrorQuestion}},
         DumpAbort,
         2 * C,
         C,
         {{0, C, 0}, {C, C + 4096, C}},
         0,
         2,
         0,
         0},
        // The bytes not written keep their old contents; the copy stays in step.
        {"short write, No",
         {},
         {At(FaultKind::ShortWrite, C, 4096)},
         -1,
         {IDNO},
         {{kShortWrite, kErrorQuestion}},
         DumpComplete,
         L,
         L,
         {{0, C, 0}, {C, C + 4096, C}, {2 * C, L, 2 * C}},
         -1,
         -1,
         -1,
         -1},
        {"completion fails",
         {},
         {At(FaultKind::FailCompletion, C)},
         0,
         {},
         {{kCompletionFailed, kError}},
         DumpAbort,
         2 * C,
         C,
         {{0, C, 0}},
         0,
         2,
         0,
         0},
        // Every byte was written but could not be flushed to the medium: the
        // dump must not count as complete.
        {"final flush fails",
         {},
         {At(FaultKind::FailFlush, 0)},
         -1,
         {},
         {{kWriteFailed, kError}},
         DumpAbort,
         L,
         L,
         {{0, L, 0}},
         -1,
         -1,
         -1,
         -1},
    };
    for (const FaultRow& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(pelmo_test::WriteBytes(dst, 0, dstBefore.data(), dstBefore.size()));
        auto srcPlan = std::make_shared<FaultPlan>();
        auto dstPlan = std::make_shared<FaultPlan>();
        for (Fault f : r.srcFaults) srcPlan->Add({f.kind, kSrcStart + f.offset, f.count, true});
        for (Fault f : r.dstFaults) dstPlan->Add({f.kind, kDstStart + f.offset, f.count, true});
        if (r.forced >= 0) dstPlan->ForceCompletion(r.forced == 1);
        WriteEvents events;
        ScriptedResponder responder;
        for (int a : r.answers) responder.Answer(a);
        {
            auto job = OpenJob(srcPlan, dstPlan);
            const PumpRun run = RunPump(*job, events);
            EXPECT_EQ(run.status, r.status);
            EXPECT_EQ(job->GetDone(), r.done);
            EXPECT_EQ(job->GetDstPosition(), kDstStart + r.position);
            if (r.syncWrites >= 0) {
                EXPECT_EQ(run.syncWrites, r.syncWrites);
            }
            if (r.overlapWrites >= 0) {
                EXPECT_EQ(run.overlapWrites, r.overlapWrites);
            }
            if (r.syncLeftSet >= 0) {
                EXPECT_EQ(WaitForSingleObject(events.Sync(), 0) == WAIT_OBJECT_0,
                          r.syncLeftSet == 1);
            }
            if (r.overlapLeftSet >= 0) {
                EXPECT_EQ(WaitForSingleObject(events.Overlap(), 0) == WAIT_OBJECT_0,
                          r.overlapLeftSet == 1);
            }
            EXPECT_TRUE(run.figuresInRange);
        }
        ExpectBoxes(responder, r.boxes);
        EXPECT_EQ(responder.Unused(), 0u);
        ExpectDestination(r.dest);
    }
}

// What one step leaves for the pump: a write that ended at once is already
// accepted and announced through the sync-write event; a pending one is
// counted but accepted only by CompleteWrite.
TEST_F(DumpFaults, OneStepEachWay) {
    WriteEvents events;
    ScriptedResponder responder;
    {
        auto plan = std::make_shared<FaultPlan>();
        plan->ForceCompletion(true);
        auto job = OpenJob(nullptr, plan);
        EXPECT_EQ(job->Step(), DumpContinue);
        EXPECT_EQ(job->GetDone(), C);
        EXPECT_EQ(job->GetDstPosition(), kDstStart + C);
        EXPECT_EQ(WaitForSingleObject(events.Sync(), 0), WAIT_OBJECT_0);
    }
    {
        auto plan = std::make_shared<FaultPlan>();
        plan->ForceCompletion(false);
        auto job = OpenJob(nullptr, plan);
        ResetEvent(events.Overlap());
        EXPECT_EQ(job->Step(), DumpPending);
        EXPECT_EQ(job->GetDone(), C);
        EXPECT_EQ(job->GetDstPosition(), kDstStart);
        EXPECT_EQ(WaitForSingleObject(events.Overlap(), INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(events.Sync(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(job->CompleteWrite(), DumpContinue);
        EXPECT_EQ(job->GetDstPosition(), kDstStart + C);
        EXPECT_EQ(WaitForSingleObject(events.Overlap(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_TRUE(responder.Shown().empty());
    // Both jobs wrote the partition's first window.
    ExpectDestination({{0, C, 0}});
}

// A job closed or deleted with a write in flight returns only once that
// write has ended: nothing of it lands afterwards, and the job's window
// and OVERLAPPED are no longer the system's.
TEST_F(DumpFaults, CloseWithAWriteInFlight) {
    WriteEvents events;
    ScriptedResponder responder;

    // A write the device holds back: closing cancels it, nothing lands.
    {
        auto plan = std::make_shared<FaultPlan>();
        plan->Add(At(FaultKind::LeavePending, kDstStart));
        auto job = OpenJob(nullptr, plan);
        ASSERT_EQ(job->Step(), DumpPending);
        ASSERT_EQ(job->GetOverlapped().Internal, STATUS_PENDING);
        job->Close();
        EXPECT_NE(job->GetOverlapped().Internal, STATUS_PENDING);
        plan->ReleasePending();
        ExpectDestination({});
    }

    // A write handed to the device: deleting the job waits for its end; it
    // either landed whole or not at all.
    {
        auto plan = std::make_shared<FaultPlan>();
        plan->ForceCompletion(false);
        auto job = OpenJob(nullptr, plan);
        ASSERT_EQ(job->Step(), DumpPending);
        job.reset();
        const std::vector<uint8_t> now = pelmo_test::ReadBytes(dst, 0, kImage);
        std::vector<uint8_t> landed = dstBefore;
        std::copy(srcBytes.begin(), srcBytes.begin() + C, landed.begin() + kDstStart);
        EXPECT_TRUE(now == dstBefore || now == landed);
    }
    EXPECT_TRUE(responder.Shown().empty());
}

}  // namespace
