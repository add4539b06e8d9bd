/*
 * Writes partition tables through a loop device with a chosen sector size, and reads back what the
 * kernel makes of them. Both functions hold a LoopDevice as a local, so every return path detaches
 * it. The listing joins two sources by partition number: sysfs for places and lengths, sfdisk for
 * types and for the extended containers.
 */
#include "tests/support/sector_images.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/support/disk_images.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"

namespace pelmo_test {

namespace {

// A number from a sysfs attribute; false when it cannot be read.
bool ReadNumber(const std::string& path, uint64_t* value) {
    std::ifstream in(path);
    return static_cast<bool>(in >> *value);
}

// MBR type ids of extended partitions, in sfdisk's hex notation without leading zeros.
bool IsContainer(const std::string& type) {
    return type == "5" || type == "f" || type == "85";
}

}  // namespace

bool PartitionThroughLoop(const std::string& image, unsigned sectorSize, const std::string& script,
                          const std::vector<unsigned>& ext4) {
    LoopDevice loop(image, sectorSize);
    if (!loop.Ok() || !RunSfdisk(loop.Node(), script)) return false;
    if (ext4.empty()) return true;
    // LoopDevice ran partx before this table was written, so the new partitions are added here.
    // The status is ignored because the wait for each node decides.
    RunProgram({"partx", "-a", loop.Node()}, "", nullptr, true);
    for (unsigned n : ext4) {
        const std::string node = loop.PartitionNode(n);
        if (!WaitForNode(node)) return false;
        if (RunProgram({"mkfs.ext4", "-q", "-F", node}, "", nullptr, true) != 0) return false;
    }
    return true;
}

std::vector<KernelPartition> KernelPartitions(const std::string& image, unsigned sectorSize) {
    std::vector<KernelPartition> parts;
    LoopDevice loop(image, sectorSize);
    if (!loop.Ok()) return parts;
    const SfdiskTable table = SfdiskJson(loop.Node());
    const std::string disk = loop.Name();
    DIR* dir = opendir(("/sys/class/block/" + disk).c_str());
    if (!dir) return parts;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, disk.size() + 1, disk + "p") != 0) continue;
        KernelPartition k;
        // Skips the disk name and the "p": "loop7p12" is read from index 6 and gives 12.
        k.number = static_cast<unsigned>(atoi(name.c_str() + disk.size() + 1));
        const std::string sys = "/sys/class/block/" + name;
        uint64_t start = 0, size = 0;
        if (!ReadNumber(sys + "/start", &start) || !ReadNumber(sys + "/size", &size)) continue;
        // Sysfs counts in 512-byte units whatever the device's sector size, so a start of 2048 is
        // 1048576 bytes.
        k.start = start * 512;
        k.length = size * 512;
        parts.push_back(k);
    }
    closedir(dir);
    for (const SfdiskPartition& p : table.partitions) {
        const unsigned number =
            static_cast<unsigned>(atoi(p.node.c_str() + loop.Node().size() + 1));
        auto it = std::find_if(parts.begin(), parts.end(),
                               [&](const KernelPartition& k) { return k.number == number; });
        // A partition the kernel doesn't list is left out, unless it is a container, which gets an
        // entry of its own.
        if (it == parts.end() && !IsContainer(p.type)) continue;
        if (it == parts.end()) {
            it = parts.insert(parts.end(), KernelPartition());
            it->number = number;
        }
        it->type = p.type;
        if (!IsContainer(p.type)) continue;
        // Here the unit is the table's own sector: start 256 with 4096-byte sectors is 1048576
        // bytes.
        it->start = p.start * table.sectorSize;
        it->length = p.size * table.sectorSize;
    }
    // Directory order is arbitrary and missing containers were appended, so the order by number is
    // made here.
    std::sort(parts.begin(), parts.end(), [](const KernelPartition& a, const KernelPartition& b) {
        return a.number < b.number;
    });
    return parts;
}

}  // namespace pelmo_test
