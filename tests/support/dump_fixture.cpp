/*
 * Makes disk records, drives dump jobs and inspects the images they leave. MakeDisk and
 * DiscoverDisk both hand the CDiskRecord constructor a geometry and a layout buffer with its byte
 * length; one fills them from its arguments, the other from two requests to an opened drive.
 * RunPump takes an opened job and waits on the handles of a WriteEvents object, which has to
 * outlive the run. The remaining helpers list a file's data extents, compare two buffers and hold
 * aligned memory.
 */
#include "tests/support/dump_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dump_test {

std::string DriveName(unsigned drive) {
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%u", drive);
    return path;
}

std::unique_ptr<CDiskRecord> MakeDisk(unsigned drive, DWORD sectorSize,
                                      const std::vector<PartSpec>& parts) {
    DISK_GEOMETRY geometry;
    std::memset(&geometry, 0, sizeof geometry);
    geometry.MediaType = FixedMedia;
    geometry.BytesPerSector = sectorSize;

    // The layout is a header followed by 32-byte entries, so two partitions take 8 + 64 = 72
    // bytes, held in nine uint64_t elements. That element type gives the 64-bit offsets their
    // alignment, and the zero fill covers the fields not set below.
    const DWORD bytes =
        offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) + 32 * static_cast<DWORD>(parts.size());
    std::vector<uint64_t> storage((bytes + 7) / 8, 0);
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(storage.data());
    layout->PartitionCount = static_cast<DWORD>(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        PARTITION_INFORMATION& p = layout->PartitionEntry[i];
        p.StartingOffset.QuadPart = parts[i].start;
        p.PartitionLength.QuadPart = parts[i].length;
        p.PartitionNumber = parts[i].number;
        p.PartitionType = parts[i].type;
        p.RecognizedPartition = 1;
    }
    const std::string path = DriveName(drive);
    // Skipping 12 characters drops the device prefix and "Physical", which leaves "Drive0" for
    // drive 0.
    return std::make_unique<CDiskRecord>(path.c_str(), path.c_str() + 12, &geometry, layout, bytes);
}

std::unique_ptr<CDiskRecord> DiscoverDisk(unsigned drive) {
    const std::string path = DriveName(drive);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    DISK_GEOMETRY geometry;
    std::memset(&geometry, 0, sizeof geometry);
    // Aligned because the bytes are later read as a layout with 64-bit fields; 2048 bytes hold the
    // header and up to 63 entries.
    alignas(8) BYTE layout[2048];
    std::memset(layout, 0, sizeof layout);
    DWORD geometryBytes = 0;
    DWORD layoutBytes = 0;
    const bool ok = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                    sizeof geometry, &geometryBytes, nullptr) &&
                    DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout,
                                    sizeof layout, &layoutBytes, nullptr);
    // Closed before the result is looked at, so a failed request does not leak the handle.
    CloseHandle(h);
    if (!ok) return nullptr;
    return std::make_unique<CDiskRecord>(path.c_str(), path.c_str() + 12, &geometry,
                                         reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(layout),
                                         layoutBytes);
}

// Both events start unsignalled. A failed creation leaves a null handle, which the reset here and
// the destructor skip.
WriteEvents::WriteEvents()
    : m_hOverlap(CreateEventA(nullptr, TRUE, FALSE, kOverlapName)),
      m_hSync(CreateEventA(nullptr, FALSE, FALSE, kSyncName)) {
    // Creating an existing name yields the existing event, in whatever
    // state an earlier user left it.
    if (m_hOverlap) ResetEvent(m_hOverlap);
    if (m_hSync) ResetEvent(m_hSync);
}

WriteEvents::~WriteEvents() {
    if (m_hOverlap) CloseHandle(m_hOverlap);
    if (m_hSync) CloseHandle(m_hSync);
}

PumpRun RunPump(CDumpJob& job, const WriteEvents& events,
                const std::function<bool(const CDumpJob&)>& stop) {
    PumpRun run;
    int lastPercent = 0;
    DumpStatus r = job.Step();
    // When both events are set, the wait reports the lowest index, so this order puts the
    // synchronous write first.
    const HANDLE slots[2] = {events.Sync(), events.Overlap()};
    while (r == DumpContinue || r == DumpPending) {
        // A time-out matches neither slot and polls again at once. A successful wait resets the
        // auto-reset sync event but leaves the manual-reset overlap event signalled.
        const DWORD w = WaitForMultipleObjects(2, slots, FALSE, 0);
        if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1) continue;
        const int p = job.GetPercent();
        const int o = job.GetOverallPercent(p);
        const int f = job.GetFinePercent();
        // The range may run downwards: a start of 80 and an end of 20 give lo 20 and hi 80.
        const int lo =
            job.GetRangeStart() < job.GetRangeEnd() ? job.GetRangeStart() : job.GetRangeEnd();
        const int hi =
            job.GetRangeStart() < job.GetRangeEnd() ? job.GetRangeEnd() : job.GetRangeStart();
        // An unchanged percentage passes, only a fall counts. One bad figure marks the whole run,
        // since the flag is not set back.
        if (p < lastPercent || p > 100 || f < 0 || f > 99 || o < lo || o > hi) {
            run.figuresInRange = false;
        }
        lastPercent = p;
        // A write has finished, so an earlier DumpPending no longer applies; without this a
        // synchronous write would not reach the next Step.
        r = DumpContinue;
        if (w == WAIT_OBJECT_0 + 1) {
            ++run.overlapWrites;
            r = job.CompleteWrite();
        } else {
            ++run.syncWrites;
        }
        // Asked before the next Step, so an early end leaves no further write started by this
        // loop.
        if (r == DumpContinue && stop && stop(job)) {
            run.status = DumpContinue;
            return run;
        }
        if (r == DumpContinue) r = job.Step();
    }
    run.status = r;
    return run;
}

std::vector<Extent> DataExtents(const std::string& path) {
    std::vector<Extent> extents;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return extents;
    const off_t end = lseek(fd, 0, SEEK_END);
    off_t pos = 0;
    while (pos < end) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        // SEEK_DATA fails when only a hole is left after pos, which is how a file with a sparse
        // tail ends the list.
        if (data < 0) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        extents.push_back({static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data)});
        // Going on from the hole makes each pass move forward. Data, hole and data of 4096 bytes
        // each give {0, 4096} and {8192, 4096}.
        pos = hole;
    }
    close(fd);
    return extents;
}

int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    }
    // When one buffer is the start of the other, they differ where the shorter ends: lengths 3 and
    // 5 give 3.
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

// aligned_alloc wants a size that is a multiple of the alignment, so 5000 bytes at 4096 become
// 8192.
AlignedArea::AlignedArea(size_t bytes, size_t alignment)
    : m_p(static_cast<BYTE*>(
          std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment))) {}

AlignedArea::~AlignedArea() {
    std::free(m_p);
}

}  // namespace dump_test
