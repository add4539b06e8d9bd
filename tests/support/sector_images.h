// Disk images whose partition table counts sectors of another size than
// 512 bytes, written through a loop device with that sector size, and the
// partitions the kernel shows for such an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo_test {

// Writes `script` with sfdisk through a loop device over `image` that has
// `sectorSize`-byte sectors, gives each partition numbered in `ext4` an ext4
// file system, and detaches the device. Needs root.
bool PartitionThroughLoop(const std::string& image, unsigned sectorSize, const std::string& script,
                          const std::vector<unsigned>& ext4 = {});

// One partition as the kernel shows it, in bytes.
struct KernelPartition {
    unsigned number = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    std::string type;  // as sfdisk prints it for the same device
};

// The partitions of `image` as the kernel lists them when the image is
// attached with `sectorSize`-byte sectors and its table is read (losetup,
// then partx -a, since the kernel here reads no partition tables itself):
// /sys/class/block/loopNpK start and size, in order of number. The kernel
// shows an extended container as its first sector only, or with 4096-byte
// sectors not at all (partx cannot add it); a container's place and length
// here are sfdisk's for the same device. Empty when the image cannot be
// attached. Needs root.
std::vector<KernelPartition> KernelPartitions(const std::string& image, unsigned sectorSize);

}  // namespace pelmo_test
