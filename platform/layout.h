// Partition tables read with libblkid and put into the fixed layout
// structures of kernel.h.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel.h"

namespace platform {

struct DiskLayout {
    DWORD signature = 0;  // the MBR disk identifier; 0 for other tables
    std::vector<PARTITION_INFORMATION> partitions;
};

// At most this many partitions are reported; a table claiming more is
// cut short there.
constexpr size_t kMaxLayoutPartitions = 1024;

// Reads the partition table of the disk or disk-image file open for reading
// on `fd`. `sectorSize` is the disk's logical sector size, the unit of
// HiddenSectors. A disk without a partition table gives true and no
// partitions; false means the device could not be probed.
//
// Every partition libblkid finds is reported, in its order: for an MBR the
// primaries, the extended container and each logical partition (numbered
// from 5 as the kernel numbers them); for a GPT every entry in use, its type
// GUID translated by MbrTypeForGptType.
bool ReadDiskLayout(int fd, uint32_t sectorSize, DiskLayout* out);

// The MBR type byte that partitioning tools give a GPT partition type
// (GUID text, either case): basic data 0x07, Linux filesystem and the Linux
// root, /home and /srv types 0x83, Linux swap 0x82, Linux LVM 0x8E, Linux
// RAID 0xFD, EFI system 0xEF, Windows recovery 0x27; 0 for every other type.
BYTE MbrTypeForGptType(const char* guid);

}  // namespace platform
