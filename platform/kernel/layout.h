// Partition tables read with libblkid and put into the fixed layout
// structures of kernel.h.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/kernel/kernel.h"

namespace platform {

// Bytes [start, end) of a disk.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

struct DiskLayout {
    DWORD signature = 0;  // the MBR disk identifier; 0 for other tables
    std::vector<PARTITION_INFORMATION> partitions;
    // The GPT type GUID of each partition, partitionTypes[i] for
    // partitions[i]; all zeros for a partition that is not a GPT entry.
    std::vector<GUID> partitionTypes;
    DWORD tableType = PELMO_TABLE_NONE;  // PELMO_TABLE_* of kernel.h
    // Where the table keeps its own structures, sorted by offset, ranges
    // that touch or overlap merged into one. Never empty after a successful
    // read: sector 0 is always among them.
    std::vector<ByteRange> tableExtents;
};

// At most this many partitions are reported; a table claiming more is
// cut short there.
constexpr size_t kMaxLayoutPartitions = 1024;

// The logical sector size that the partition table of a disk-image file
// counts in, and why it could not be told when it could not.
struct ImageSectorSize {
    uint32_t bytes = 512;             // 512 or 4096
    const char* undecided = nullptr;  // null when told, or when nothing needs telling
};

// Tells whether the partition table of the disk-image file open on `fd`
// (for reading or not, direct or not) was written for 512- or 4096-byte
// sectors, without guessing:
// - a GPT by where its header holds (signature, own position and checksum,
//   and its entry array's checksum): at byte 512 or at the last 512-byte
//   sector means 512, at byte 4096 or the last 4096-byte sector 4096;
// - an MBR by the size under which its partitions fit the file and each
//   extended chain leads through signed boot records only; when both sizes
//   pass, by a file system found at the partitions' starts under one size
//   only (libblkid's superblock probes).
// Anything else, no table or another kind, is 512 with nothing to tell. When
// a table is found and neither size wins, `bytes` is 512 and `undecided`
// says why, in words for the administrator. Reads a few sectors, and for an
// MBR that fits both ways, the superblock places of up to 16 partitions.
ImageSectorSize DetectImageSectorSize(int fd);

// Reads the partition table of the disk or disk-image file open for reading
// on `fd`. `sectorSize` is the disk's logical sector size, the unit of
// HiddenSectors; an image file's table is read in it too when it is a power
// of two from 512 to 4096 (what DetectImageSectorSize found), in 512-byte
// sectors otherwise, while a block device's is read in the sector size the
// device itself reports. A disk without a partition table gives true and no
// partitions; false means the device could not be probed.
//
// Every partition libblkid finds is reported, in its order: for an MBR the
// primaries, the extended container and each logical partition (numbered
// from 5 as the kernel numbers them); for a GPT every entry in use, its type
// GUID translated by MbrTypeForGptType and kept whole in partitionTypes.
//
// The table extents are found in the units the table was read in:
// - always sector 0, the MBR or the GPT's protective MBR;
// - for an MBR, every sector that the walk of each extended partition's
//   chain reads, with the layout reader's stops: a missing boot signature,
//   no further link, a link back to the container's start, a record visited
//   before. A chain too long to follow protects its whole container;
// - for a GPT, the sector after sector 0 and the disk's last sector, where
//   the two headers belong, and for each header whose signature and
//   checksum hold, its entry array, the sector its other copy names and the
//   places where a repair would put the two arrays (right after the primary
//   header and right before the last sector).
bool ReadDiskLayout(int fd, uint32_t sectorSize, DiskLayout* out);

// Reads `length` bytes at `offset` of a disk from its medium; false when
// they cannot all be read.
using MediumReader = std::function<bool(uint64_t offset, uint32_t length, uint8_t* out)>;

// ReadDiskLayout of a disk of `diskBytes` bytes, with every sector the
// table reader looks at fetched through `read` rather than through a
// descriptor of the disk, so that a reader that goes to the medium (direct
// I/O) leaves no page of the disk cached and believes none cached before.
// The sectors are copied into a private file of the disk's size, holes
// elsewhere, which the table reader reads: first 64 KiB at each end of the
// disk, then, over again, whatever of the table's extents (the GPT's entry
// arrays, each next record of an extended chain) the copy still lacks,
// until it lacks none. `sectorSize` is the unit of the table, as for an
// image file. False when the medium cannot be read, when the table's
// structures would take more than a few MiB to fetch, or when the private
// file cannot be made.
bool ReadDiskLayoutFromMedium(const MediumReader& read, uint64_t diskBytes, uint32_t sectorSize,
                              DiskLayout* out);

// The table extents of a layout as the fixed answer of
// IOCTL_PELMO_GET_TABLE_EXTENTS.
void GetTableExtents(const DiskLayout& layout, PELMO_TABLE_EXTENTS* out);

// The answer of IOCTL_PELMO_GET_PARTITION_TYPES for a layout: its size in
// bytes, and the answer itself written to `out`, which holds that many.
size_t PartitionTypesBytes(const DiskLayout& layout);
void GetPartitionTypes(const DiskLayout& layout, void* out);

// Reads the text form of a GUID ("0FC63DAF-8483-4772-8E79-3D69D8477DE4",
// either case) into *out; false, and *out all zeros, for any other text.
bool ParseGuid(const char* text, GUID* out);

// The MBR type byte that partitioning tools give a GPT partition type
// (GUID text, either case): basic data 0x07, Linux filesystem and the Linux
// root, /home and /srv types 0x83, Linux swap 0x82, Linux LVM 0x8E, Linux
// RAID 0xFD, EFI system 0xEF, Windows recovery 0x27; 0 for every other type.
BYTE MbrTypeForGptType(const char* guid);

}  // namespace platform
