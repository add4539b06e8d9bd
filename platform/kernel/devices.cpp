// Devices: opening a drive of the drive table as a handle (a block device
// or a disk-image file, with its size, sector size and the names the system
// knows it by), and the device-control requests for its geometry, its
// partition layout, its table's own structures and its partitions' types.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_identity.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/fault_device.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/layout.h"
#include "platform/kernel/report.h"

namespace pelmo_kernel {

namespace {

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Finds the sysfs names of a block device: its own and its whole disk's.
void IdentifyBlockDevice(FileObject* f, dev_t rdev) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
    char* real = realpath(link, nullptr);
    if (!real) return;
    std::string dir = real;
    free(real);
    f->sysName = BaseName(dir);
    struct stat st;
    f->isPartition = stat((dir + "/partition").c_str(), &st) == 0;
    f->diskName = f->isPartition ? BaseName(dir.substr(0, dir.rfind('/'))) : f->sysName;
}

// Learns where a block device's bytes finally lie: on the disk itself, or,
// for a loop device (or a partition of one), in the image file beneath it
// or on the disk beneath it, however many loop devices lie in between. Its
// writes are then locked in that file like those of the image itself, and
// other devices over the same bytes respected.
void IdentifyPlacement(FileObject* f) {
    if (!f->block) return;
    f->placed = platform::PlaceDevice(f->sysName, &f->place);
}

// The drive that "\\.\PhysicalDriveN" names: its number, and the path and
// fault plan that the drive table gives it. False when the table has no path
// for it.
bool FindDrive(const char* name, unsigned* number, std::string* path,
               std::shared_ptr<platform::FaultPlan>* faults) {
    if (!platform::ParseDriveName(name, number)) return false;
    if (const platform::DriveEntry* entry = platform::LookupDrive(*number)) {
        *path = entry->path;
        *faults = entry->faults;
    }
    return !path->empty();
}

// Opens a drive's path for the access asked, for direct I/O when the
// handle is unbuffered and the filesystem allows it. Only a block device or
// a regular file is a disk; a FIFO or a character device is not even opened
// to find out, since the open could wait for a writer or act on the device.
// -1, with errno set and the reason in words in *why, when it cannot be
// opened.
int OpenDrivePath(const std::string& path, bool canRead, bool canWrite, bool unbuffered,
                  struct stat* st, std::string* why) {
    const int flags = canWrite ? (canRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    int fd = platform::OpenDiskPath(path, flags | (unbuffered ? O_DIRECT : 0), why, st);
    if (fd < 0 && unbuffered && errno == EINVAL) {
        // A filesystem without direct I/O holds the image: go through the
        // page cache, keeping the alignment rules of unbuffered writes.
        fd = platform::OpenDiskPath(path, flags, why, st);
    }
    return fd;
}

// A block device's size and logical sector size, and the names the system
// knows it and its whole disk by.
void MeasureBlockDevice(FileObject* f, dev_t rdev) {
    uint64_t bytes = 0;
    int sector = 0;
    if (ioctl(f->fd, BLKGETSIZE64, &bytes) == 0) f->size = bytes;
    if (ioctl(f->fd, BLKSSZGET, &sector) == 0 && sector > 0)
        f->sectorSize = static_cast<uint32_t>(sector);
    IdentifyBlockDevice(f, rdev);
    IdentifyPlacement(f);
}

// An image file's size, and its sectors: the ones its partition table counts in.
void MeasureImage(FileObject* f, off_t size) {
    f->size = static_cast<uint64_t>(size);
    const platform::ImageSectorSize sector = platform::DetectImageSectorSize(f->fd);
    f->sectorSize = sector.bytes;
    f->sectorSizeGuessed = sector.undecided != nullptr;
    if (sector.undecided)
        platform::ReportNote(
            "%s: could not tell whether its partition table counts 512- or 4096-byte "
            "sectors (%s); reading it as 512",
            f->path.c_str(), sector.undecided);
}

// The sector size that the geometry reports and the layout is read in: the
// device's own, unless its fault plan reports another.
uint32_t ReportedSectorSize(const FileObject* f) {
    uint32_t reported = f->sectorSize;
    if (f->faults) f->faults->ReportedSectorSize(&reported);
    return reported;
}

// IOCTL_DISK_GET_DRIVE_GEOMETRY: 255 heads of 63 sectors, as many cylinders
// as the size holds whole.
BOOL AnswerGeometry(const FileObject* f, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (!out || outSize < sizeof(DISK_GEOMETRY)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    DISK_GEOMETRY g;
    memset(&g, 0, sizeof g);
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = ReportedSectorSize(f);
    g.Cylinders.QuadPart = static_cast<LONGLONG>(f->size / (255ull * 63ull * f->sectorSize));
    if (f->block)
        g.MediaType = platform::ReadSysText("/sys/class/block/" + f->diskName + "/removable") == "1"
                          ? RemovableMedia
                          : FixedMedia;
    else
        g.MediaType = Unknown;
    memcpy(out, &g, sizeof g);
    if (returned) *returned = sizeof g;
    return TRUE;
}

// IOCTL_DISK_GET_DRIVE_LAYOUT, read in the reported sector size; the layout
// answered is what later transfers are checked against.
BOOL AnswerLayout(FileObject* f, LPVOID out, DWORD outSize, LPDWORD returned) {
    platform::DiskLayout layout;
    const uint32_t reported = ReportedSectorSize(f);
    const DWORD error = ReadLayout(f, reported, &layout);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    const size_t header = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry);
    const size_t needed = header + layout.partitions.size() * sizeof(PARTITION_INFORMATION);
    if (!out || outSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    auto* bytes = static_cast<BYTE*>(out);
    DWORD count = static_cast<DWORD>(layout.partitions.size());
    memcpy(bytes, &count, sizeof count);
    memcpy(bytes + 4, &layout.signature, sizeof layout.signature);
    if (!layout.partitions.empty())
        memcpy(bytes + header, layout.partitions.data(),
               layout.partitions.size() * sizeof(PARTITION_INFORMATION));
    platform::RecordIdentity(&f->identity, f->fd, reported, layout);
    if (returned) *returned = static_cast<DWORD>(needed);
    return TRUE;
}

// IOCTL_PELMO_GET_TABLE_EXTENTS, read in the device's own sector size.
BOOL AnswerTableExtents(const FileObject* f, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (!out || outSize < sizeof(PELMO_TABLE_EXTENTS))
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    platform::DiskLayout layout;
    const DWORD error = ReadLayout(f, f->sectorSize, &layout);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    PELMO_TABLE_EXTENTS extents;
    platform::GetTableExtents(layout, &extents);
    memcpy(out, &extents, sizeof extents);
    if (returned) *returned = sizeof extents;
    return TRUE;
}

// IOCTL_PELMO_GET_PARTITION_TYPES, read in the sector size the layout
// request reads in, so that the entries are the layout's own, one for one.
BOOL AnswerPartitionTypes(const FileObject* f, LPVOID out, DWORD outSize, LPDWORD returned) {
    platform::DiskLayout layout;
    const DWORD error = ReadLayout(f, ReportedSectorSize(f), &layout);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    const size_t needed = platform::PartitionTypesBytes(layout);
    if (!out || outSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    platform::GetPartitionTypes(layout, out);
    if (returned) *returned = static_cast<DWORD>(needed);
    return TRUE;
}

// IOCTL_PELMO_GET_SECTOR_SIZE: the reported sector size, and whether it is
// a guess.
BOOL AnswerSectorSize(const FileObject* f, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (!out || outSize < sizeof(PELMO_SECTOR_SIZE)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    PELMO_SECTOR_SIZE answer;
    answer.BytesPerSector = ReportedSectorSize(f);
    answer.How = f->sectorSizeGuessed ? PELMO_SECTOR_SIZE_GUESSED : PELMO_SECTOR_SIZE_KNOWN;
    memcpy(out, &answer, sizeof answer);
    if (returned) *returned = sizeof answer;
    return TRUE;
}

}  // namespace

// Reads the device's partition table. libblkid reads through a descriptor
// that must be readable and free of direct-I/O alignment rules, so the same
// device is opened again when the handle's own descriptor is not.
DWORD ReadLayout(const FileObject* f, uint32_t sectorSize, platform::DiskLayout* layout) {
    int fd = f->fd;
    int own = -1;
    if (!f->canRead || f->unbuffered) {
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
        own = fd = open(proc, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return ErrorFromErrno(errno, Op::Read);
    }
    const bool ok = platform::ReadDiskLayout(fd, sectorSize, layout);
    if (own >= 0) close(own);
    return ok ? ERROR_SUCCESS : ERROR_READ_FAULT;
}

}  // namespace pelmo_kernel

using pelmo_kernel::AnswerGeometry;
using pelmo_kernel::AnswerLayout;
using pelmo_kernel::AnswerPartitionTypes;
using pelmo_kernel::AnswerSectorSize;
using pelmo_kernel::AnswerTableExtents;
using pelmo_kernel::ErrorFromErrno;
using pelmo_kernel::Fail;
using pelmo_kernel::FileObject;
using pelmo_kernel::FindDrive;
using pelmo_kernel::FindFile;
using pelmo_kernel::g_mutex;
using pelmo_kernel::MeasureBlockDevice;
using pelmo_kernel::MeasureImage;
using pelmo_kernel::Op;
using pelmo_kernel::OpenDirectReads;
using pelmo_kernel::OpenDrivePath;
using pelmo_kernel::Register;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    // Share modes are not enforced: an exclusive open of a whole disk would
    // fail for every disk with a mounted partition. Writes are guarded per
    // partition instead (ClaimRange).
    if (!lpFileName || dwCreationDisposition != OPEN_EXISTING) {
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    unsigned number = 0;
    std::string path;
    std::shared_ptr<platform::FaultPlan> faults;
    if (!FindDrive(lpFileName, &number, &path, &faults)) {
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }

    const bool canRead = dwDesiredAccess & GENERIC_READ;
    const bool canWrite = dwDesiredAccess & GENERIC_WRITE;
    const bool unbuffered = dwFlagsAndAttributes & FILE_FLAG_NO_BUFFERING;
    struct stat st;
    std::string why;
    const int fd = OpenDrivePath(path, canRead, canWrite, unbuffered, &st, &why);
    if (fd < 0) {
        const int err = errno;
        // The box that follows says only that the drive could not be
        // accessed: which path, for what, and the system's error go here.
        platform::ReportReason("cannot open Drive%u (%s) for %s: %s", number, path.c_str(),
                               canWrite ? (canRead ? "reading and writing" : "writing") : "reading",
                               why.c_str());
        return Fail(err == ENOTBLK ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(err, Op::Open),
                    INVALID_HANDLE_VALUE);
    }

    auto* f = new FileObject;
    f->fd = fd;
    f->path = path;
    f->drive = number;
    f->fileDev = st.st_dev;
    f->fileIno = st.st_ino;
    f->block = S_ISBLK(st.st_mode);
    f->canRead = canRead;
    f->canWrite = canWrite;
    f->overlapped = dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED;
    f->unbuffered = unbuffered;
    f->faults = std::move(faults);
    if (f->block)
        MeasureBlockDevice(f, st.st_rdev);
    else
        MeasureImage(f, st.st_size);
    // A block device's cache is its own, apart from its partitions' and from
    // the loop devices over it, so reads of a disk go direct. An image file
    // has one page cache that every way of writing the file keeps current,
    // loop devices included, so its reads stay buffered and keep read-ahead;
    // only a handle that is unbuffered anyway reads it direct.
    if (canRead && (f->block || unbuffered)) OpenDirectReads(f);
    if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    platform::IdentifyAtOpen(number, path, fd, &f->identity);

    std::lock_guard<std::mutex> lock(g_mutex);
    return Register(f);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    std::lock_guard<std::mutex> lock(g_mutex);
    FileObject* f = FindFile(hDevice);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpBytesReturned) *lpBytesReturned = 0;
    switch (dwIoControlCode) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
            return AnswerGeometry(f, lpOutBuffer, nOutBufferSize, lpBytesReturned);
        case IOCTL_DISK_GET_DRIVE_LAYOUT:
            return AnswerLayout(f, lpOutBuffer, nOutBufferSize, lpBytesReturned);
        case IOCTL_PELMO_GET_TABLE_EXTENTS:
            return AnswerTableExtents(f, lpOutBuffer, nOutBufferSize, lpBytesReturned);
        case IOCTL_PELMO_GET_PARTITION_TYPES:
            return AnswerPartitionTypes(f, lpOutBuffer, nOutBufferSize, lpBytesReturned);
        case IOCTL_PELMO_SET_TRANSFER_DEPTH: {
            DWORD depth = 0;
            if (!lpInBuffer || nInBufferSize < sizeof depth)
                return Fail(ERROR_INVALID_PARAMETER, FALSE);
            memcpy(&depth, lpInBuffer, sizeof depth);
            if (depth < 1 || depth > kMaxTransferDepth) return Fail(ERROR_INVALID_PARAMETER, FALSE);
            if (!f->transfers.empty()) return Fail(ERROR_BUSY, FALSE);
            f->depth = depth;
            return TRUE;
        }
        case IOCTL_PELMO_GET_SECTOR_SIZE:
            return AnswerSectorSize(f, lpOutBuffer, nOutBufferSize, lpBytesReturned);
        default:
            return Fail(ERROR_INVALID_FUNCTION, FALSE);
    }
}
