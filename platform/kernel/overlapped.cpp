// Overlapped writes. They go through one small io_uring per device handle.
// There is no completion thread: every call that looks at events or write
// results first collects the finished writes of all rings without blocking,
// which records each result in its OVERLAPPED and signals its event. Also
// what ends a handle's writes: the flush, the close that waits for a write
// in flight, and the flush of every handle for a process that ends at once.

#include <liburing.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/kernel/device_notices.h"
#include "platform/kernel/drive_identity.h"
#include "platform/kernel/exit.h"
#include "platform/kernel/fault_device.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/report.h"

namespace pelmo_kernel {

namespace {

constexpr uint64_t kCancelTag = UINT64_MAX;
constexpr uint64_t kWatchTag = UINT64_MAX - 1;   // the poll of the loop's watched descriptor
constexpr uint64_t kWakeTag = UINT64_MAX - 2;    // the poll of the wake descriptor
constexpr uint64_t kNoticeTag = UINT64_MAX - 3;  // the poll of the device notices

// Records the end of the write in flight and signals its event.
void FinishWrite(FileObject* f, DWORD error, uint32_t count) {
    InFlight& w = f->write;
    w.ov->InternalHigh = error ? 0 : count;
    w.ov->Internal = StatusFromError(error);
    std::shared_ptr<EventState> ev = std::move(w.event);
    w = InFlight();
    if (ev) ev->signalled = true;
    g_changed.notify_all();
}

void ReportWriteError(FileObject* f, uint64_t offset, int err) {
    platform::ReportReason("writing %s at %s failed: %s", Label(f).c_str(),
                           PositionText(f, offset).c_str(), platform::ErrnoText(err).c_str());
}

void CompleteWrite(FileObject* f, int res) {
    if (f->write.failCompletion) {
        ReportWriteError(f, f->write.offset, EIO);
        FinishWrite(f, ERROR_IO_DEVICE, 0);
    } else if (res < 0) {
        if (res != -ECANCELED && res != -EINTR) ReportWriteError(f, f->write.offset, -res);
        FinishWrite(f, ErrorFromErrno(-res, Op::Write), 0);
    } else {
        FinishWrite(f, ERROR_SUCCESS, static_cast<uint32_t>(res));
    }
}

// Says once per process that io_uring was refused (a container's seccomp
// profile, a kernel without it or with it switched off): from then on every
// write is done synchronously, and the window does not respond during each.
void ReportRingRefused(int err) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    platform::ReportReason(
        "io_uring is not available (%s): each write is done synchronously, and the window "
        "does not respond while it runs",
        platform::ErrnoText(err).c_str());
}

// Hands the write in flight to the ring. On failure nothing is in flight.
// Without a ring the write ends at once, as if the ring had finished it.
DWORD SubmitWrite(FileObject* f) {
    InFlight& w = f->write;
    if (!f->ringReady && !f->ringUnavailable) {
        // Completions are collected by polling from the program's one thread,
        // which sleeps in its message loop while a write is under way. The
        // ring signals the wake descriptor as each completion is posted; it
        // is a plain ring, not one with cooperative task running, so that a
        // completion interrupts the sleep instead of waiting for the thread
        // to enter the kernel by itself.
        const int rc = io_uring_queue_init(8, &f->ring, 0);
        f->ringReady = rc == 0;
        f->ringUnavailable = !f->ringReady;
        if (rc < 0) ReportRingRefused(-rc);
        if (f->ringReady && WakeFd() >= 0) io_uring_register_eventfd(&f->ring, WakeFd());
    }
    if (f->ringUnavailable) {
        // io_uring is switched off on this machine: the write is done here
        // and now, and ends at once.
        uint32_t done = 0;
        DWORD error = w.failCompletion ? ERROR_IO_DEVICE
                                       : WriteAt(f->fd, w.buffer, w.length, w.offset, &done);
        FinishWrite(f, error, done);
        return ERROR_SUCCESS;
    }
    // The device notices are polled on the same ring, armed along with a
    // write, so that watching them costs no call of its own: the next write
    // finds the poll's report among the ring's completions.
    const int notices =
        f->watching && !f->noticeArmed && !f->noticePollFailed ? platform::DeviceNoticeFd() : -1;
    if (notices >= 0) {
        if (io_uring_sqe* poll = io_uring_get_sqe(&f->ring)) {
            io_uring_prep_poll_add(poll, notices, POLLIN);
            io_uring_sqe_set_data64(poll, kNoticeTag);
            f->noticeArmed = true;
        }
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&f->ring);
    if (!sqe) return ERROR_BUSY;
    if (w.failCompletion)
        io_uring_prep_nop(sqe);  // completes with nothing written; reported as an error
    else
        io_uring_prep_write(sqe, f->fd, w.buffer, w.length, w.offset);
    w.tag = f->nextTag++;
    io_uring_sqe_set_data64(sqe, w.tag);
    int rc = io_uring_submit(&f->ring);
    if (rc < 0) return ErrorFromErrno(-rc, Op::Write);
    w.state = WriteState::Submitted;
    return ERROR_SUCCESS;
}

// A poll armed by WaitOnRing has ended: the descriptor became readable, or
// the poll failed, and then the ring is not waited on again.
void NotePoll(FileObject* f, uint64_t tag, int res) {
    if (tag == kWatchTag) {
        f->watchedFd = -1;
        f->watchFired = res > 0;
    } else {
        f->wakeArmed = false;
        f->wakeFired = res > 0;
    }
    if (res < 0) f->ringPollsFailed = true;
}

// Collects the handle's finished writes without blocking; with `wait`, blocks
// until a completion arrives when a write is in the ring.
void Reap(FileObject* f, bool wait = false) {
    InFlight& w = f->write;
    if (w.state == WriteState::Held && f->faults && f->faults->PendingReleased()) {
        DWORD error = SubmitWrite(f);
        if (error != ERROR_SUCCESS) FinishWrite(f, error, 0);
    }
    if (!f->ringReady) return;
    io_uring_cqe* cqe = nullptr;
    for (;;) {
        int rc = io_uring_peek_cqe(&f->ring, &cqe);
        if (rc != 0 && wait && w.state == WriteState::Submitted) {
            rc = io_uring_wait_cqe(&f->ring, &cqe);
            if (rc == -EINTR) continue;
        }
        if (rc != 0 || !cqe) break;
        uint64_t tag = io_uring_cqe_get_data64(cqe);
        int res = cqe->res;
        io_uring_cqe_seen(&f->ring, cqe);
        if (tag == kWatchTag || tag == kWakeTag) {
            NotePoll(f, tag, res);
            continue;
        }
        if (tag == kNoticeTag) {
            f->noticeArmed = false;
            f->noticeFired = true;
            if (res < 0) f->noticePollFailed = true;  // looked at every few ms from now on
            continue;
        }
        if (tag != kCancelTag && w.state == WriteState::Submitted && tag == w.tag) {
            CompleteWrite(f, res);
            wait = false;
        }
    }
}

// Waits, with the mutex let go, until the handle has no write in flight.
// The handle must no longer be in the registry, so that nothing else touches it.
void WaitForWrite(std::unique_lock<std::mutex>& lock, FileObject* f) {
    while (f->write.state != WriteState::None) {
        if (f->write.state == WriteState::Submitted) {
            // Block on the ring without the mutex, then collect with it.
            lock.unlock();
            io_uring_cqe* cqe = nullptr;
            io_uring_wait_cqe(&f->ring, &cqe);
            lock.lock();
            Reap(f);
        } else {
            Reap(f);
            if (f->write.state != WriteState::None)
                g_changed.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
}

// Readies the record of a write: its event, cleared as the write begins,
// and its status pending. Leaves the record as it was when its event is not
// an event handle (ERROR_INVALID_HANDLE), or when the handle is overlapped
// and has a write in flight already (ERROR_BUSY).
DWORD BeginRecord(const FileObject* f, OVERLAPPED* ov, std::shared_ptr<EventState>* event) {
    if (ov->hEvent) {
        EventObject* e = FindEvent(ov->hEvent);
        if (!e) return ERROR_INVALID_HANDLE;
        *event = e->state;
    }
    if (f->overlapped && f->write.state != WriteState::None) return ERROR_BUSY;
    if (*event) (*event)->signalled = false;  // cleared as the write begins
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;
    return ERROR_SUCCESS;
}

// A write that fails before anything is written: its record, if any, says so.
BOOL FailRecord(OVERLAPPED* ov, DWORD error) {
    if (ov) {
        ov->Internal = StatusFromError(error);
        ov->InternalHigh = 0;
    }
    return Fail(error, FALSE);
}

// How WriteFile lets a write that it handed to the ring end before it returns.
enum class EndOfWrite {
    Poll,   // collected if it has ended already
    Wait,   // waited for
    Leave,  // left for a later call to collect
};

// One write as the handle's fault plan shapes it.
struct WritePlan {
    uint32_t length = 0;          // the bytes to write, fewer for a short write
    bool failCompletion = false;  // writes nothing and ends with ERROR_IO_DEVICE
    bool hold = false;            // kept from the ring until the plan releases it
    EndOfWrite end = EndOfWrite::Poll;
};

// Applies the handle's planned faults to a write of `length` bytes at
// `offset`; ERROR_WRITE_FAULT when the write is to fail at once. Each kind
// of fault is matched in turn against the length a short write leaves.
DWORD PlanWrite(FileObject* f, uint64_t offset, uint32_t length, WritePlan* plan) {
    plan->length = length;
    if (!f->faults) return ERROR_SUCCESS;
    platform::FaultPlan& faults = *f->faults;
    const auto at = static_cast<int64_t>(offset);
    platform::Fault fault;
    if (faults.Match(platform::FaultKind::FailWrite, at, plan->length, &fault))
        return ERROR_WRITE_FAULT;
    if (faults.Match(platform::FaultKind::ShortWrite, at, plan->length, &fault))
        plan->length = fault.count < plan->length ? fault.count : plan->length;
    plan->failCompletion =
        faults.Match(platform::FaultKind::FailCompletion, at, plan->length, &fault);
    plan->hold = faults.Match(platform::FaultKind::LeavePending, at, plan->length, &fault) &&
                 !faults.PendingReleased();
    if (faults.Match(platform::FaultKind::CompleteAtOnce, at, plan->length, &fault) ||
        faults.ForcedCompletion() == platform::CompletionMode::AtOnce)
        plan->end = EndOfWrite::Wait;
    else if (faults.ForcedCompletion() == platform::CompletionMode::Pending)
        plan->end = EndOfWrite::Leave;
    return ERROR_SUCCESS;
}

// A write done before WriteFile returns: its result goes into the record
// when there is one, which signals its event; without one the handle's
// position moves past what was written.
BOOL WriteNow(FileObject* f, const void* buffer, uint64_t offset, const WritePlan& plan,
              OVERLAPPED* ov, const std::shared_ptr<EventState>& event, LPDWORD written) {
    uint32_t done = 0;
    DWORD error = ERROR_IO_DEVICE;
    if (!plan.failCompletion) {
        errno = 0;
        error = WriteAt(f->fd, buffer, plan.length, offset, &done);
        if (error != ERROR_SUCCESS) ReportWriteError(f, offset + done, errno ? errno : ENOSPC);
    }
    if (ov) {
        ov->Internal = StatusFromError(error);
        ov->InternalHigh = done;
        Signal(event);
    } else {
        f->position += done;
    }
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (written) *written = done;
    return TRUE;
}

// An overlapped write: handed to the ring, or held back by a fault, and then
// collected as the plan says. ERROR_IO_PENDING while it is in flight.
BOOL StartWrite(FileObject* f, const void* buffer, uint64_t offset, const WritePlan& plan,
                OVERLAPPED* ov, const std::shared_ptr<EventState>& event, LPDWORD written) {
    InFlight& w = f->write;
    w.ov = ov;
    w.event = event;
    w.buffer = buffer;
    w.length = plan.length;
    w.offset = offset;
    w.failCompletion = plan.failCompletion;
    if (plan.hold) {
        w.state = WriteState::Held;
        return Fail(ERROR_IO_PENDING, FALSE);
    }
    DWORD error = SubmitWrite(f);
    if (error != ERROR_SUCCESS) {
        w = InFlight();
        return FailRecord(ov, error);
    }
    if (plan.end == EndOfWrite::Wait)
        Reap(f, true);
    else if (plan.end == EndOfWrite::Poll)
        Reap(f);
    if (w.state != WriteState::None) return Fail(ERROR_IO_PENDING, FALSE);
    error = ErrorFromStatus(ov->Internal);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (written) *written = static_cast<DWORD>(ov->InternalHigh);
    return TRUE;
}

// Ends a write that a fault holds back, as aborted, and asks the ring to
// cancel one it has: that write then ends either cancelled or, if it was
// already under way, with its own result.
void CancelWrite(FileObject* f) {
    InFlight& w = f->write;
    if (w.state == WriteState::Held) {
        FinishWrite(f, ERROR_OPERATION_ABORTED, 0);
    } else if (w.state == WriteState::Submitted) {
        if (io_uring_sqe* sqe = io_uring_get_sqe(&f->ring)) {
            io_uring_prep_cancel64(sqe, w.tag, 0);
            io_uring_sqe_set_data64(sqe, kCancelTag);
            io_uring_submit(&f->ring);
        }
    }
}

// The one handle whose write is in flight on a ring that can be waited on;
// nullptr when there is none, or more than one.
FileObject* SingleRingInFlight() {
    FileObject* found = nullptr;
    for (auto& entry : g_objects) {
        if (entry.second->kind != Kind::File) continue;
        auto* f = static_cast<FileObject*>(entry.second);
        if (!f->ringReady || f->write.state != WriteState::Submitted) continue;
        if (found) return nullptr;
        found = f;
    }
    if (!found || found->ringPollsFailed || !(found->ring.features & IORING_FEAT_EXT_ARG))
        return nullptr;
    return found;
}

// Arms the polls of the watched and the wake descriptor that are not armed
// yet. They stay armed from one wait to the next until they report.
bool ArmRingPolls(FileObject* f, int watchFd) {
    bool submit = false;
    if (f->watchedFd != watchFd) {
        if (f->watchedFd >= 0) return false;  // armed on another descriptor: not waited on
        io_uring_sqe* sqe = io_uring_get_sqe(&f->ring);
        if (!sqe) return false;
        io_uring_prep_poll_add(sqe, watchFd, POLLIN);
        io_uring_sqe_set_data64(sqe, kWatchTag);
        f->watchedFd = watchFd;
        submit = true;
    }
    if (!f->wakeArmed && WakeFd() >= 0) {
        io_uring_sqe* sqe = io_uring_get_sqe(&f->ring);
        if (!sqe) return false;
        io_uring_prep_poll_add(sqe, WakeFd(), POLLIN);
        io_uring_sqe_set_data64(sqe, kWakeTag);
        f->wakeArmed = true;
        submit = true;
    }
    return !submit || io_uring_submit(&f->ring) >= 0;
}

}  // namespace

// The message loop waits here, rather than in a poll of the wake
// descriptor, while a write is in flight. The ring's own wait wakes as its
// completion is posted, and runs the kernel's completion work within the
// same call, where a poll would be interrupted to run it and then be
// restarted, and would still need a read of the descriptor afterwards. The
// watched descriptor (the display connection) and the wake descriptor (any
// event set, from any thread) are polled on the same ring, so either of
// them ends the wait too. For the length of the wait the ring does not
// signal the wake descriptor itself, or every write would end the wake
// poll and need it armed again; any write that ends outside the wait
// signals it as before.
bool WaitOnRing(std::unique_lock<std::mutex>& lock, int watchFd, std::chrono::nanoseconds timeout,
                platform::WakeCause* cause) {
    FileObject* f = SingleRingInFlight();
    if (!f) return false;
    io_uring_cq_eventfd_toggle(&f->ring, false);
    Reap(f);
    if (f->write.state == WriteState::Submitted) {
        if (!ArmRingPolls(f, watchFd)) {
            io_uring_cq_eventfd_toggle(&f->ring, true);
            Reap(f);
            return false;
        }
        if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
        __kernel_timespec limit{};
        limit.tv_sec = timeout.count() / 1000000000;
        limit.tv_nsec = timeout.count() % 1000000000;
        io_uring_getevents_arg arg{};
        arg.sigmask_sz = _NSIG / 8;
        arg.ts = reinterpret_cast<uintptr_t>(&limit);
        const int ringFd = f->ring.ring_fd;
        ++f->ringWaiters;
        lock.unlock();
        // Returns when a completion is posted, at the time-out (-ETIME) or
        // for a signal (-EINTR); the ring is looked at with the mutex held.
        const int rc = io_uring_enter2(ringFd, 0, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                                       reinterpret_cast<sigset_t*>(&arg), sizeof arg);
        lock.lock();
        if (--f->ringWaiters == 0) g_changed.notify_all();
        // A wait the ring refuses would return at once every time: the loop
        // waits on the wake descriptor instead from now on.
        if (rc < 0 && rc != -ETIME && rc != -EINTR) f->ringPollsFailed = true;
    }
    // From here on a write that ends signals the wake descriptor again; one
    // that ended before is collected now.
    io_uring_cq_eventfd_toggle(&f->ring, true);
    Reap(f);
    const bool ended = f->write.state != WriteState::Submitted;
    const bool woken = f->wakeFired;
    const bool watched = f->watchFired;
    f->wakeFired = f->watchFired = false;
    if (watched) {
        // The loop turns to the display and then waits on the wake
        // descriptor: it must be readable if the write ended here.
        if (ended && !woken) Wake();
        *cause = platform::WakeCause::Watched;
    } else if (ended || woken) {
        if (woken) DrainWake();
        *cause = platform::WakeCause::Kernel;
    } else {
        *cause = platform::WakeCause::Neither;
    }
    return true;
}

void ReapAll() {
    for (auto& entry : g_objects)
        if (entry.second->kind == Kind::File) Reap(static_cast<FileObject*>(entry.second));
}

BOOL CloseFile(std::unique_lock<std::mutex>& lock, FileObject* f) {
    // The caller's buffer and OVERLAPPED must outlive the write, so wait.
    WaitForWrite(lock, f);
    BOOL ok = TRUE;
    if (f->unflushed && fdatasync(f->fd) != 0) ok = Fail(ErrorFromErrno(errno, Op::Write), FALSE);
    if (f->written && !f->block) posix_fadvise(f->fd, 0, 0, POSIX_FADV_DONTNEED);
    // The kernel keeps a partition's cached pages apart from the whole
    // disk's; drop those of every partition written so that reading the
    // partition's own node shows the new bytes.
    for (PartitionRange& p : f->partitions) {
        if (p.claimFd < 0) continue;
        ioctl(p.claimFd, BLKFLSBUF, 0);
        close(p.claimFd);
        p.claimFd = -1;
    }
    // So do the loop devices over the same image that the handle held.
    for (AliasClaim& a : f->aliases) {
        if (a.claimFd < 0) continue;
        ioctl(a.claimFd, BLKFLSBUF, 0);
        close(a.claimFd);
        a.claimFd = -1;
    }
    if (f->backingFd >= 0) close(f->backingFd);
    // A message loop on another thread may still be inside a wait on the
    // ring; it ends with the write it waited for, or with its time-out.
    while (f->ringWaiters > 0) g_changed.wait(lock);
    if (f->ringReady) io_uring_queue_exit(&f->ring);
    if (f->readFd >= 0) close(f->readFd);
    close(f->fd);
    f->faults.reset();
    Retire(f);
    return ok;
}

}  // namespace pelmo_kernel

using pelmo_kernel::AliasClaim;
using pelmo_kernel::BeginRecord;
using pelmo_kernel::CancelWrite;
using pelmo_kernel::CheckCompletion;
using pelmo_kernel::CheckWrite;
using pelmo_kernel::ErrorFromErrno;
using pelmo_kernel::ErrorFromStatus;
using pelmo_kernel::EventState;
using pelmo_kernel::Fail;
using pelmo_kernel::FailRecord;
using pelmo_kernel::FileObject;
using pelmo_kernel::FindFile;
using pelmo_kernel::FinishWrite;
using pelmo_kernel::g_changed;
using pelmo_kernel::g_mutex;
using pelmo_kernel::g_objects;
using pelmo_kernel::Kind;
using pelmo_kernel::Label;
using pelmo_kernel::Op;
using pelmo_kernel::PartitionRange;
using pelmo_kernel::PlanWrite;
using pelmo_kernel::Reap;
using pelmo_kernel::StartWrite;
using pelmo_kernel::TransferOffset;
using pelmo_kernel::WriteNow;
using pelmo_kernel::WritePlan;
using pelmo_kernel::WriteState;

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    FileObject* f = FindFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (DWORD refused = platform::CheckTransfer(&f->identity, lpOverlapped, f->position,
                                                nNumberOfBytesToWrite, true))
        return Fail(refused, FALSE);
    Reap(f);  // a write that has ended no longer counts as in flight
    if (!lpBuffer && nNumberOfBytesToWrite) return Fail(ERROR_INVALID_PARAMETER, FALSE);

    std::shared_ptr<EventState> event;
    if (lpOverlapped) {
        const DWORD error = BeginRecord(f, lpOverlapped, &event);
        if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    }
    const uint64_t offset = TransferOffset(f, lpOverlapped);
    if (f->faults) f->faults->CountWrite();
    DWORD error = CheckWrite(f, offset, lpBuffer, nNumberOfBytesToWrite);
    WritePlan plan;
    if (error == ERROR_SUCCESS) error = PlanWrite(f, offset, nNumberOfBytesToWrite, &plan);
    if (error != ERROR_SUCCESS) return FailRecord(lpOverlapped, error);
    if (plan.length) f->written = f->unflushed = true;

    if (lpOverlapped && f->overlapped)
        return StartWrite(f, lpBuffer, offset, plan, lpOverlapped, event, lpNumberOfBytesWritten);
    return WriteNow(f, lpBuffer, offset, plan, lpOverlapped, event, lpNumberOfBytesWritten);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = 0;
    if (!lpOverlapped) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    FileObject* f = FindFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    Reap(f);
    // Blocks while this record's write is in flight; polls so that another
    // thread may close or release in between.
    while (bWait && f && f->write.state != WriteState::None && f->write.ov == lpOverlapped) {
        g_changed.wait_for(lock, std::chrono::microseconds(200));
        f = FindFile(hFile);
        if (f) Reap(f);
    }
    if (lpOverlapped->Internal == STATUS_PENDING) return Fail(ERROR_IO_INCOMPLETE, FALSE);
    DWORD error = ErrorFromStatus(lpOverlapped->Internal);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
    std::lock_guard<std::mutex> lock(g_mutex);
    FileObject* f = FindFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    Reap(f);
    CancelWrite(f);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    std::lock_guard<std::mutex> lock(g_mutex);
    FileObject* f = FindFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (f->write.state != WriteState::None) return Fail(ERROR_BUSY, FALSE);
    platform::Fault fault;
    if (f->faults && f->faults->Match(platform::FaultKind::FailFlush, 0, 0, &fault))
        return Fail(ERROR_WRITE_FAULT, FALSE);
    if (fdatasync(f->fd) != 0) {
        const int err = errno;
        platform::ReportReason("flushing %s to the medium failed: %s", Label(f).c_str(),
                               platform::ErrnoText(err).c_str());
        return Fail(ErrorFromErrno(err, Op::Write), FALSE);
    }
    f->unflushed = false;  // closing need not flush again
    // What was written counts only if it is still where it was meant to go
    // and nothing else came to use those bytes meanwhile.
    const DWORD error = CheckCompletion(f);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    return TRUE;
}

void platform::FlushWritesForExit() {
    // The program's own thread is outside every kernel call here; another
    // thread could be inside one, so wait for it a little, then go on
    // regardless: the process ends right after this.
    std::unique_lock<std::mutex> lock(g_mutex, std::try_to_lock);
    for (int i = 0; i < 1000 && !lock.owns_lock(); ++i) {
        usleep(1000);
        lock.try_lock();
    }
    for (auto& entry : g_objects) {
        if (entry.second->kind != Kind::File) continue;
        auto* f = static_cast<FileObject*>(entry.second);
        if (!f->canWrite || !f->written) continue;
        Reap(f);
        CancelWrite(f);
        // The mutex stays held: nothing else may touch the handle now.
        while (f->write.state == WriteState::Submitted) {
            io_uring_cqe* cqe = nullptr;
            const int rc = io_uring_wait_cqe(&f->ring, &cqe);
            if (rc < 0 && rc != -EINTR) {
                FinishWrite(f, ErrorFromErrno(-rc, Op::Write), 0);
                break;
            }
            Reap(f);
        }
        if (fdatasync(f->fd) == 0) f->unflushed = false;
        for (PartitionRange& p : f->partitions)
            if (p.claimFd >= 0) ioctl(p.claimFd, BLKFLSBUF, 0);
        for (AliasClaim& a : f->aliases)
            if (a.claimFd >= 0) ioctl(a.claimFd, BLKFLSBUF, 0);
    }
}
