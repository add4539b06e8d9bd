// What a write passes before anything is written: it stays inside the
// device and, for an image file, inside the size the file still has, and the
// partition it begins ends inside the disk; the
// partitions it lands in are opened exclusively (a block device) or
// write-locked (an image file, and a loop device's backing file), and so is
// every other device that reaches the same bytes. What is claimed is held
// for the life of the handle; what the system is using refuses the write,
// and so does another program that has those bytes open for writing or
// locked, a device set up over them after the first write, or, on a block
// device whose disk the kernel sent a notice about, a partition table that
// no longer holds them where it did.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/device_map.h"
#include "platform/kernel/device_notices.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/layout.h"
#include "platform/kernel/other_writers.h"
#include "platform/kernel/report.h"

namespace pelmo_kernel {

namespace {

std::string NodeText(const platform::BlockNode& n) {
    return n.via.empty() ? n.name : n.name + " (" + n.via + ")";
}

// What keeps a device from being opened exclusively, as far as the system
// tells: its mounts, swap and holders, or its whole disk's; else another
// program's exclusive open.
std::string WhyBusy(const std::string& name, dev_t devno, const std::string& disk = "",
                    dev_t diskDevno = 0) {
    std::string uses = platform::DescribeUses(platform::UsesOf(name, devno));
    if (uses.empty() && !disk.empty()) {
        const std::string diskUses = platform::DescribeUses(platform::UsesOf(disk, diskDevno));
        if (!diskUses.empty()) uses = "on " + disk + ", which is " + diskUses;
    }
    return uses.empty() ? "open exclusively by another program" : uses;
}

}  // namespace

DWORD RefuseWrite(const FileObject* f, uint64_t offset, const std::string& why) {
    if (f->completing)
        platform::ReportReason("not counting the copy onto %s as complete: %s", Label(f).c_str(),
                               why.c_str());
    else
        platform::ReportReason("refusing to write %s at byte %llu: %s", Label(f).c_str(),
                               static_cast<unsigned long long>(offset), why.c_str());
    return ERROR_ACCESS_DENIED;
}

namespace {

// Opens a device node exclusively, which fails while it is mounted, is active
// swap or is held by another driver; kept open, it keeps anything from
// mounting the device while it is being written. -1 when refused, or when
// the node is not the device sysfs describes.
int OpenExclusive(const std::string& name, dev_t devno) {
    if (name.empty()) return -1;
    const std::string node = "/dev/" + name;
    int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != devno) {
        close(fd);
        return -1;
    }
    return fd;
}

// The partitions of the disk from sysfs. A device that is itself a
// partition, or a disk without partitions, is covered by one range: the
// device itself.
void LoadPartitions(FileObject* f) {
    f->partitionsLoaded = true;
    if (!f->isPartition && !f->diskName.empty()) {
        for (const platform::BlockNode& n : platform::PartitionsOf(f->diskName)) {
            PartitionRange p;
            p.start = n.start;
            p.end = n.end;
            p.name = n.name;
            p.devno = n.devno;
            f->partitions.push_back(p);
        }
        if (!f->partitions.empty()) return;
    }
    PartitionRange self;
    self.start = 0;
    self.end = UINT64_MAX;
    self.name = f->sysName;
    platform::ParseSysDevno(platform::ReadSysText("/sys/class/block/" + f->sysName + "/dev"),
                            &self.devno);
    f->partitions.push_back(self);
}

DWORD ClaimPartition(FileObject* f, PartitionRange* p, uint64_t offset) {
    if (p->claimFd >= 0) return ERROR_SUCCESS;
    p->claimFd = OpenExclusive(p->name, p->devno);
    if (p->claimFd >= 0) return ERROR_SUCCESS;
    if (p->name.empty()) return RefuseWrite(f, offset, "the partition has no device node");
    dev_t diskDevno = 0;
    platform::ParseSysDevno(platform::ReadSysText("/sys/class/block/" + f->diskName + "/dev"),
                            &diskDevno);
    const bool onDisk = !f->isPartition && p->name != f->diskName;
    return RefuseWrite(
        f, offset,
        p->name + " is " + WhyBusy(p->name, p->devno, onDisk ? f->diskName : "", diskDevno));
}

// A write lock on [offset, offset + length) of a file, owned by the open
// file `fd`: a second writer of the same bytes, in this process or another,
// is refused.
DWORD LockFileRange(int fd, uint64_t offset, uint64_t length) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

DWORD LockImageRange(FileObject* f, uint64_t offset, uint64_t length) {
    if (LockFileRange(f->fd, offset, length) == ERROR_SUCCESS) return ERROR_SUCCESS;
    return RefuseWrite(f, offset, "another program is writing the same bytes of the image");
}

// Locks the image file's bytes under [start, end) of a loop device, or of a
// partition of one, however many loop devices lie in between.
DWORD LockBackingRange(FileObject* f, uint64_t start, uint64_t end) {
    const platform::Medium& file = f->place.medium;
    if (!f->placed || !file.file) return ERROR_SUCCESS;
    if (f->backingFd < 0 && !file.path.empty()) {
        int fd = open(file.path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.dev &&
            st.st_ino == file.ino)
            f->backingFd = fd;
        else if (fd >= 0)
            close(fd);  // the path names another file by now
    }
    if (f->backingFd < 0) return ERROR_SUCCESS;
    if (end > f->size) end = f->size;
    if (end <= start) return ERROR_SUCCESS;
    if (LockFileRange(f->backingFd, f->place.start + start, end - start) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    return RefuseWrite(f, start, "another program is writing the same bytes of " + file.path);
}

// The devices other than the handle's own disk and its partitions that reach
// its bytes: loop devices over the same image file or over the same disk,
// however they are set up, and their partitions; for a loop device over a
// disk, that disk and its partitions too.
// `only`, when given, names the whole devices to look at.
std::vector<platform::BlockNode> FindAliases(const FileObject* f,
                                             const std::vector<std::string>* only = nullptr) {
    if (!f->block) {
        platform::Medium image;
        image.dev = f->fileDev;
        image.ino = f->fileIno;
        return platform::NodesOver(image, 0, 0, UINT64_MAX, "", only);
    }
    if (f->placed)
        return platform::NodesOver(f->place.medium, f->place.start, 0, f->size, f->diskName, only);
    return {};
}

// Holds every alias that overlaps [offset, end): each is opened exclusively
// and kept so; a loop device with partitions of its own, which cannot be, is
// refused when the system uses it as a whole.
DWORD ClaimAliases(FileObject* f, uint64_t offset, uint64_t end) {
    if (!f->aliasesLoaded) {
        for (const platform::BlockNode& n : FindAliases(f)) f->aliases.push_back(AliasClaim{n});
        f->aliasesLoaded = true;
    }
    for (AliasClaim& a : f->aliases) {
        if (a.node.end <= offset || a.node.start >= end || a.held) continue;
        if (a.node.checkOnly) {
            const std::vector<platform::DeviceUse> uses =
                platform::UsesOf(a.node.name, a.node.devno);
            if (!uses.empty())
                return RefuseWrite(f, offset,
                                   NodeText(a.node) + " is " + platform::DescribeUses(uses));
        } else {
            a.claimFd = OpenExclusive(a.node.name, a.node.devno);
            if (a.claimFd < 0)
                return RefuseWrite(
                    f, offset,
                    NodeText(a.node) + " is " +
                        WhyBusy(a.node.name, a.node.devno, a.node.disk, a.node.diskDevno));
        }
        a.held = true;
    }
    return ERROR_SUCCESS;
}

// The partitions of a disk image, from its own table; extended containers
// are left out, so that two writers of different logical partitions do not
// shut each other out.
void LoadImagePartitions(FileObject* f) {
    f->partitionsLoaded = true;
    platform::DiskLayout layout;
    if (ReadLayout(f, f->sectorSize, &layout) != ERROR_SUCCESS) return;
    for (const PARTITION_INFORMATION& entry : layout.partitions) {
        const BYTE type = entry.PartitionType;
        if (type == 0x05 || type == 0x0F || type == 0x85) continue;
        if (entry.StartingOffset.QuadPart < 0 || entry.PartitionLength.QuadPart <= 0) continue;
        PartitionRange p;
        p.start = static_cast<uint64_t>(entry.StartingOffset.QuadPart);
        p.end = p.start + static_cast<uint64_t>(entry.PartitionLength.QuadPart);
        if (p.end < p.start) continue;
        f->partitions.push_back(p);
    }
}

// Drops every page of an image file from the page cache before the first
// direct write into one of its partitions. While the file has any page
// cached, even far from the bytes written, the kernel cannot end a direct
// write where the device's completion arrives: it hands the end to a kernel
// worker, which drops the written range from the cache, and that costs a
// wake-up and a switch on every write. The pages come from the program's
// own buffered reads of the file: discovery's and the open's reads of the
// partition table, the probes of the partitions' file systems, the table
// read just before this first write, or an earlier dump that read the file
// as its source. Nothing caches them again while the partition is written;
// dirty pages are left to be written back.
void DropImagePages(const FileObject* f) {
    if (f->unbuffered) posix_fadvise(f->fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Refuses a write that would land in a partition the system is using, and
// holds what it writes for the life of the handle.
DWORD ClaimRange(FileObject* f, uint64_t offset, uint64_t length) {
    if (length == 0) return ERROR_SUCCESS;
    uint64_t end = offset + length;
    DWORD error = ClaimAliases(f, offset, end);
    if (error != ERROR_SUCCESS) return error;
    if (!f->block) {
        // A disk image: a write lock, owned by this open file, keeps a second
        // writer of the same partition out. The partition a write falls in is
        // locked whole at its first write, so a dump takes one lock, not one
        // per write; a write outside every partition locks just its range.
        if (!f->partitionsLoaded) LoadImagePartitions(f);
        for (PartitionRange& p : f->partitions) {
            if (offset < p.start || end > p.end) continue;
            if (p.locked) return ERROR_SUCCESS;
            error = LockImageRange(f, p.start, p.end - p.start);
            p.locked = error == ERROR_SUCCESS;
            if (p.locked) DropImagePages(f);
            return error;
        }
        return LockImageRange(f, offset, length);
    }
    if (!f->partitionsLoaded) LoadPartitions(f);
    for (PartitionRange& p : f->partitions) {
        if (p.end <= offset || p.start >= end) continue;
        error = ClaimPartition(f, &p, offset);
        if (error == ERROR_SUCCESS && !p.locked) {
            // A loop device's partition is locked in its backing file too,
            // against a writer that reaches the file directly.
            error = LockBackingRange(f, p.start, p.end);
            p.locked = error == ERROR_SUCCESS;
        }
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

// The span of the partitions that [offset, end) falls in: the bytes a dump
// there is going to write, looked after as one.
void PartitionSpan(const FileObject* f, uint64_t* offset, uint64_t* end) {
    uint64_t from = *offset, to = *end;
    for (const PartitionRange& p : f->partitions) {
        if (p.end <= *offset || p.start >= *end) continue;
        if (p.start < from) from = p.start;
        if (p.end > to) to = p.end;
    }
    *offset = from;
    *end = to < f->size ? to : f->size;
}

// How often a handle without a poll of the device notices on its ring looks
// for new devices, well inside the 50 ms within which a dump must end once
// a device over its bytes appears.
constexpr auto kLookEvery = std::chrono::milliseconds(5);

// From the first write on: what the device notices (or /proc/partitions)
// say now, so that what comes after the scan for aliases is told.
void StartWatching(FileObject* f) {
    f->watching = true;
    if (platform::DeviceNoticeFd() >= 0)
        f->noticeCount = platform::ReadDeviceNotices();
    else
        f->partitionDigest = platform::PartitionTableDigest();
    f->lastLook = std::chrono::steady_clock::now();
}

// Whether a block device appeared or changed since the handle last looked.
// While a poll of the notices is armed on the ring this costs nothing: the
// ring reports it. Without one, a look every few milliseconds. `*named`
// tells the whole devices the notices named, so that only those are looked
// at; false when any may have changed.
bool DevicesChanged(FileObject* f, std::vector<std::string>* disks, bool* named) {
    if (f->noticeArmed) return false;
    if (!f->noticeFired) {
        const auto now = std::chrono::steady_clock::now();
        if (now - f->lastLook < kLookEvery) return false;
        f->lastLook = now;
    }
    f->noticeFired = false;
    if (platform::DeviceNoticeFd() >= 0) {
        const uint64_t count = platform::ReadDeviceNotices();
        if (count == f->noticeCount) return false;
        std::vector<std::string> names;
        *named = platform::NoticedDevicesSince(f->noticeCount, &names);
        f->noticeCount = count;
        // A partition is looked at with its whole device.
        for (const std::string& name : names) {
            platform::SysBlock sys;
            const std::string disk =
                platform::ReadSysBlock("/sys/class/block/" + name, &sys) ? sys.disk : name;
            if (std::find(disks->begin(), disks->end(), disk) == disks->end())
                disks->push_back(disk);
        }
        return true;
    }
    *named = false;
    const uint64_t digest = platform::PartitionTableDigest();
    const bool changed = digest != f->partitionDigest;
    f->partitionDigest = digest;
    return changed;
}

}  // namespace

// A device over the dump's bytes that was not there at its first write was
// set up since, by someone who means to use those bytes (`mount -o
// loop,offset=...`): the dump ends before anything more is written.
DWORD RefuseNewAliases(FileObject* f, uint64_t offset, const std::vector<std::string>* only) {
    const uint64_t start = std::min(f->guardStart, f->writtenStart);
    const uint64_t end = std::max(f->guardEnd, f->writtenEnd);
    if (!f->aliasesLoaded || end <= start) return ERROR_SUCCESS;
    for (const platform::BlockNode& n : FindAliases(f, only)) {
        if (n.end <= start || n.start >= end) continue;
        const bool known =
            std::any_of(f->aliases.begin(), f->aliases.end(), [&](const AliasClaim& a) {
                return a.node.devno == n.devno && a.node.start == n.start && a.node.end == n.end;
            });
        if (!known)
            return RefuseWrite(f, offset, NodeText(n) + " was set up over the bytes being written");
    }
    return ERROR_SUCCESS;
}

DWORD CheckOtherWriters(FileObject* f, uint64_t start, uint64_t end) {
    platform::WatchedBytes watched;
    if (!f->block) {
        watched.files.push_back({f->fileDev, f->fileIno, f->path});
    } else {
        struct stat st;
        if (fstat(f->fd, &st) == 0) watched.devices.push_back({st.st_rdev, f->sysName});
        dev_t disk = 0;
        if (f->diskName != f->sysName &&
            platform::ParseSysDevno(
                platform::ReadSysText("/sys/class/block/" + f->diskName + "/dev"), &disk))
            watched.devices.push_back({disk, f->diskName});
        for (const PartitionRange& p : f->partitions)
            if (p.end > start && p.start < end && p.devno != 0 && p.name != f->sysName)
                watched.devices.push_back({p.devno, p.name});
        const platform::Medium& medium = f->place.medium;
        if (f->placed && medium.file)
            watched.files.push_back({medium.dev, medium.ino, medium.path});
    }
    for (const AliasClaim& a : f->aliases)
        if (a.node.end > start && a.node.start < end)
            watched.devices.push_back({a.node.devno, a.node.name});
    const std::vector<platform::OtherWriter> writers = platform::FindOtherWriters(watched);
    if (writers.empty()) return ERROR_SUCCESS;
    return RefuseWrite(f, start, platform::DescribeOtherWriters(writers));
}

// Looks for aliases again over the bytes written so far: one set up while
// the handle wrote refuses the write, and those it had are looked at again.
DWORD RecheckAliases(FileObject* f) {
    if (f->writtenEnd <= f->writtenStart || !f->aliasesLoaded) return ERROR_SUCCESS;
    DWORD error = RefuseNewAliases(f, f->writtenStart, nullptr);
    if (error != ERROR_SUCCESS) return error;
    std::vector<AliasClaim> fresh;
    for (const platform::BlockNode& n : FindAliases(f)) {
        AliasClaim c{n};
        for (AliasClaim& old : f->aliases) {
            if (old.claimFd < 0 || old.node.devno != n.devno || old.node.start != n.start ||
                old.node.end != n.end)
                continue;
            c.claimFd = old.claimFd;  // still held; a check-only alias is looked at again
            c.held = true;
            old.claimFd = -1;
        }
        fresh.push_back(c);
    }
    for (AliasClaim& old : f->aliases)
        if (old.claimFd >= 0) close(old.claimFd);  // the device went away
    f->aliases = std::move(fresh);
    return ClaimAliases(f, f->writtenStart, f->writtenEnd);
}

// An image file that shrank since it was opened keeps its new size: a write
// past its end now would grow it again, with zeros between. Each write is
// checked before it is issued; one cut short while it was under way is
// caught by the next write's check, or by the check before the flush that
// completes a dump, so a regrown image never counts as a complete copy.
DWORD CheckImageSize(FileObject* f, uint64_t offset, uint64_t end) {
    if (f->block) return ERROR_SUCCESS;
    struct stat st;
    if (fstat(f->fd, &st) != 0) return ERROR_SUCCESS;
    const uint64_t now = static_cast<uint64_t>(st.st_size);
    if (now >= end) return ERROR_SUCCESS;
    platform::ReportReason(
        "refusing to write %s at byte %llu: the image file shrank to %llu bytes since it was "
        "opened (%llu bytes); writing would grow it again",
        Label(f).c_str(), static_cast<unsigned long long>(offset),
        static_cast<unsigned long long>(now), static_cast<unsigned long long>(f->size));
    if (now < f->size) f->size = now;
    return ERROR_DISK_FULL;
}

// A partition of the table that runs past the end of the disk (an image
// cut short since its table was written, a table made for a larger disk)
// would be written up to the disk's end, and the dump would fail there with
// its partition half overwritten: the first write into it is refused
// instead, before anything lands. Read from the table itself, since the
// kernel cuts a block device's partition nodes at the disk's end.
namespace {
DWORD CheckPartitionFits(FileObject* f, uint64_t offset) {
    platform::DiskLayout layout;
    if (ReadLayout(f, f->sectorSize, &layout) != ERROR_SUCCESS) return ERROR_SUCCESS;
    for (const PARTITION_INFORMATION& entry : layout.partitions) {
        const BYTE type = entry.PartitionType;
        if (type == 0x05 || type == 0x0F || type == 0x85) continue;
        if (entry.StartingOffset.QuadPart < 0 || entry.PartitionLength.QuadPart <= 0) continue;
        const auto start = static_cast<uint64_t>(entry.StartingOffset.QuadPart);
        const uint64_t length = static_cast<uint64_t>(entry.PartitionLength.QuadPart);
        if (offset < start || offset - start >= length) continue;
        if (length <= f->size && start <= f->size - length) return ERROR_SUCCESS;
        platform::ReportReason(
            "refusing to write %s at byte %llu: its partition %u runs from byte %llu to byte "
            "%llu, past the end of the disk (%llu bytes)",
            Label(f).c_str(), static_cast<unsigned long long>(offset),
            static_cast<unsigned>(entry.PartitionNumber), static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(start + length),
            static_cast<unsigned long long>(f->size));
        return ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}
}  // namespace

// The checks every write passes before anything is written.
DWORD CheckWrite(FileObject* f, uint64_t offset, const void* buffer, uint32_t length) {
    if (!f->canWrite) return ERROR_ACCESS_DENIED;
    if (length == 0) return ERROR_SUCCESS;
    if (offset > f->size || length > f->size - offset) {
        platform::ReportReason(
            "refusing to write %s at byte %llu: past the end of the disk (%llu bytes)",
            Label(f).c_str(), static_cast<unsigned long long>(offset),
            static_cast<unsigned long long>(f->size));
        return ERROR_DISK_FULL;
    }
    if (f->unbuffered) {
        uint32_t s = f->sectorSize;
        if (reinterpret_cast<uintptr_t>(buffer) % s || length % s || offset % s)
            return ERROR_INVALID_PARAMETER;
    }
    DWORD error = CheckImageSize(f, offset, offset + length);
    if (error != ERROR_SUCCESS) return error;
    if (!f->watching) StartWatching(f);
    if (!f->writersChecked) {
        // Before the claim, which drops an image's cached pages: the table
        // read here leaves none behind.
        error = CheckPartitionFits(f, offset);
        if (error != ERROR_SUCCESS) return error;
    }
    error = ClaimRange(f, offset, length);
    if (error != ERROR_SUCCESS) return error;
    if (!f->writersChecked) {
        // Once a handle: before its first write, over the whole partition
        // that write begins; the flush that completes the dump looks again.
        uint64_t start = offset, end = offset + length;
        PartitionSpan(f, &start, &end);
        f->guardStart = start;
        f->guardEnd = end;
        error = CheckOtherWriters(f, start, end);
        if (error != ERROR_SUCCESS) return error;
        f->writersChecked = true;
    } else {
        std::vector<std::string> disks;
        bool named = false;
        if (DevicesChanged(f, &disks, &named)) {
            error = RefuseNewAliases(f, offset, named ? &disks : nullptr);
            if (error != ERROR_SUCCESS) return error;
            // A notice about the handle's own disk may be of its partition
            // table, rewritten or read again: the dump ends here if its
            // partition is no longer where it was.
            if (f->block &&
                (!named || std::find(disks.begin(), disks.end(), f->diskName) != disks.end())) {
                error = CheckTableUnchanged(f, offset, offset + length);
                if (error != ERROR_SUCCESS) return error;
            }
        }
    }
    if (offset < f->writtenStart) f->writtenStart = offset;
    if (offset + length > f->writtenEnd) f->writtenEnd = offset + length;
    return ERROR_SUCCESS;
}

}  // namespace pelmo_kernel
