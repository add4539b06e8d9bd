// Loop devices over disk-image files, with the kernel's partition nodes,
// and file systems mounted from them, each undone at the end.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/disk_images.h"

namespace pelmo_test {

// A loop device over an image file with partition nodes (/dev/loopNpM).
// Detaches the partitions and the device at the end and waits for the nodes
// to go. Ok() is false when the device could not be set up.
class LoopDevice {
  public:
    // `offset` and `sizeLimit` (bytes, 0 for none) map only part of the file,
    // as `losetup -o OFFSET --sizelimit N` does.
    explicit LoopDevice(const std::string& image, unsigned sectorSize = 0, uint64_t offset = 0,
                        uint64_t sizeLimit = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool Ok() const { return !m_node.empty(); }
    const std::string& Node() const { return m_node; }  // "/dev/loop7"
    std::string PartitionNode(unsigned n) const;        // "/dev/loop7p2"
    std::string Name() const;                           // "loop7"
    // Detaches the device and attaches `image` to the same node, as when
    // another medium is put in a drive. False, and the device no longer
    // ours (Ok() false), when another process took the node in between.
    bool Reattach(const std::string& image);

  private:
    std::string m_node;
};

// A loop device's partitions, as the kernel keeps them, are not dropped
// when the device is detached unless the kernel scanned them itself: a
// device of the same number set up later keeps those of its earlier user,
// with their sizes. These make them the device's own.
//
// Drops every partition the kernel keeps for `node` ("/dev/loop7"); one
// that another process holds open (a look at the machine's disks) is
// dropped once it is let go, waiting up to about ten seconds. Whether
// none is left.
bool DropPartitions(const std::string& node);
// Drops what the kernel keeps and adds the partitions of the device's own
// table, and waits until each node in /dev is the partition's own. False,
// with the reason on stderr, when an earlier user's partitions stay or a
// node does not become the partition's (a file left in /dev by its name).
// LoopDevice then sets up another device instead.
bool ReadPartitions(const std::string& node);

// Waits up to about five seconds for a device node to appear; whether it did.
bool WaitForNode(const std::string& node);

// A file system mounted on a fresh directory, unmounted (lazily if busy) at
// the end. Ok() is false when mount failed.
class Mount {
  public:
    Mount(const std::string& device, const std::string& options = "");
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool Ok() const { return m_mounted; }
    const std::string& Dir() const { return m_dir.Path(); }

  private:
    TempDir m_dir;
    bool m_mounted = false;
};

}  // namespace pelmo_test
