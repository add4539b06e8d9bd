// What a dump's bytes must still be, once its last write is on the medium,
// for the dump to count as complete: the image still as large as it was,
// its path still naming the file written, the partition still where the
// drive's table put it when the drive was listed, no device set up over it
// and no other program writing it. The table is looked at again mid-dump
// too, on a block device, whenever the kernel tells of a change to its
// disk.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_identity.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/layout.h"
#include "platform/kernel/report.h"

namespace pelmo_kernel {

namespace {

// "bytes 1048576 to 22020095", the last byte included.
std::string Bytes(uint64_t start, uint64_t end) {
    return platform::FormatText("bytes %" PRIu64 " to %" PRIu64, start, end - 1);
}

void Join(std::string* text, const std::string& more) {
    if (!text->empty()) *text += "; ";
    *text += more;
}

// A partition of a table or of the kernel's, in bytes [start, end).
struct Extent {
    std::string name;  // "partition 1", or the kernel's "loop3p1"
    DWORD number = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};

bool Overlaps(const Extent& e, uint64_t start, uint64_t end) {
    return e.start < end && start < e.end;
}

// The smallest of `table` that holds [start, end) whole: the partition a
// dump there writes (an extended container or a partition around a nested
// table holds it too, and is larger). Null when none does.
const Extent* Holder(const std::vector<Extent>& table, uint64_t start, uint64_t end) {
    const Extent* best = nullptr;
    for (const Extent& e : table)
        if (e.start <= start && end <= e.end &&
            (!best || e.end - e.start < best->end - best->start))
            best = &e;
    return best;
}

// What differs between `before` and `now` for a dump that writes [start,
// end): its partition (matched by `same`) gone, moved or shorter, or a
// partition that `before` did not have lying over it. Empty when nothing.
template <typename Same>
std::string Differences(const std::vector<Extent>& before, const std::vector<Extent>& now,
                        uint64_t start, uint64_t end, Same same) {
    std::string changes;
    const Extent* own = Holder(before, start, end);
    uint64_t from = start, to = end;
    if (own) {
        from = own->start;
        to = own->end;
        const Extent* found = nullptr;
        for (const Extent& e : now)
            if (same(e, *own)) found = &e;
        if (!found)
            Join(&changes, own->name + " is gone (it was " + Bytes(own->start, own->end) + ")");
        else if (found->start != own->start)
            Join(&changes, own->name + " moved: it was " + Bytes(own->start, own->end) + ", now " +
                               Bytes(found->start, found->end));
        else if (found->end < own->end)
            Join(&changes, own->name + " shrank: it was " + Bytes(own->start, own->end) + ", now " +
                               Bytes(found->start, found->end));
    }
    for (const Extent& e : now) {
        if (!Overlaps(e, from, to) || (own && same(e, *own))) continue;
        bool known = false;
        for (const Extent& b : before)
            if (same(e, b) && e.start == b.start && e.end == b.end) known = true;
        if (known) continue;
        Join(&changes, e.name + " (" + Bytes(e.start, e.end) + ") now lies over " +
                           (own ? "what was " + own->name : "the bytes written") + " (" +
                           Bytes(from, to) + ")");
    }
    return changes;
}

std::vector<Extent> FromListing(const std::vector<platform::ListedPartition>& listed) {
    std::vector<Extent> table;
    for (const platform::ListedPartition& p : listed)
        if (p.length > 0 && p.start <= UINT64_MAX - p.length)
            table.push_back({platform::FormatText("partition %u", p.number), p.number, p.start,
                             p.start + p.length});
    return table;
}

std::vector<Extent> FromLayout(const platform::DiskLayout& layout) {
    std::vector<Extent> table;
    for (const PARTITION_INFORMATION& e : layout.partitions) {
        if (e.StartingOffset.QuadPart < 0 || e.PartitionLength.QuadPart <= 0) continue;
        const auto start = static_cast<uint64_t>(e.StartingOffset.QuadPart);
        const auto length = static_cast<uint64_t>(e.PartitionLength.QuadPart);
        if (start > UINT64_MAX - length) continue;
        table.push_back({platform::FormatText("partition %u", e.PartitionNumber), e.PartitionNumber,
                         start, start + length});
    }
    return table;
}

// The partition table as the medium holds it now, read past every page
// cache: through the handle's direct reads, opened for the purpose if the
// handle had none. An image file on a file system without direct I/O is
// read through its one page cache, which every way of writing the file
// keeps current.
bool ReadTableFromMedium(FileObject* f, uint32_t sectorSize, platform::DiskLayout* layout) {
    if (f->readFd < 0 && f->readRefusal == 0) OpenDirectReads(f);
    const bool throughCache = f->readFd < 0 && !f->block && f->canRead;
    const platform::MediumReader read = [f, throughCache](uint64_t offset, uint32_t length,
                                                          uint8_t* out) {
        if (throughCache)
            return pread(f->fd, out, length, static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(length);
        uint32_t done = 0;
        return ReadUnplanned(f, out, length, offset, &done) == 0 && done == length;
    };
    return platform::ReadDiskLayoutFromMedium(read, f->size, sectorSize, layout);
}

// The medium's table against the one the drive was listed with.
std::string MediumChanges(FileObject* f, uint64_t start, uint64_t end) {
    const std::shared_ptr<const platform::DriveIdentity> listed = f->identity.listed;
    if (!listed) return "";  // never listed: nothing to hold it to
    // libblkid reads a block device's table in the device's own sectors.
    const uint32_t sectorSize = f->block ? f->sectorSize : listed->sectorSize;
    platform::DiskLayout layout;
    if (!ReadTableFromMedium(f, sectorSize, &layout))
        return "its partition table cannot be read back from the medium";
    const std::string changes =
        Differences(FromListing(listed->partitions), FromLayout(layout), start, end,
                    [](const Extent& a, const Extent& b) { return a.number == b.number; });
    return changes.empty() ? "" : "the partition table on the medium changed: " + changes;
}

// The kernel's partitions of a block device's disk against those it had at
// the handle's first write.
std::string KernelChanges(const FileObject* f, uint64_t start, uint64_t end) {
    if (!f->block || f->isPartition || !f->partitionsLoaded) return "";
    std::vector<Extent> before;
    for (const PartitionRange& p : f->partitions)
        if (p.name != f->diskName) before.push_back({p.name, 0, p.start, p.end});
    std::vector<Extent> now;
    for (const platform::BlockNode& n : platform::PartitionsOf(f->diskName))
        now.push_back({n.name, 0, n.start, n.end});
    const std::string changes = Differences(
        before, now, start, end, [](const Extent& a, const Extent& b) { return a.name == b.name; });
    return changes.empty() ? ""
                           : "the kernel's partitions of " + f->diskName + " changed: " + changes;
}

}  // namespace

DWORD CheckTableUnchanged(FileObject* f, uint64_t offset, uint64_t end) {
    const uint64_t start = std::min(f->writtenStart, offset);
    end = std::max(f->writtenEnd, end);
    if (end <= start) return ERROR_SUCCESS;
    std::string why = MediumChanges(f, start, end);
    if (why.empty()) why = KernelChanges(f, start, end);
    if (why.empty()) return ERROR_SUCCESS;
    RefuseWrite(f, offset, why);
    return ERROR_MEDIA_CHANGED;
}

DWORD CheckPathUnchanged(FileObject* f) {
    struct stat held, named;
    if (fstat(f->fd, &held) != 0) return ERROR_SUCCESS;
    std::string why;
    if (stat(f->path.c_str(), &named) != 0) {
        const int err = errno;
        why = err == ENOENT
                  ? f->path + " is gone: what was written there was deleted or moved away"
                  : "what " + f->path + " names cannot be told (" + platform::ErrnoText(err) + ")";
    } else if (f->block && (!S_ISBLK(named.st_mode) || named.st_rdev != held.st_rdev)) {
        why =
            S_ISBLK(named.st_mode)
                ? platform::FormatText("%s now names device %u:%u, not %u:%u, the device written",
                                       f->path.c_str(), major(named.st_rdev), minor(named.st_rdev),
                                       major(held.st_rdev), minor(held.st_rdev))
                : f->path + " is no longer a block device";
    } else if (!f->block && (named.st_dev != held.st_dev || named.st_ino != held.st_ino)) {
        why = platform::FormatText("%s now names another file (inode %" PRIu64
                                   "), not the file written (inode %" PRIu64 "%s)",
                                   f->path.c_str(), static_cast<uint64_t>(named.st_ino),
                                   static_cast<uint64_t>(held.st_ino),
                                   held.st_nlink == 0 ? ", which no path names now" : "");
    }
    if (why.empty()) return ERROR_SUCCESS;
    RefuseWrite(f, f->writtenStart, why);
    return ERROR_FILE_NOT_FOUND;
}

DWORD CheckCompletion(FileObject* f) {
    if (f->writtenEnd <= f->writtenStart) return ERROR_SUCCESS;
    f->completing = true;
    DWORD error = CheckImageSize(f, f->writtenStart, f->size);
    if (error == ERROR_SUCCESS) error = CheckPathUnchanged(f);
    if (error == ERROR_SUCCESS) error = CheckTableUnchanged(f, f->writtenStart, f->writtenEnd);
    if (error == ERROR_SUCCESS) error = RecheckAliases(f);
    if (error == ERROR_SUCCESS) error = CheckOtherWriters(f, f->writtenStart, f->writtenEnd);
    f->completing = false;
    return error;
}

}  // namespace pelmo_kernel
