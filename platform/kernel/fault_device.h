// A fault-injecting device: a real disk or disk-image file whose reads and
// writes can be made to fail, come up short, or complete in a chosen way.
// Put one into the drive table (DriveEntry::faults) to make faults that a
// real disk cannot be made to produce on demand. Everything that is not a
// planned fault passes through to the real device underneath.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

enum class FaultKind {
    FailRead,        // ReadFile fails (ERROR_READ_FAULT), nothing read
    ShortRead,       // ReadFile succeeds with `count` bytes instead of the full request
    FailWrite,       // WriteFile fails at once (ERROR_WRITE_FAULT), nothing written
    ShortWrite,      // the write completes with `count` bytes written
    FailCompletion,  // the write is issued, writes nothing and completes with ERROR_IO_DEVICE
    CompleteAtOnce,  // the write finishes before WriteFile returns (returns TRUE)
    LeavePending,    // in flight, nothing written, until ReleasePending(); CancelIo aborts it
    FailFlush,       // FlushFileBuffers fails (ERROR_WRITE_FAULT); the offset is not used
};

// How a device's writes finish when no fault says otherwise.
enum class CompletionMode {
    DeviceDecides,  // as the device finishes them
    Pending,        // they stay pending until polled
    AtOnce,         // they finish before WriteFile returns
};

struct Fault {
    FaultKind kind;
    int64_t offset;  // the transfer whose device range contains this byte offset
    uint32_t count;  // for ShortRead / ShortWrite: bytes actually transferred
    bool once;       // true: the fault fires for the first matching transfer only
};

class FaultPlan {
  public:
    void Add(const Fault& fault);
    // Every write finishes at once (true) or stays pending until polled
    // (false) unless a fault says otherwise; default: the device decides.
    void ForceCompletion(bool atOnce);
    // Lets writes held by LeavePending finish.
    void ReleasePending();
    // The geometry reports this logical sector size instead of the device's
    // own: 0, or sizes no loop device can be given (above 4096). Transfers
    // keep the device's real alignment rules.
    void ReportSectorSize(uint32_t bytes);

    // Used by the kernel layer.
    bool Match(FaultKind kind, int64_t offset, uint32_t length, Fault* out);
    CompletionMode ForcedCompletion() const;
    bool PendingReleased() const;
    bool ReportedSectorSize(uint32_t* bytes) const;  // false: the device's own

    // Counters the tests read: every ReadFile and WriteFile call on the drive.
    int Reads() const;
    int Writes() const;
    void CountRead();
    void CountWrite();

  private:
    mutable std::mutex m_mutex;
    std::vector<Fault> m_faults;
    std::vector<bool> m_fired;
    CompletionMode m_forced = CompletionMode::DeviceDecides;
    bool m_released = false;
    bool m_sectorReported = false;
    uint32_t m_sectorSize = 0;
    int m_reads = 0;
    int m_writes = 0;
};

}  // namespace platform
