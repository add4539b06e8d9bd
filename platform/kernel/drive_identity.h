// Which disk a drive name stood for when it was listed, and whether it still
// stands for that disk when it is opened again.
//
// Each time a layout request of a drive is answered, the kernel layer records
// what answered it: for a block device its device number and the sequence
// number of the medium in it, for a disk-image file the file's device and
// inode, the size, and the start and length of every partition as the
// request reported them. Every later open of the drive compares what its
// path leads to now with that record, and reads the partition table again.
// The open succeeds either way, so that the drive can be asked for its
// geometry and layout again, but the handle keeps what no longer matches:
// - when the device or file is another one, or its size changed, every read
//   and write through the handle is refused;
// - when a partition moved, shrank, grew or went away, reads and writes that
//   touch the range it had when it was listed are refused; ranges outside
//   every listed partition are not affected.
// A refused transfer fails with ERROR_MEDIA_CHANGED, and the first one of a
// handle reports the reason as one line (report.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/layout.h"

// The disk behind a handle is no longer the disk that was listed.
constexpr DWORD ERROR_MEDIA_CHANGED = 1110;

namespace platform {

// A partition as a layout request reported it, in bytes.
struct ListedPartition {
    DWORD number = 0;
    uint64_t start = 0;
    uint64_t length = 0;
};

// What a drive was when its layout was last asked for.
struct DriveIdentity {
    bool block = false;
    dev_t device = 0;      // block device: its number; image file: its file system's
    ino_t inode = 0;       // image file
    uint64_t diskseq = 0;  // block device: the medium's sequence number; 0 when not told
    bool loop = false;     // a loop device, with the file it maps:
    uint64_t loopDevice = 0;
    uint64_t loopInode = 0;
    uint64_t loopOffset = 0;
    uint64_t size = 0;
    std::string resolved;       // the drive's path with every link resolved
    uint32_t sectorSize = 512;  // the unit the layout was read with
    std::vector<ListedPartition> partitions;
};

// What one handle found out at open.
struct HandleIdentity {
    unsigned drive = 0;
    std::string path;     // the drive's path, as the drive table gives it
    std::string changed;  // why the whole device is refused; empty: it is the listed one
    struct Moved {
        uint64_t start;  // the listed range, [start, end)
        uint64_t end;
        std::string why;
    };
    std::vector<Moved> moved;  // listed partitions that are no longer where they were
    bool reported = false;     // the reason has been given for this handle
    // What the drive was when it was listed, as the handle was opened or
    // last answered a layout request; null when it was never listed. What a
    // dump writes is held to the partitions of this record until it ends.
    std::shared_ptr<const DriveIdentity> listed;
};

// At the end of CreateFileA: compares what drive `drive` (`path`, open on
// `fd`) is now with what was recorded for it, if anything was.
void IdentifyAtOpen(unsigned drive, const std::string& path, int fd, HandleIdentity* handle);

// When a layout request is answered: records what the handle's drive is
// now, with the partitions of `layout`, read in units of `sectorSize`. The
// handle then matches the record.
void RecordIdentity(HandleIdentity* handle, int fd, uint32_t sectorSize, const DiskLayout& layout);

// At the start of ReadFile and WriteFile: ERROR_SUCCESS, or
// ERROR_MEDIA_CHANGED when the transfer of `length` bytes (at the record's
// offset, or at `position` without one) touches what no longer matches.
DWORD CheckTransfer(HandleIdentity* handle, const OVERLAPPED* ov, int64_t position, DWORD length,
                    bool write);

}  // namespace platform
