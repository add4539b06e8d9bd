// Overlapped writes through io_uring on disk-image files: results, events,
// the fault device's ways of ending a write, cancelling and closing, and the
// message loop's wait for them.
#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "platform/kernel/device_notices.h"
#include "platform/kernel/wake.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"
#include "tests/support/skips.h"

namespace platform {
// Names a wake cause in a failure message.
void PrintTo(WakeCause cause, std::ostream* os) {
    static const char* const kNames[] = {"Kernel", "DeviceNotice", "Watched", "Neither"};
    *os << kNames[static_cast<int>(cause)];
}
}  // namespace platform

namespace kernel_test {
namespace {

using platform::Fault;
using platform::FaultKind;

// Checks overlapped WriteFile calls on a disk image, from the return value through to the bytes
// that land. The fixture holds one destination handle, one OVERLAPPED, one event and one buffer,
// and the tests share this state with the fault plan in m_plan. A test puts its faults into the
// plan, writes, and then reads the outcome from the event, from GetOverlappedResult or the
// OVERLAPPED fields, and in many tests from the image too. A fault has to be planned before the
// WriteFile it should meet, and a write has to end before the handle and m_ov serve another.
constexpr DWORD kChunk = 32768;
// The sum is 0x100100000, so OffsetHigh is 1 and Offset is 0x100000. A write that lost the high
// half would land at 1 MiB, and the image check at kAt would fail.
constexpr uint64_t kAt = (4ull << 30) + (1u << 20);  // needs OffsetHigh
constexpr int64_t kFaultAt = static_cast<int64_t>(kAt);

// The OVERLAPPED and the buffer are members because a write in flight still uses them after
// WriteFile returns. TearDown ends such a write before they are destroyed.
class OverlappedWrite : public ImageDrive {
  protected:
    void SetUp() override {
        ImageDrive::SetUp();
        m_dst = Open(GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
        ASSERT_NE(m_dst, INVALID_HANDLE_VALUE);
        // The event is manual-reset and starts clear. A successful wait therefore leaves it set,
        // and a test can wait on it and then still ask Signalled(); in return, tests that need it
        // clear again must reset it.
        m_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(m_event, nullptr);
        m_ov.hEvent = m_event;
        SetOffset(&m_ov, kAt);
    }
    void TearDown() override {
        if (m_dst != INVALID_HANDLE_VALUE) {
            // A test that stops at a failed ASSERT may leave a held write behind. CloseHandle
            // waits for the write in flight, so without the cancel it would wait for a release
            // that no longer comes.
            CancelIo(m_dst);
            CloseHandle(m_dst);
        }
        CloseHandle(m_event);
        ImageDrive::TearDown();
    }
    bool Signalled() { return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }
    void CloseDst() {
        ASSERT_TRUE(CloseHandle(m_dst));
        // Marks the handle as gone so that TearDown does not cancel and close it a second time.
        m_dst = INVALID_HANDLE_VALUE;
    }

    HANDLE m_dst = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
    OVERLAPPED m_ov{};
    AlignedBuffer m_buf{kChunk, 42};
};

TEST_F(OverlappedWrite, ARealWriteEndsWithItsCountAtOnceOrThroughItsEvent) {
    // The odd starting value shows whether WriteFile stored a count itself.
    DWORD n = 12345;
    BOOL r = WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov);
    if (r) {
        EXPECT_EQ(n, kChunk);
    } else {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(WaitForSingleObject(m_event, INFINITE), WAIT_OBJECT_0);
    }
    // From here on the two ways of ending must look the same: the event is set, the result can be
    // had without waiting, Internal holds status 0 and InternalHigh the byte count.
    EXPECT_TRUE(Signalled());
    n = 0;
    ASSERT_TRUE(GetOverlappedResult(m_dst, &m_ov, &n, FALSE));
    EXPECT_EQ(n, kChunk);
    EXPECT_EQ(m_ov.Internal, 0u);
    EXPECT_EQ(m_ov.InternalHigh, kChunk);
    CloseDst();
    EXPECT_EQ(OnDisk(kAt, kChunk), m_buf.Bytes());
}

// Each way the fault device can end a write, seen through the results the
// caller gets.
TEST_F(OverlappedWrite, FaultsDecideHowAndWithWhatResultTheWriteEnds) {
    // WriteFile returns TRUE, or FALSE with ERROR_IO_PENDING, or FALSE with the final error. Only
    // the first two leave a result for GetOverlappedResult to report.
    enum Call { AtOnce, Pending, FailsAtOnce };
    struct Case {
        const char* what;
        std::function<void(platform::FaultPlan&)> plan;
        Call call;
        DWORD error;   // of WriteFile when it fails at once, else of the result
        DWORD count;   // reported by the result
        DWORD landed;  // bytes that reach the image
    };
    const Case cases[] = {
        {"forced at once", [](platform::FaultPlan& p) { p.ForceCompletion(true); }, AtOnce, 0,
         kChunk, kChunk},
        {"forced pending", [](platform::FaultPlan& p) { p.ForceCompletion(false); }, Pending, 0,
         kChunk, kChunk},
        {"complete at once",
         [](platform::FaultPlan& p) {
             // The fault's offset is the second byte of the write, and the failed completion below
             // uses the last one, so a match must go by the range written and not by its start
             // alone.
             p.Add(Fault{FaultKind::CompleteAtOnce, kFaultAt + 1, 0, true});
         },
         AtOnce, 0, kChunk, kChunk},
        {"short write",
         [](platform::FaultPlan& p) {
             p.ForceCompletion(false);
             // A short write still counts as a success: the result reports 4096 of the 32768
             // bytes, and the other 28672 stay zero on the image.
             p.Add(Fault{FaultKind::ShortWrite, kFaultAt, 4096, true});
         },
         Pending, 0, 4096, 4096},
        {"failed completion",
         [](platform::FaultPlan& p) {
             p.ForceCompletion(false);
             p.Add(Fault{FaultKind::FailCompletion, kFaultAt + kChunk - 1, 0, true});
         },
         Pending, ERROR_IO_DEVICE, 0, 0},
        {"failed write",
         [](platform::FaultPlan& p) {
             p.Add(Fault{FaultKind::FailWrite, kFaultAt, 0, true});
         },
         FailsAtOnce, ERROR_WRITE_FAULT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh drive, so the image is zero again and the new plan has
        // counted no writes. The plan is replaced while no destination handle is open. The first
        // TearDown undoes the SetUp made for the test, and the last SetUp is undone by the test's
        // own TearDown.
        TearDown();
        m_plan = std::make_shared<platform::FaultPlan>();
        SetUp();
        c.plan(*m_plan);
        SetOffset(&m_ov, kAt);
        ASSERT_TRUE(SetEvent(m_event));  // the write must clear it as it begins

        DWORD n = 12345;
        BOOL r = WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov);
        // Saved right away, because later calls such as the wait in Signalled() may change the
        // thread's last error.
        DWORD writeError = GetLastError();
        switch (c.call) {
            case AtOnce:
                EXPECT_TRUE(r);
                EXPECT_EQ(n, c.count);
                EXPECT_TRUE(Signalled());
                break;
            case Pending:
                EXPECT_FALSE(r);
                EXPECT_EQ(writeError, ERROR_IO_PENDING);
                // A pending write must store zero here, not leave the 12345.
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(WaitForSingleObject(m_event, INFINITE), WAIT_OBJECT_0);
                break;
            case FailsAtOnce:
                EXPECT_FALSE(r);
                EXPECT_EQ(writeError, c.error);
                // The event was set before the call, so even a write that fails at once has to
                // clear it.
                EXPECT_FALSE(Signalled());
                break;
        }
        if (c.call != FailsAtOnce) {
            n = 12345;
            BOOL done = GetOverlappedResult(m_dst, &m_ov, &n, FALSE);
            EXPECT_EQ(done, c.error == 0);
            if (c.error) {
                EXPECT_EQ(GetLastError(), c.error);
            }
            if (!c.error) {
                EXPECT_EQ(n, c.count);
            }
        }
        // A write that the plan made fail counts as well, so the number is 1 in every case.
        EXPECT_EQ(m_plan->Writes(), 1);
        CloseDst();
        // Builds the image expected from the landed count: 4096 gives 4096 bytes of the buffer
        // followed by zeros, and 0 gives zeros throughout.
        std::vector<uint8_t> expected = Zeros(kChunk);
        std::copy(m_buf.data(), m_buf.data() + c.landed, expected.begin());
        EXPECT_EQ(OnDisk(kAt, kChunk), expected);
    }
}

TEST_F(OverlappedWrite, AHeldWriteStaysInFlightUntilReleased) {
    m_plan->Add(Fault{FaultKind::LeavePending, kFaultAt, 0, true});
    ASSERT_TRUE(SetEvent(m_event));
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The event was set just before the write, so finding it clear shows that starting the write
    // reset it.
    EXPECT_FALSE(Signalled());
    EXPECT_EQ(m_ov.Internal, STATUS_PENDING);
    EXPECT_FALSE(GetOverlappedResult(m_dst, &m_ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(OnDisk(kAt, kChunk), Zeros(kChunk));

    // One write in flight per handle.
    OVERLAPPED other{};
    // Offset 0 is far from the held range, so the refusal comes from the busy handle and not from
    // an overlap.
    SetOffset(&other, 0);
    EXPECT_FALSE(WriteFile(m_dst, m_buf.data(), kChunk, &n, &other));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);

    // The write that was held now runs to its normal end, with the full count and the data on the
    // image.
    m_plan->ReleasePending();
    EXPECT_EQ(WaitForSingleObject(m_event, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(m_dst, &m_ov, &n, FALSE));
    EXPECT_EQ(n, kChunk);
    EXPECT_EQ(OnDisk(kAt, kChunk), m_buf.Bytes());
}

TEST_F(OverlappedWrite, CancelIoEndsAHeldWriteAsAbortedWithNothingWritten) {
    m_plan->Add(Fault{FaultKind::LeavePending, kFaultAt, 0, true});
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIo(m_dst));
    // The event is read without waiting, so CancelIo may return only after the aborted write has
    // ended.
    EXPECT_TRUE(Signalled());
    EXPECT_FALSE(GetOverlappedResult(m_dst, &m_ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // The handle takes the next write as usual.
    ASSERT_TRUE(ResetEvent(m_event));
    // The LeavePending fault was added as a one-time fault and is already spent. A lasting one
    // would hold this write too, and the waiting GetOverlappedResult below would not return.
    if (!WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(GetOverlappedResult(m_dst, &m_ov, &n, TRUE));
    }
    EXPECT_EQ(n, kChunk);
    CloseDst();
    EXPECT_EQ(OnDisk(kAt, kChunk), m_buf.Bytes());
}

TEST_F(OverlappedWrite, CancelIoOnARealWriteEndsItOneWayOrTheOther) {
    DWORD n = 0;
    if (WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov)) {
        // Which way it ended: without io_uring every write is done at once.
        io_uring ring;
        if (io_uring_queue_init(1, &ring, 0) != 0)
            SKIP_UNLESS_CI("io_uring is refused here: the write was done synchronously");
        io_uring_queue_exit(&ring);
        GTEST_SKIP() << "the ring finished the write before WriteFile returned";
    }
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIo(m_dst));
    // Cancelled before it began, or too late to stop: either way it ends.
    BOOL ok = GetOverlappedResult(m_dst, &m_ov, &n, TRUE);
    EXPECT_TRUE(Signalled());
    if (ok) {
        EXPECT_EQ(n, kChunk);
        CloseDst();
        EXPECT_EQ(OnDisk(kAt, kChunk), m_buf.Bytes());
    } else {
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
}

TEST_F(OverlappedWrite, CloseWaitsForTheWriteInFlight) {
    m_plan->Add(Fault{FaultKind::LeavePending, kFaultAt, 0, true});
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        // The pause gives CloseDst time to start waiting. A close that did not wait would normally
        // return while the flag is still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The flag has to be set before the release. In the other order close could return in
        // between, and the check below would fail although close had waited.
        released = true;
        m_plan->ReleasePending();
    });
    // A failed ASSERT inside CloseDst leaves only that function, so the join below is still
    // reached; destroying a thread that was not joined would end the program.
    CloseDst();
    EXPECT_TRUE(released);  // close did not return before the write could end
    releaser.join();
    // The handle is closed and GetOverlappedResult can no longer be asked, so the result is read
    // from the OVERLAPPED itself.
    EXPECT_EQ(m_ov.Internal, 0u);
    EXPECT_EQ(m_ov.InternalHigh, kChunk);
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(OnDisk(kAt, kChunk), m_buf.Bytes());
}

TEST_F(OverlappedWrite, WritesPastTheEndAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        uint64_t offset;
    };
    // In the straddling case the first 4096 bytes would fit and the other 28672 would not. The
    // whole write is refused, not shortened.
    for (Case c : {Case{"straddling the end", kImageBytes - 4096}, Case{"at the end", kImageBytes},
                   Case{"beyond", kImageBytes + kChunk}}) {
        SCOPED_TRACE(c.what);
        SetOffset(&m_ov, c.offset);
        DWORD n = 0;
        EXPECT_FALSE(WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        EXPECT_FALSE(Signalled());
    }
    CloseDst();
    EXPECT_EQ(OnDisk(kImageBytes - 4096, 4096), Zeros(4096));
    // The read of one byte at the old end comes back empty when the file has no such byte.
    EXPECT_EQ(pelmo_test::ReadBytes(m_image, kImageBytes, 1).size(), 0u);  // not grown
}

TEST_F(OverlappedWrite, FaultsMatchTheWriteHoldingTheirOffsetAndOnceFiresOnce) {
    // Writes that meet no fault end inside the call, so each step finds the handle free and may
    // reuse m_ov.
    m_plan->ForceCompletion(true);
    // This offset lies 100 bytes into the second chunk. The write at kAt ends just before that
    // chunk, and the write at kAt + kChunk holds the offset.
    m_plan->Add(Fault{FaultKind::FailWrite, static_cast<int64_t>(kAt + kChunk + 100), 0, true});
    m_plan->Add(Fault{FaultKind::FailWrite, static_cast<int64_t>(kAt + 3 * kChunk), 0, false});
    struct Step {
        uint64_t offset;
        bool ok;
    };
    const Step steps[] = {
        {kAt, true},                    // holds neither offset
        {kAt + kChunk, false},          // the one-time fault
        {kAt + kChunk, true},           // spent
        {kAt + 3 * kChunk, false},      // the lasting fault
        {kAt + 3 * kChunk, false},      // still there
        {kAt + 3 * kChunk + 512, true}  // its offset lies before this write
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.offset - kAt);
        SetOffset(&m_ov, s.offset);
        DWORD n = 0;
        EXPECT_EQ(WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov), s.ok ? TRUE : FALSE);
        if (!s.ok) {
            EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
        }
    }
    // All six steps count, the three that failed included.
    EXPECT_EQ(m_plan->Writes(), 6);
}

// A disk whose writes stay in flight until a file `release` exists: a loop
// device over a FUSE file served by the test's daemon, over a sparse
// backing file of `bytes`. (A write straight to a FUSE file would block
// its submission instead.) Needs root, python3-fusepy and /dev/fuse; Ok()
// false without them.
class HeldDisk {
  public:
    HeldDisk(const std::string& dir, const std::string& release, uint64_t bytes)
        : m_mount(dir + "/mnt") {
        const std::string backing = dir + "-backing.img";
        const std::string here = __FILE__;
        const std::string daemon = here.substr(0, here.rfind('/')) + "/support/changing_disk.py";
        if (access("/dev/fuse", R_OK | W_OK) != 0 || mkdir(dir.c_str(), 0700) != 0 ||
            mkdir(m_mount.c_str(), 0700) != 0 || !pelmo_test::MakeImage(backing, bytes))
            return;
        m_daemon = std::make_unique<pelmo_test::BackgroundProgram>(std::vector<std::string>{
            "/usr/bin/python3", daemon, backing, m_mount, "-1", "0", release});
        // Without python3-fusepy the daemon ends at once, and the file never comes.
        const std::string file = m_mount + "/disk.img";
        for (int i = 0; i < 500 && access(file.c_str(), F_OK) != 0; ++i) usleep(10000);
        if (access(file.c_str(), F_OK) != 0) return;
        m_loop = std::make_unique<pelmo_test::LoopDevice>(file);
    }
    ~HeldDisk() {
        m_loop.reset();
        if (m_daemon) pelmo_test::RunProgram({"umount", "-l", m_mount}, "", nullptr, true);
    }
    bool Ok() const { return m_loop && m_loop->Ok(); }
    std::string Node() const { return m_loop->Node(); }

  private:
    std::string m_mount;
    std::unique_ptr<pelmo_test::BackgroundProgram> m_daemon;
    std::unique_ptr<pelmo_test::LoopDevice> m_loop;
};

// What ends the message loop's wait: with a write in flight it waits on
// the write's ring, otherwise on the wake descriptor; in both the watched
// descriptor (here a pipe) comes first. After Watched the wake descriptor
// must still tell of a write that ended, for the loop waits on it next.
// A block device that changes while a write is in flight (the test's own
// loop device, told to announce a change) ends the wait as a device
// notice, never as the end of that write: a write held by the fault device
// (the wait is then the one on the wake descriptor, which the poll of the
// notices, armed on the ring by the write before, makes readable), and a
// real write on the ring that a disk holds (a FUSE file whose daemon lets
// it go only when told; the wait is the one on the ring). A notice from
// anywhere else on the machine may end any wait; the loop then waits
// again, as the message loop does.
TEST_F(OverlappedWrite, TheLoopsWaitEndsWithAWriteAnEventOrTheWatchedDescriptor) {
    using platform::WakeCause;
    enum Write { None, Real, Held, OnHeldDisk };
    struct Case {
        const char* name;
        Write write;
        bool watchedReadable, eventSet, deviceChanged;
        WakeCause expected;
    };
    const Case cases[] = {
        {"nothing in flight, input", None, true, false, false, WakeCause::Watched},
        {"nothing in flight, an event set", None, false, true, false, WakeCause::Kernel},
        {"nothing at all", None, false, false, false, WakeCause::Neither},
        {"a write in flight, input", Real, true, false, false, WakeCause::Watched},
        {"a write in flight", Real, false, false, false, WakeCause::Kernel},
        {"a held write, a device changed", Held, false, false, true, WakeCause::DeviceNotice},
        {"a write the disk holds, a device changed", OnHeldDisk, false, false, true,
         WakeCause::DeviceNotice},
    };
    const std::string other = m_dir.File("other.img");
    ASSERT_TRUE(pelmo_test::MakeImage(other, pelmo_test::MiB));
    std::optional<pelmo_test::LoopDevice> device;
    if (geteuid() == 0 && platform::DeviceNoticeFd() >= 0) {
        device.emplace(other);
        ASSERT_TRUE(device->Ok());
    }
    // One watched descriptor for every case, as the message loop has one
    // display connection: a poll of it armed on the ring stays armed.
    int watched[2];
    ASSERT_EQ(pipe2(watched, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string release = m_dir.File("release");
    std::unique_ptr<HeldDisk> heldDisk;
    if (device) heldDisk = std::make_unique<HeldDisk>(m_dir.File("held"), release, kImageBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.deviceChanged && !device) {
            std::printf("(%s: not tried, it needs root and the kernel's device notices)\n", c.name);
            continue;
        }
        if (c.write == OnHeldDisk && !heldDisk->Ok()) {
            if (pelmo_test::UnderCi()) ADD_FAILURE() << "no FUSE disk (CI=true: CI can run this)";
            std::printf("(%s: not tried, it needs python3-fusepy and /dev/fuse)\n", c.name);
            continue;
        }
        if (c.watchedReadable) {
            ASSERT_EQ(write(watched[1], "x", 1), 1);
        }
        platform::DrainKernelWake();
        ASSERT_TRUE(ResetEvent(m_event));
        DWORD n = 0;
        SetOffset(&m_ov, kAt);
        if (c.write == Held) {
            // A write that reaches the ring arms the poll of the notices;
            // it stays armed while the next write is held. Any notice from
            // then on, ours or another program's, makes the wake descriptor
            // readable (nothing drains it before the wait).
            if (!WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov)) {
                ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            }
            ASSERT_TRUE(GetOverlappedResult(m_dst, &m_ov, &n, TRUE));
            m_plan->Add(Fault{FaultKind::LeavePending, kFaultAt + kChunk, 0, true});
            SetOffset(&m_ov, kAt + kChunk);
        }
        if (c.write == OnHeldDisk) {
            CloseDst();
            platform::SetDriveTable({platform::DriveEntry{heldDisk->Node(), m_plan}});
            m_dst = Open(GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
            ASSERT_NE(m_dst, INVALID_HANDLE_VALUE);
        }
        if (c.write != None && !WriteFile(m_dst, m_buf.data(), kChunk, &n, &m_ov)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
        if (c.write == Held) {
            // As after an idle call: the write that ended has been seen.
            platform::BeginIdleWatch();
        }
        if (c.eventSet) {
            ASSERT_TRUE(SetEvent(m_event));
        }
        if (c.deviceChanged) {
            std::ofstream uevent("/sys/class/block/" + device->Name() + "/uevent");
            uevent << "change" << std::flush;
            ASSERT_TRUE(uevent.good());
        }
        const auto timeout = c.write == None ? std::chrono::seconds(0) : std::chrono::seconds(30);
        WakeCause cause;
        do {
            cause = platform::WaitForWake(watched[0], timeout + std::chrono::milliseconds(20));
        } while (cause == WakeCause::DeviceNotice && c.expected != WakeCause::DeviceNotice);
        EXPECT_EQ(cause, c.expected);
        if (c.write == Real && c.expected == WakeCause::Kernel) {
            // The wait ended because the write did.
            EXPECT_TRUE(GetOverlappedResult(m_dst, &m_ov, &n, FALSE));
        }
        if (c.write == Held || c.write == OnHeldDisk) {
            EXPECT_FALSE(GetOverlappedResult(m_dst, &m_ov, &n, FALSE)) << "the held write ended";
            EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
            if (c.write == Held) m_plan->ReleasePending();
            if (c.write == OnHeldDisk) std::ofstream{release};
            GetOverlappedResult(m_dst, &m_ov, &n, FALSE);  // hands it to the ring
            // Whatever notices came meanwhile, the next wait ends with it.
            WakeCause after;
            do {
                after = platform::WaitForWake(watched[0], std::chrono::seconds(30));
            } while (after == WakeCause::DeviceNotice);
            EXPECT_EQ(after, WakeCause::Kernel);
        }
        if (c.write != None) {
            ASSERT_TRUE(GetOverlappedResult(m_dst, &m_ov, &n, TRUE));
            EXPECT_EQ(n, kChunk);
        }
        if (c.write == OnHeldDisk) CloseDst();  // the disk's loop device is detached next
        if (c.write == Real && c.expected == WakeCause::Watched) {
            pollfd wake{platform::KernelWakeFd(), POLLIN, 0};
            EXPECT_EQ(poll(&wake, 1, 0), 1) << "the ended write left the wake descriptor unread";
        }
        char input;
        while (read(watched[0], &input, 1) == 1) {
        }
    }
    close(watched[0]);
    close(watched[1]);
}

}  // namespace
}  // namespace kernel_test
