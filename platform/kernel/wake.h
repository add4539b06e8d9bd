// How the message loop sleeps while a batch of dumps runs without missing
// anything the dump pump could act on.
//
// The pump polls the kernel's events with a zero time-out and never waits.
// The loop beneath it may: after an idle call whose polls all found nothing
// signalled, it waits until a window message arrives or the descriptor
// below becomes readable, which happens whenever an event is set or an
// overlapped write ends, and then makes the next idle call at once.
#pragma once

#include <chrono>

namespace platform {

// A descriptor (an eventfd) that becomes readable when any event is set or
// any overlapped write ends. Other completions on a write's ring (a poll of
// the kernel's device notices, say) make it readable too, so a readable
// descriptor means "look", not that something happened. Never closed while
// the process runs.
int KernelWakeFd();

// Reads what the descriptor has counted, so that it waits for the next one,
// collects the writes that ended, and takes the events set and writes
// ended so far as seen. Whether there were any: false when only other
// completions (a device notice) made the descriptor readable, and there is
// nothing for the loop to do.
bool DrainKernelWake();

// What ended a WaitForWake. Nothing else ends it: a completion that is
// none of these (a poll that reported outside a wait) is waited past.
enum class WakeCause {
    Kernel,        // an event was set or a write ended since they were last seen
    DeviceNotice,  // the kernel told of a block device set up or changed,
                   // anywhere on the machine, while a write watched for
                   // them; nothing ended and no event was set. The write
                   // in flight looks at the devices before the next write
                   // lands (it is already noted), so the loop waits again.
    Watched,       // the watched descriptor became readable
    Neither,       // the time ran out, or a signal came
};

// Waits up to `timeout` until an event is set, an overlapped write ends,
// `watchFd` becomes readable or a device notice comes, whichever is first.
// Events set and writes ended since the last drain, the last idle call's
// start (BeginIdleWatch) or the last wait that reported Kernel count as
// well, so the wait returns at once for them. After Kernel the wake
// descriptor need not be drained. After Watched, DeviceNotice or Neither
// the descriptor is readable if an event was set or a write ended
// meanwhile, so a loop that goes on to wait on it instead misses nothing.
WakeCause WaitForWake(int watchFd, std::chrono::nanoseconds timeout);

// Idle-call bookkeeping: BeginIdleWatch before an idle call; afterwards
// IdleFoundNothing is true when the call polled events with a zero
// time-out and every such poll found nothing signalled. A call that polled
// nothing, or found something, may have more to do at once.
void BeginIdleWatch();
bool IdleFoundNothing();

}  // namespace platform
