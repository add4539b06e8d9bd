// Helpers for the dump-job tests: disk records with chosen geometry and
// layout, the two write-completion events as the pump makes them, a loop
// that drives an opened job exactly as the pump does, and byte-level views
// of images for checking what a copy left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_record.h"
#include "dump/dump_job.h"

namespace dump_test {

struct PartSpec {
    int64_t start;
    int64_t length;
    DWORD number = 1;
    BYTE type = 0x83;
};

// "\\.\PhysicalDriveN".
std::string DriveName(unsigned drive);

// A record for drive N with the sector size and partitions given.
std::unique_ptr<CDiskRecord> MakeDisk(unsigned drive, DWORD sectorSize,
                                      const std::vector<PartSpec>& parts);

// The record of drive N as the kernel layer reports it (geometry and
// layout requests), or null when the drive does not answer.
std::unique_ptr<CDiskRecord> DiscoverDisk(unsigned drive);

// The two write-completion events, created as the pump creates them before
// it opens a job: the overlapped-write event manual-reset, the
// synchronous-write event auto-reset.
class WriteEvents {
  public:
    static constexpr const char* kOverlapName = "PelmooverlapWriteComplete";
    static constexpr const char* kSyncName = "PelmosyncWriteComplete";
    WriteEvents();
    ~WriteEvents();
    WriteEvents(const WriteEvents&) = delete;
    WriteEvents& operator=(const WriteEvents&) = delete;
    HANDLE Overlap() const { return m_hOverlap; }
    HANDLE Sync() const { return m_hSync; }

  private:
    HANDLE m_hOverlap;
    HANDLE m_hSync;
};

struct PumpRun {
    DumpStatus status = DumpContinue;  // the reason the job finished
    int syncWrites = 0;                // writes continued through the sync-write event
    int overlapWrites = 0;             // writes continued through the overlapped-write event
    bool figuresInRange = true;        // every figure stayed in its range, percent never fell
};

// Drives an opened job as the pump does: one Step, then for every finished
// write (polled with time-out 0, the sync-write event before the
// overlapped-write event) the three figures, CompleteWrite for an
// overlapped write, and the next Step; until a result other than
// DumpContinue or DumpPending. `stop`, when given, is asked after every
// accepted write and ends the run early (status DumpContinue) when true.
PumpRun RunPump(CDumpJob& job, const WriteEvents& events,
                const std::function<bool(const CDumpJob&)>& stop = {});

// A contiguous run of bytes at an offset.
struct Extent {
    uint64_t offset;
    uint64_t length;
    bool operator==(const Extent& o) const { return offset == o.offset && length == o.length; }
};

// The allocated (data) extents of a file, from SEEK_DATA/SEEK_HOLE.
std::vector<Extent> DataExtents(const std::string& path);

// The byte index of the first difference, or -1 when equal.
int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Memory aligned to `alignment`, for planning windows at chosen offsets.
class AlignedArea {
  public:
    AlignedArea(size_t bytes, size_t alignment);
    ~AlignedArea();
    AlignedArea(const AlignedArea&) = delete;
    AlignedArea& operator=(const AlignedArea&) = delete;
    BYTE* Data() const { return m_p; }

  private:
    BYTE* m_p;
};

}  // namespace dump_test
