// The end of the process, as the kernel layer sees it: the names of the
// signals that end it, and what it does for a process that ends without
// closing its handles (a signal while a modal loop runs, or the display
// going away), so that no write is lost or lands afterwards.
#pragma once

#include <csignal>
#include <string>

namespace platform {

// The name of a signal that ends the program, as its reason lines give it:
// "SIGTERM".
inline std::string EndSignalName(int nSignal) {
    switch (nSignal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(nSignal);
    }
}

// For every open device handle that has written: ends the write in flight
// (asks the ring to cancel it and waits until it has ended, its result
// recorded in its OVERLAPPED as GetOverlappedResult would report it), then
// writes what was written to the medium (fdatasync) and drops the cached
// pages of the partitions it wrote. The handles stay open; the process is
// expected to end right after. Call it on the program's own thread, outside
// every other kernel call (a signal-source callback or an X I/O error
// handler on the user-interface thread qualifies); it does not wait longer
// than about a second for another thread to leave a kernel call.
void FlushWritesForExit();

}  // namespace platform
