/*
 * Snapshots what a drive's descriptor stands for and later holds handles to that snapshot.
 * RecordIdentity builds the snapshot and stores it both in the handle and, through
 * SetDriveIdentity, in the shared drive table. IdentifyAtOpen fetches it for a new handle and
 * turns the differences into `changed` (whole device) or `moved` (single ranges). CheckTransfer
 * consults just those two fields and does not look at the device again. IdentifyAtOpen has to run
 * first on a handle, because it sets the drive number and path that the other two use.
 */
#include "platform/kernel/drive_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"

namespace platform {

namespace {

std::string SysfsOf(dev_t rdev) {
    return platform::FormatText("/sys/dev/block/%u:%u", major(rdev), minor(rdev));
}

std::string Resolve(const std::string& path) {
    // A null buffer makes realpath allocate the result, hence the free. On failure the path is
    // returned as given, so callers still have something to compare and print.
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string s = real;
    free(real);
    return s;
}

// What the descriptor stands for now. False when it cannot be told.
bool Describe(int fd, DriveIdentity* id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    id->block = S_ISBLK(st.st_mode);
    if (!id->block) {
        id->device = st.st_dev;
        id->inode = st.st_ino;
        id->size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    // st_dev would name the file system that holds the device node; st_rdev is the disk itself.
    id->device = st.st_rdev;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) id->size = bytes;
    // The sequence number changes whenever another medium is put in the
    // device, for a loop device at every attach.
    uint64_t seq = 0;
#ifdef BLKGETDISKSEQ
    if (ioctl(fd, BLKGETDISKSEQ, &seq) != 0) seq = 0;
#endif
    // Zero stands for unknown: text without a leading number also parses to 0, and WhyChanged then
    // leaves the sequence out of its comparison.
    if (seq == 0)
        seq = strtoull(ReadSysText(SysfsOf(st.st_rdev) + "/diskseq").c_str(), nullptr, 10);
    id->diskseq = seq;
    loop_info64 info{};
    // The status call fails on a loop device with no file attached, so `loop` stays false; that is
    // how WhyChanged notices a detach.
    if (major(st.st_rdev) == LOOP_MAJOR && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        id->loop = true;
        id->loopDevice = info.lo_device;
        id->loopInode = info.lo_inode;
        id->loopOffset = info.lo_offset;
    }
    return true;
}

// Why `now` is not the disk `listed` was; empty when it is.
std::string WhyChanged(const DriveIdentity& listed, const DriveIdentity& now,
                       const std::string& resolved) {
    if (listed.block != now.block)
        return now.block ? "the path now leads to a block device, not an image file"
                         : "the path now leads to an image file, not a block device";
    if (!now.block && (listed.device != now.device || listed.inode != now.inode)) {
        if (resolved != listed.resolved)
            return "the path now leads to " + resolved + ", not " + listed.resolved;
        return "the file was replaced since discovery";
    }
    if (now.block && listed.device != now.device)
        return platform::FormatText("the path now leads to device %u:%u (%s), not %u:%u",
                                    major(now.device), minor(now.device), resolved.c_str(),
                                    major(listed.device), minor(listed.device));
    // Tested before the mapping comparison below, which would also fire on a detached loop device
    // but report a different disk instead.
    if (now.block && listed.loop && !now.loop)
        return "the loop device was detached since discovery";
    if (now.block) {
        // Compared only if both numbers are known: 7 then 9 is another medium, 7 then 0 proves
        // nothing.
        const bool otherMedium = listed.diskseq && now.diskseq && listed.diskseq != now.diskseq;
        const bool otherFile =
            listed.loop != now.loop || (now.loop && (listed.loopDevice != now.loopDevice ||
                                                     listed.loopInode != now.loopInode ||
                                                     listed.loopOffset != now.loopOffset));
        if (otherMedium || otherFile) {
            std::string why = "a different disk was attached to the device since discovery";
            if (otherMedium)
                why += platform::FormatText(" (disk sequence %" PRIu64 ", was %" PRIu64 ")",
                                            now.diskseq, listed.diskseq);
            const std::string backing =
                now.loop ? ReadSysText(SysfsOf(now.device) + "/loop/backing_file") : "";
            if (!backing.empty()) why += ", now backed by " + backing;
            return why;
        }
    }
    // Catches an image file that was truncated or extended in place, since its device and inode
    // stay the same.
    if (listed.size != now.size)
        return platform::FormatText("its size changed since discovery: was %" PRIu64
                                    " bytes, now %" PRIu64 " bytes",
                                    listed.size, now.size);
    return "";
}

// The partition table as it is now, read through a descriptor of its own
// that is readable and free of direct-I/O alignment rules.
bool ReadTableNow(int fd, uint32_t sectorSize, DiskLayout* layout) {
    char proc[64];
    // Opening through /proc creates a new open file description on the same file, even if the
    // drive's path now leads elsewhere. A dup would share the flags and file position of `fd`.
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    int own = open(proc, O_RDONLY | O_CLOEXEC);
    if (own < 0) return false;
    const bool ok = ReadDiskLayout(own, sectorSize, layout);
    close(own);
    return ok;
}

// Every listed partition whose range is no longer the one it was listed with.
void FindMoved(const DriveIdentity& listed, int fd, HandleIdentity* handle) {
    if (listed.partitions.empty()) return;
    DiskLayout layout;
    const bool readable = ReadTableNow(fd, listed.sectorSize, &layout);
    for (const ListedPartition& p : listed.partitions) {
        const PARTITION_INFORMATION* now = nullptr;
        for (const PARTITION_INFORMATION& e : layout.partitions) {
            if (e.PartitionNumber != p.number) continue;
            now = &e;
            break;
        }
        std::string why;
        // An unreadable table confirms nothing, so every listed partition's range ends up refused.
        if (!readable) {
            why = platform::FormatText(
                "partition %u cannot be checked: the partition table cannot be read (was disk "
                "bytes %" PRIu64 "+%" PRIu64 ")",
                p.number, p.start, p.length);
        } else if (!now) {
            why = platform::FormatText(
                "partition %u is gone from the partition table since discovery: was disk "
                "bytes %" PRIu64 "+%" PRIu64,
                p.number, p.start, p.length);
        } else if (static_cast<uint64_t>(now->StartingOffset.QuadPart) != p.start ||
                   static_cast<uint64_t>(now->PartitionLength.QuadPart) != p.length) {
            why = platform::FormatText("partition %u moved since discovery: was disk bytes %" PRIu64
                                       "+%" PRIu64 ", now %" PRIu64 "+%" PRIu64,
                                       p.number, p.start, p.length,
                                       static_cast<uint64_t>(now->StartingOffset.QuadPart),
                                       static_cast<uint64_t>(now->PartitionLength.QuadPart));
        }
        // The listed range is kept, not the new one: start 1048576 and length 8388608 give
        // [1048576, 9437184). The sum cannot overflow, because RecordIdentity takes both values
        // from non-negative signed 64-bit numbers.
        if (!why.empty()) handle->moved.push_back({p.start, p.start + p.length, why});
    }
}

void Refuse(HandleIdentity* handle, const std::string& why, bool write) {
    // One line per handle, until RecordIdentity resets `reported`; later refusals still fail the
    // transfer, silently.
    if (handle->reported) return;
    handle->reported = true;
    const char* verb = write ? "write" : "read";
    if (!handle->changed.empty())
        ReportReason("Drive%u (%s) is not the disk that was listed: %s; refusing to %s",
                     handle->drive, handle->path.c_str(), why.c_str(), verb);
    else
        ReportReason("Drive%u (%s) %s; refusing to %s", handle->drive, handle->path.c_str(),
                     why.c_str(), verb);
}

}  // namespace

void IdentifyAtOpen(unsigned drive, const std::string& path, int fd, HandleIdentity* handle) {
    handle->drive = drive;
    handle->path = path;
    std::shared_ptr<const DriveIdentity> listed = GetDriveIdentity(drive);
    if (!listed) return;  // never listed: nothing to hold it to
    // Shared ownership keeps this record alive for the handle after another layout request
    // replaces it in the table.
    handle->listed = listed;
    DriveIdentity now;
    if (!Describe(fd, &now)) {
        handle->changed = "what the path leads to cannot be told";
        return;
    }
    handle->changed = WhyChanged(*listed, now, Resolve(path));
    if (handle->changed.empty()) FindMoved(*listed, fd, handle);
}

void RecordIdentity(HandleIdentity* handle, int fd, uint32_t sectorSize, const DiskLayout& layout) {
    auto id = std::make_shared<DriveIdentity>();
    // On failure nothing is touched: an earlier record and the handle's verdicts stay in force.
    if (!Describe(fd, id.get())) return;
    id->resolved = Resolve(handle->path);
    id->sectorSize = sectorSize;
    for (const PARTITION_INFORMATION& e : layout.partitions) {
        if (e.StartingOffset.QuadPart < 0 || e.PartitionLength.QuadPart <= 0) continue;
        ListedPartition p;
        p.number = e.PartitionNumber;
        p.start = static_cast<uint64_t>(e.StartingOffset.QuadPart);
        p.length = static_cast<uint64_t>(e.PartitionLength.QuadPart);
        id->partitions.push_back(p);
    }
    handle->listed = id;
    SetDriveIdentity(handle->drive, handle->path, std::move(id));
    // The handle has answered for the drive as it is now.
    handle->changed.clear();
    handle->moved.clear();
    handle->reported = false;
}

DWORD CheckTransfer(HandleIdentity* handle, const OVERLAPPED* ov, int64_t position, DWORD length,
                    bool write) {
    // Comes before the length test, so on a changed disk even a zero-length transfer is refused.
    if (!handle->changed.empty()) {
        Refuse(handle, handle->changed, write);
        return ERROR_MEDIA_CHANGED;
    }
    if (handle->moved.empty() || length == 0) return ERROR_SUCCESS;
    // The record wins over `position`. The cast must precede the shift, as a 32-bit value cannot
    // be shifted by 32: OffsetHigh 1 with Offset 512 gives 4294967808.
    const uint64_t offset = ov ? (ov->Offset | static_cast<uint64_t>(ov->OffsetHigh) << 32)
                               : static_cast<uint64_t>(position);
    // A sum that wraps is clamped to the top, or the range would look as if it ended before it
    // began.
    const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
    for (const HandleIdentity::Moved& m : handle->moved) {
        // Both ranges are half-open. With [1048576, 9437184) listed, 512 bytes at 1048064 end
        // exactly at the start and pass; 512 bytes at 9436672 overlap and are refused.
        if (end <= m.start || offset >= m.end) continue;
        Refuse(handle, m.why, write);
        return ERROR_MEDIA_CHANGED;
    }
    return ERROR_SUCCESS;
}

}  // namespace platform
