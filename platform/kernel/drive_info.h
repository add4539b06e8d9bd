// What an administrator checks before writing raw bytes to a disk: which
// device or image file stands behind a drive number, what the disk says it
// is (model, serial, size, how it is attached, whether it is removable), and
// for one of its partitions the file system that libblkid finds there.
//
// Everything is read fresh at each call, from the drive table, sysfs and the
// first bytes of the partition; nothing is written and no device is opened
// for writing, so asking never disturbs a disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A partition as bytes of its disk.
struct PartitionBytes {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The lines describing drive `number`, and with `partition` also that range
// of it, for example:
//   Device: /dev/sdb
//   Removable USB disk
//   Model: SanDisk Ultra
//   Serial: 4C530001230101116473
//   Size: 14.3 GiB (15376000000 bytes)
//   Transport: usb
//   Partition: 8.0 MiB (8388608 bytes) from byte 1048576
//   Partition node: /dev/sdb1
//   File system: ext4
//   Label: backup
//   UUID: 0f2b...
// A disk-image file starts with "Image file: PATH" and has no transport. A
// loop device's transport names its backing file. Lines whose facts are not
// known are left out; a drive number not in the drive table gives no lines.
std::vector<std::string> DescribeDrive(unsigned number, const PartitionBytes* partition = nullptr);

// A byte count in binary units with one decimal, and exactly:
// "16.0 GiB (17179869184 bytes)"; below 1 KiB only "512 bytes".
std::string FormatByteSize(uint64_t bytes);

// How a disk is attached, from the path of its device in sysfs (with every
// link resolved, as /sys/dev/block/MAJ:MIN leads to it): "usb", "nvme",
// "sata", "virtio", "mmc", "loop" or "scsi"; empty when the path says none
// of these. A disk behind a USB bridge is "usb" whatever the bridge speaks.
std::string TransportOfSysfsPath(const std::string& path);

}  // namespace platform
