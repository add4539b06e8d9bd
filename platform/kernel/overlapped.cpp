// Overlapped transfers. They go through one small io_uring per device
// handle: its writes, one at a time unless the handle was given a depth of
// more, and then its reads with events too. There is no completion thread:
// every call that looks at events or transfer results first collects the
// finished transfers of all rings without blocking, which records each
// result in its OVERLAPPED and signals its event. Also what ends a handle's
// transfers: the flush, the close that waits for those in flight, and the
// flush of every handle for a process that ends at once; and the counts of
// transfers (transfer_counts.h).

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
#include "platform/kernel/fault_device.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/process_end.h"
#include "platform/kernel/report.h"
#include "platform/kernel/transfer_counts.h"

namespace pelmo_kernel {

namespace {

constexpr uint64_t kCancelTag = UINT64_MAX;
constexpr uint64_t kWatchTag = UINT64_MAX - 1;   // the poll of the loop's watched descriptor
constexpr uint64_t kWakeTag = UINT64_MAX - 2;    // the poll of the wake descriptor
constexpr uint64_t kNoticeTag = UINT64_MAX - 3;  // the poll of the device notices

// How many writes are in flight on all handles together, and what the
// transfer counters keep.
uint32_t g_writesInFlight = 0;
platform::TransferCounts g_counts;

void CountWriteStarted(uint32_t length) {
    ++g_counts.writes;
    if (length > g_counts.largestWrite) g_counts.largestWrite = length;
    if (++g_writesInFlight > g_counts.mostWritesInFlight)
        g_counts.mostWritesInFlight = g_writesInFlight;
}

InFlight* FindTransfer(FileObject* f, uint64_t tag) {
    for (InFlight& t : f->transfers)
        if (t.tag == tag) return &t;
    return nullptr;
}

// Records the end of a transfer in flight, takes it off the handle and
// signals its event.
void FinishTransfer(FileObject* f, InFlight* t, DWORD error, uint32_t count) {
    t->ov->InternalHigh = error ? 0 : count;
    t->ov->Internal = StatusFromError(error);
    std::shared_ptr<EventState> ev = std::move(t->event);
    if (!t->read && g_writesInFlight > 0) --g_writesInFlight;
    f->transfers.erase(f->transfers.begin() + (t - f->transfers.data()));
    ++f->transfersEnded;
    if (ev) ev->signalled = true;
    NoteWriteEnded();
    g_changed.notify_all();
}

void ReportWriteError(FileObject* f, uint64_t offset, int err) {
    platform::ReportReason("writing %s at %s failed: %s", Label(f).c_str(),
                           PositionText(f, offset).c_str(), platform::ErrnoText(err).c_str());
}

void ReportReadError(const FileObject* f, uint64_t offset, int err) {
    platform::ReportReason("reading %s at byte %llu failed: %s", f->path.c_str(),
                           static_cast<unsigned long long>(offset),
                           platform::ErrnoText(err).c_str());
}

// A read the ring ended: bytes that arrived before an error still count,
// and the error shows when nothing did. One that came up short before the
// end is read on here, so that a short count means the end of the device.
void CompleteRead(FileObject* f, InFlight* t, int res) {
    if (res == -ECANCELED) {
        FinishTransfer(f, t, ERROR_OPERATION_ABORTED, 0);
        return;
    }
    uint32_t done = res > 0 ? static_cast<uint32_t>(res) : 0;
    int err = res < 0 ? -res : 0;
    if (res > 0 && done < t->length) {
        uint32_t more = 0;
        err = ReadUnplanned(f, static_cast<uint8_t*>(const_cast<void*>(t->buffer)) + done,
                            t->length - done, t->offset + done, &more);
        done += more;
    }
    if (err) ReportReadError(f, t->offset + done, err);
    FinishTransfer(f, t, err && done == 0 ? ErrorFromErrno(err, Op::Read) : ERROR_SUCCESS, done);
}

void CompleteTransfer(FileObject* f, InFlight* t, int res) {
    if (t->read) {
        CompleteRead(f, t, res);
    } else if (t->failCompletion) {
        ReportWriteError(f, t->offset, EIO);
        FinishTransfer(f, t, ERROR_IO_DEVICE, 0);
    } else if (res < 0) {
        if (res != -ECANCELED && res != -EINTR) ReportWriteError(f, t->offset, -res);
        FinishTransfer(f, t, ErrorFromErrno(-res, Op::Write), 0);
    } else {
        FinishTransfer(f, t, ERROR_SUCCESS, static_cast<uint32_t>(res));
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

// Makes the handle's ring on its first transfer, with room for as many
// transfers as the handle may have in flight and the polls beside them.
void ReadyRing(FileObject* f) {
    if (f->ringReady || f->ringUnavailable) return;
    // Completions are collected by polling from the program's one thread,
    // which sleeps in its message loop while a write is under way. The
    // ring signals the wake descriptor as each completion is posted; it
    // is a plain ring, not one with cooperative task running, so that a
    // completion interrupts the sleep instead of waiting for the thread
    // to enter the kernel by itself.
    unsigned entries = 8;
    while (entries < f->depth + 4) entries *= 2;
    const int rc = io_uring_queue_init(entries, &f->ring, 0);
    f->ringReady = rc == 0;
    f->ringUnavailable = !f->ringReady;
    if (rc < 0) ReportRingRefused(-rc);
    if (f->ringReady && WakeFd() >= 0) io_uring_register_eventfd(&f->ring, WakeFd());
}

// Hands a transfer in flight to the ring. On failure it is still on the
// handle, not submitted, for the caller to end. Without a ring the
// transfer is done at once, as if the ring had finished it.
DWORD SubmitTransfer(FileObject* f, uint64_t tag) {
    ReadyRing(f);
    InFlight* t = FindTransfer(f, tag);
    if (f->ringUnavailable) {
        // io_uring is switched off on this machine: the transfer is done
        // here and now, and ends at once.
        uint32_t done = 0;
        if (t->read) {
            const int err =
                ReadUnplanned(f, const_cast<void*>(t->buffer), t->length, t->offset, &done);
            if (err) ReportReadError(f, t->offset + done, err);
            FinishTransfer(f, t, err && done == 0 ? ErrorFromErrno(err, Op::Read) : ERROR_SUCCESS,
                           done);
            return ERROR_SUCCESS;
        }
        DWORD error = t->failCompletion ? ERROR_IO_DEVICE
                                        : WriteAt(f->fd, t->buffer, t->length, t->offset, &done);
        FinishTransfer(f, t, error, done);
        return ERROR_SUCCESS;
    }
    // The device notices are polled on the same ring, armed along with a
    // write, so that watching them costs no call of its own: the next write
    // finds the poll's report among the ring's completions.
    const int notices = !t->read && f->watching && !f->noticeArmed && !f->noticePollFailed
                            ? platform::DeviceNoticeFd()
                            : -1;
    if (notices >= 0) {
        if (io_uring_sqe* poll = io_uring_get_sqe(&f->ring)) {
            io_uring_prep_poll_add(poll, notices, POLLIN);
            io_uring_sqe_set_data64(poll, kNoticeTag);
            f->noticeArmed = true;
        }
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&f->ring);
    if (!sqe) return ERROR_BUSY;
    if (t->read)
        io_uring_prep_read(sqe, f->readFd >= 0 ? f->readFd : f->fd, const_cast<void*>(t->buffer),
                           t->length, t->offset);
    else if (t->failCompletion)
        io_uring_prep_nop(sqe);  // completes with nothing written; reported as an error
    else
        io_uring_prep_write(sqe, f->fd, t->buffer, t->length, t->offset);
    io_uring_sqe_set_data64(sqe, tag);
    int rc = io_uring_submit(&f->ring);
    if (rc < 0) return ErrorFromErrno(-rc, t->read ? Op::Read : Op::Write);
    t->state = WriteState::Submitted;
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

bool AnySubmitted(const FileObject* f) {
    for (const InFlight& t : f->transfers)
        if (t.state == WriteState::Submitted) return true;
    return false;
}

// Hands to the ring the writes that a fault held back and that it now lets go.
void SubmitReleased(FileObject* f) {
    if (!f->faults || !f->faults->PendingReleased()) return;
    for (size_t i = 0; i < f->transfers.size();) {
        if (f->transfers[i].state != WriteState::Held) {
            ++i;
            continue;
        }
        const uint64_t tag = f->transfers[i].tag;
        const size_t before = f->transfers.size();
        DWORD error = SubmitTransfer(f, tag);
        if (error != ERROR_SUCCESS) FinishTransfer(f, FindTransfer(f, tag), error, 0);
        if (f->transfers.size() == before) ++i;
    }
}

// Collects the handle's finished transfers without blocking; with
// `waitTag`, blocks until that transfer, if it is in the ring, has ended.
void Reap(FileObject* f, uint64_t waitTag = 0) {
    SubmitReleased(f);
    if (!f->ringReady) return;
    io_uring_cqe* cqe = nullptr;
    for (;;) {
        int rc = io_uring_peek_cqe(&f->ring, &cqe);
        if (rc != 0 && waitTag != 0) {
            const InFlight* awaited = FindTransfer(f, waitTag);
            if (awaited && awaited->state == WriteState::Submitted) {
                rc = io_uring_wait_cqe(&f->ring, &cqe);
                if (rc == -EINTR) continue;
            }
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
            NoteDeviceNotice();
            continue;
        }
        if (tag == kCancelTag) continue;
        InFlight* t = FindTransfer(f, tag);
        if (t && t->state == WriteState::Submitted) CompleteTransfer(f, t, res);
    }
}

// Waits on the handle's ring, with the mutex let go, until a completion is
// posted, `limit` has passed (-ETIME) or a signal comes (-EINTR); gives what
// the kernel answered. The ring is looked at again with the mutex held.
int EnterRing(std::unique_lock<std::mutex>& lock, FileObject* f, std::chrono::nanoseconds limit) {
    __kernel_timespec ts{};
    ts.tv_sec = limit.count() / 1000000000;
    ts.tv_nsec = limit.count() % 1000000000;
    io_uring_getevents_arg arg{};
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = reinterpret_cast<uintptr_t>(&ts);
    const int ringFd = f->ring.ring_fd;
    ++f->ringWaiters;
    lock.unlock();
    const int rc = io_uring_enter2(ringFd, 0, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                                   reinterpret_cast<sigset_t*>(&arg), sizeof arg);
    lock.lock();
    if (--f->ringWaiters == 0) g_changed.notify_all();
    return rc;
}

// Waits, with the mutex let go, for a completion on the handle's ring, at
// most `limit`; a ring that cannot wait so is looked at again after a
// short sleep instead. Collects what ended.
void WaitOnRingFor(std::unique_lock<std::mutex>& lock, FileObject* f,
                   std::chrono::nanoseconds limit) {
    if (!f->ringReady || !(f->ring.features & IORING_FEAT_EXT_ARG)) {
        g_changed.wait_for(lock, std::chrono::microseconds(200));
        Reap(f);
        return;
    }
    EnterRing(lock, f, limit);
    Reap(f);
}

// Waits, with the mutex let go, until the handle has no transfer in flight.
// The handle must no longer be in the registry, so that nothing else touches it.
void WaitForWrite(std::unique_lock<std::mutex>& lock, FileObject* f) {
    while (InFlightAny(f)) {
        if (AnySubmitted(f)) {
            // Block on the ring without the mutex, then collect with it.
            lock.unlock();
            io_uring_cqe* cqe = nullptr;
            io_uring_wait_cqe(&f->ring, &cqe);
            lock.lock();
            Reap(f);
        } else {
            Reap(f);
            if (InFlightAny(f)) g_changed.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
}

}  // namespace

// Readies the record of a transfer: its event, cleared as the transfer
// begins, and its status pending. Leaves the record as it was when its
// event is not an event handle (ERROR_INVALID_HANDLE), or when the handle is
// overlapped and has as many transfers in flight as it may (ERROR_BUSY).
DWORD BeginRecord(const FileObject* f, OVERLAPPED* ov, std::shared_ptr<EventState>* event) {
    if (ov->hEvent) {
        EventObject* e = FindEvent(ov->hEvent);
        if (!e) return ERROR_INVALID_HANDLE;
        *event = e->state;
    }
    if (f->overlapped && f->transfers.size() >= f->depth) return ERROR_BUSY;
    if (*event) (*event)->signalled = false;  // cleared as the transfer begins
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;
    return ERROR_SUCCESS;
}

void CountReadIssued(uint32_t length) {
    ++g_counts.reads;
    if (length > g_counts.largestRead) g_counts.largestRead = length;
    if (g_writesInFlight > 0) ++g_counts.readsDuringWrites;
}

BOOL StartRead(FileObject* f, void* buffer, uint32_t length, uint64_t offset, OVERLAPPED* ov,
               const std::shared_ptr<EventState>& event, LPDWORD read) {
    InFlight t;
    t.ov = ov;
    t.event = event;
    t.buffer = buffer;
    t.length = length;
    t.offset = offset;
    t.read = true;
    t.tag = f->nextTag++;
    const uint64_t tag = t.tag;
    f->transfers.push_back(std::move(t));
    DWORD error = SubmitTransfer(f, tag);
    if (error != ERROR_SUCCESS) {
        f->transfers.erase(f->transfers.begin() + (FindTransfer(f, tag) - f->transfers.data()));
        ov->Internal = StatusFromError(error);
        ov->InternalHigh = 0;
        return Fail(error, FALSE);
    }
    Reap(f);
    if (FindTransfer(f, tag)) return Fail(ERROR_IO_PENDING, FALSE);
    error = ErrorFromStatus(ov->Internal);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (read) *read = static_cast<DWORD>(ov->InternalHigh);
    return TRUE;
}

namespace {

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
    CountWriteStarted(plan.length);
    if (!plan.failCompletion) {
        errno = 0;
        error = WriteAt(f->fd, buffer, plan.length, offset, &done);
        if (error != ERROR_SUCCESS) ReportWriteError(f, offset + done, errno ? errno : ENOSPC);
    }
    --g_writesInFlight;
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
    InFlight w;
    w.ov = ov;
    w.event = event;
    w.buffer = buffer;
    w.length = plan.length;
    w.offset = offset;
    w.failCompletion = plan.failCompletion;
    w.tag = f->nextTag++;
    const uint64_t tag = w.tag;
    CountWriteStarted(plan.length);
    if (plan.hold) {
        w.state = WriteState::Held;
        f->transfers.push_back(std::move(w));
        return Fail(ERROR_IO_PENDING, FALSE);
    }
    f->transfers.push_back(std::move(w));
    DWORD error = SubmitTransfer(f, tag);
    if (error != ERROR_SUCCESS) {
        --g_writesInFlight;
        f->transfers.erase(f->transfers.begin() + (FindTransfer(f, tag) - f->transfers.data()));
        return FailRecord(ov, error);
    }
    if (plan.end == EndOfWrite::Wait)
        Reap(f, tag);
    else if (plan.end == EndOfWrite::Poll)
        Reap(f);
    if (FindTransfer(f, tag)) return Fail(ERROR_IO_PENDING, FALSE);
    error = ErrorFromStatus(ov->Internal);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (written) *written = static_cast<DWORD>(ov->InternalHigh);
    return TRUE;
}

// Ends the transfers that a fault holds back, as aborted, and asks the ring
// to cancel those it has (`writesToo` false: its reads only): each of them
// then ends either cancelled or, if it was already under way, with its own
// result.
void CancelWrite(FileObject* f, bool writesToo = true) {
    bool submit = false;
    for (size_t i = 0; i < f->transfers.size();) {
        InFlight& t = f->transfers[i];
        if (!writesToo && !t.read) {
            ++i;
        } else if (t.state == WriteState::Held) {
            FinishTransfer(f, &t, ERROR_OPERATION_ABORTED, 0);
        } else {
            if (io_uring_sqe* sqe = io_uring_get_sqe(&f->ring)) {
                io_uring_prep_cancel64(sqe, t.tag, 0);
                io_uring_sqe_set_data64(sqe, kCancelTag);
                submit = true;
            }
            ++i;
        }
    }
    if (submit) io_uring_submit(&f->ring);
}

// The one handle with transfers in flight on a ring that can be waited on;
// nullptr when there is none, or more than one.
FileObject* SingleRingInFlight() {
    FileObject* found = nullptr;
    for (auto& entry : g_objects) {
        if (entry.second->kind != Kind::File) continue;
        auto* f = static_cast<FileObject*>(entry.second);
        if (!f->ringReady || !AnySubmitted(f)) continue;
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
//
// The poll of the device notices armed with the write reports on this
// ring as well, and one that reported outside the wait made the wake
// descriptor readable: either ends the wait as a notice, with the write
// still in flight. A wake descriptor that is readable for no reason of its
// own (another poll that reported outside a wait) is waited past.
bool WaitOnRing(std::unique_lock<std::mutex>& lock, int watchFd, std::chrono::nanoseconds timeout,
                platform::WakeCause* cause) {
    FileObject* f = SingleRingInFlight();
    if (!f) return false;
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    const auto until = std::chrono::steady_clock::now() + timeout;
    const uint64_t endedBefore = f->transfersEnded;
    for (;;) {
        io_uring_cq_eventfd_toggle(&f->ring, false);
        Reap(f);
        bool timedOut = false;
        if (AnySubmitted(f)) {
            if (!ArmRingPolls(f, watchFd)) {
                io_uring_cq_eventfd_toggle(&f->ring, true);
                Reap(f);
                return false;
            }
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                until - std::chrono::steady_clock::now());
            if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
            const int rc = EnterRing(lock, f, left);
            timedOut = rc == -ETIME || rc == -EINTR;
            // A wait the ring refuses would return at once every time: the
            // loop waits on the wake descriptor instead from now on.
            if (rc < 0 && !timedOut) f->ringPollsFailed = true;
        }
        // From here on a write that ends signals the wake descriptor again;
        // one that ended before is collected now.
        io_uring_cq_eventfd_toggle(&f->ring, true);
        Reap(f);
        const bool woken = f->wakeFired;
        const bool watched = f->watchFired;
        f->wakeFired = f->watchFired = false;
        if (woken && !watched) {
            // Drained before the last look at the ring, so that a write
            // that ends after the look makes it readable again.
            DrainWake();
            Reap(f);
        }
        const bool ended = f->transfersEnded != endedBefore;
        if (watched) {
            // The loop turns to the display and then waits on the wake
            // descriptor: it must be readable if the write ended here.
            if (ended && !woken) Wake();
            *cause = platform::WakeCause::Watched;
            return true;
        }
        const bool due = TakeWakeDue();  // an event set, or a write that ended
        if (ended || due) {
            *cause = platform::WakeCause::Kernel;
            return true;
        }
        if (TakeDeviceNotice()) {
            *cause = platform::WakeCause::DeviceNotice;
            return true;
        }
        if (timedOut || f->ringPollsFailed || std::chrono::steady_clock::now() >= until) {
            *cause = platform::WakeCause::Neither;
            return true;
        }
    }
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
using pelmo_kernel::AnySubmitted;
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
using pelmo_kernel::FindTransfer;
using pelmo_kernel::FinishTransfer;
using pelmo_kernel::g_changed;
using pelmo_kernel::g_mutex;
using pelmo_kernel::g_objects;
using pelmo_kernel::InFlight;
using pelmo_kernel::InFlightAny;
using pelmo_kernel::Kind;
using pelmo_kernel::Label;
using pelmo_kernel::Op;
using pelmo_kernel::PartitionRange;
using pelmo_kernel::PlanWrite;
using pelmo_kernel::Reap;
using pelmo_kernel::StartWrite;
using pelmo_kernel::TransferOffset;
using pelmo_kernel::WaitOnRingFor;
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
    // Blocks while this record's transfer is in flight, in short waits so
    // that another thread may close or release in between.
    for (;;) {
        const InFlight* t = nullptr;
        if (bWait && f)
            for (const InFlight& each : f->transfers)
                if (each.ov == lpOverlapped) t = &each;
        if (!t) break;
        if (t->state == WriteState::Submitted) {
            WaitOnRingFor(lock, f, std::chrono::milliseconds(2));
        } else {
            g_changed.wait_for(lock, std::chrono::microseconds(200));
            f = FindFile(hFile);
            if (f) Reap(f);
        }
        f = FindFile(hFile);
    }
    if (lpOverlapped->Internal == STATUS_PENDING) return Fail(ERROR_IO_INCOMPLETE, FALSE);
    DWORD error = ErrorFromStatus(lpOverlapped->Internal);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    return TRUE;
}

platform::TransferCounts platform::ReadTransferCounts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return pelmo_kernel::g_counts;
}

void platform::ResetTransferCounts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    pelmo_kernel::g_counts = platform::TransferCounts();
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
    if (InFlightAny(f)) return Fail(ERROR_BUSY, FALSE);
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
        // The one write of a handle is cancelled if it can be. Several in
        // flight are waited for instead, so that what lands is the copy's
        // bytes in order from its start, with no gap where one was cancelled.
        CancelWrite(f, f->depth == 1);
        // The mutex stays held: nothing else may touch the handle now.
        while (AnySubmitted(f)) {
            io_uring_cqe* cqe = nullptr;
            const int rc = io_uring_wait_cqe(&f->ring, &cqe);
            if (rc < 0 && rc != -EINTR) {
                while (InFlightAny(f))
                    FinishTransfer(f, &f->transfers.front(), ErrorFromErrno(-rc, Op::Write), 0);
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
