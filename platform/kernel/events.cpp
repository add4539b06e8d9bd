// Process-local events and the waits for them, and the wake descriptor
// that lets the message loop sleep while nothing is signalled
// (wake.h): every event set and every overlapped write that ends
// makes it readable.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/wake.h"

namespace pelmo_kernel {

namespace {

// The names of named events, each with the state its handles share.
std::map<std::string, std::shared_ptr<EventState>> g_names PELMO_KERNEL_REGISTRY;

// What the zero-time-out polls since BeginIdleWatch found.
bool g_idlePolledEmpty = false;
bool g_idleFoundSome = false;

// Since the loop last took them (a wait that reported them, a drain, or
// the start of an idle call, whose polls look at every event): an event
// set or a write ended, and a poll of the device notices that reported.
bool g_wakeDue = false;
bool g_noticeDue = false;

}  // namespace

// The eventfd that tells a sleeping message loop that an event was set or
// a write ended (see wake.h). Made on first use, kept for the life
// of the process.
int WakeFd() {
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void Wake() {
    g_wakeDue = true;
    const uint64_t one = 1;
    if (WakeFd() >= 0 && write(WakeFd(), &one, sizeof one) < 0) {
        // EAGAIN: the counter is full, so it is readable already.
    }
}

void DrainWake() {
    uint64_t count = 0;
    if (WakeFd() >= 0 && read(WakeFd(), &count, sizeof count) < 0) {
        // EAGAIN: nothing was counted.
    }
}

void NoteWriteEnded() {
    g_wakeDue = true;  // the ring makes the descriptor readable itself
}

void NoteDeviceNotice() {
    g_noticeDue = true;
}

bool TakeWakeDue() {
    const bool due = g_wakeDue;
    g_wakeDue = false;
    return due;
}

bool TakeDeviceNotice() {
    const bool due = g_noticeDue;
    g_noticeDue = false;
    return due;
}

void Signal(const std::shared_ptr<EventState>& ev) {
    if (!ev) return;
    ev->signalled = true;
    g_changed.notify_all();
    Wake();
}

void CloseEventObject(EventObject* e) {
    std::shared_ptr<EventState> state = std::move(e->state);
    Retire(e);
    if (--state->handles == 0 && !state->name.empty()) {
        auto it = g_names.find(state->name);
        if (it != g_names.end() && it->second == state) g_names.erase(it);
    }
}

}  // namespace pelmo_kernel

using pelmo_kernel::EventObject;
using pelmo_kernel::EventState;
using pelmo_kernel::Fail;
using pelmo_kernel::FindEvent;
using pelmo_kernel::g_changed;
using pelmo_kernel::g_idleFoundSome;
using pelmo_kernel::g_idlePolledEmpty;
using pelmo_kernel::g_mutex;
using pelmo_kernel::g_names;
using pelmo_kernel::ReapAll;
using pelmo_kernel::Register;
using pelmo_kernel::Signal;
using pelmo_kernel::WakeFd;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* e = new EventObject;
    DWORD error = ERROR_SUCCESS;
    if (lpName && *lpName) {
        auto it = g_names.find(lpName);
        if (it != g_names.end()) {
            e->state = it->second;  // the existing event keeps its own flags
            error = ERROR_ALREADY_EXISTS;
        }
    }
    if (!e->state) {
        e->state = std::make_shared<EventState>();
        e->state->manual = bManualReset;
        e->state->signalled = bInitialState;
        if (lpName && *lpName) {
            e->state->name = lpName;
            g_names[lpName] = e->state;
        }
    }
    ++e->state->handles;
    SetLastError(error);
    return Register(e);
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!lpName || !*lpName) return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    auto it = g_names.find(lpName);
    if (it == g_names.end()) return Fail(ERROR_FILE_NOT_FOUND, static_cast<HANDLE>(nullptr));
    auto* e = new EventObject;
    e->state = it->second;
    ++e->state->handles;
    return Register(e);
}

BOOL SetEvent(HANDLE hEvent) {
    std::lock_guard<std::mutex> lock(g_mutex);
    EventObject* e = FindEvent(hEvent);
    if (!e) return Fail(ERROR_INVALID_HANDLE, FALSE);
    Signal(e->state);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    std::lock_guard<std::mutex> lock(g_mutex);
    EventObject* e = FindEvent(hEvent);
    if (!e) return Fail(ERROR_INVALID_HANDLE, FALSE);
    e->state->signalled = false;
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    if (bWaitAll) return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    // A poll (time-out 0) needs no clock: it is the pump's every idle call.
    const auto deadline = dwMilliseconds == 0 ? std::chrono::steady_clock::time_point()
                                              : std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        ReapAll();
        for (DWORD i = 0; i < nCount; ++i) {
            EventObject* e = FindEvent(lpHandles[i]);
            if (!e) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        }
        for (DWORD i = 0; i < nCount; ++i) {
            EventState& s = *FindEvent(lpHandles[i])->state;
            if (!s.signalled) continue;
            if (!s.manual) s.signalled = false;  // reporting consumes an auto-reset event
            g_idleFoundSome = true;
            return WAIT_OBJECT_0 + i;
        }
        if (dwMilliseconds == 0) {
            g_idlePolledEmpty = true;
            return WAIT_TIMEOUT;
        }
        auto now = std::chrono::steady_clock::now();
        if (dwMilliseconds != INFINITE && now >= deadline) return WAIT_TIMEOUT;
        // Writes end without telling anyone, so look at the rings again soon.
        auto slice = now + std::chrono::milliseconds(1);
        g_changed.wait_until(lock,
                             dwMilliseconds == INFINITE || slice < deadline ? slice : deadline);
    }
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

namespace platform {

int KernelWakeFd() {
    return WakeFd();
}

bool DrainKernelWake() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Drained before the rings are looked at, so that a completion posted
    // after the look makes it readable again.
    pelmo_kernel::DrainWake();
    pelmo_kernel::ReapAll();
    return pelmo_kernel::TakeWakeDue();
}

WakeCause WaitForWake(int watchFd, std::chrono::nanoseconds timeout) {
    using std::chrono::steady_clock;
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    const steady_clock::time_point until = steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - steady_clock::now());
        if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            WakeCause cause = WakeCause::Neither;
            if (pelmo_kernel::WaitOnRing(lock, watchFd, left, &cause)) return cause;
        }
        // No single write in flight to wait for: wait on the wake
        // descriptor, which every set event and every ended write make
        // readable, and so does any other completion on a ring.
        const timespec limit{static_cast<time_t>(left.count() / 1000000000),
                             static_cast<long>(left.count() % 1000000000)};
        pollfd fds[2] = {{WakeFd(), POLLIN, 0}, {watchFd, POLLIN, 0}};
        if (ppoll(fds, 2, &limit, nullptr) <= 0) return WakeCause::Neither;
        if (fds[1].revents != 0) return WakeCause::Watched;
        if (!(fds[0].revents & POLLIN)) return WakeCause::Neither;
        // Drained before the rings are looked at, so that a completion
        // posted after the look makes it readable again.
        std::lock_guard<std::mutex> lock(g_mutex);
        pelmo_kernel::DrainWake();
        pelmo_kernel::ReapAll();
        if (pelmo_kernel::TakeWakeDue()) return WakeCause::Kernel;
        if (pelmo_kernel::TakeDeviceNotice()) return WakeCause::DeviceNotice;
        // Another completion (a poll that reported outside a wait, a
        // cancelled write's own): nothing for the loop; wait on.
    }
}

void BeginIdleWatch() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_idlePolledEmpty = g_idleFoundSome = false;
    pelmo_kernel::TakeWakeDue();  // the idle call's polls look at every event
}

bool IdleFoundNothing() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_idlePolledEmpty && !g_idleFoundSome;
}

}  // namespace platform
