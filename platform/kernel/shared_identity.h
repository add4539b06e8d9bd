// A raw copy carries its file system's UUID and label along. With the copy
// and the original both attached, /dev/disk/by-uuid/ and every `UUID=` of
// fstab may lead to either one, so the system may mount the copy in place
// of the original or the other way round. This finds such pairs after a
// dump; it only reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SharedIdentity {
    std::string copy;     // the node of the bytes written: "/dev/loop4p1"
    std::string other;    // the attached partition with the same identity: "/dev/loop3p1"
    std::string kind;     // "UUID" or "label"
    std::string value;    // the UUID or label they share
    std::string fsType;   // "ext4", "xfs", "swap"...
    std::string command;  // what gives the copy a new one; "" when no tool is known
};

// The attached block devices, other than the nodes of those very bytes,
// whose file system has the same UUID as the one now on the bytes
// [start, end) of a disk or disk-image file (`path`), or the same label
// where that file system has no UUID or `fstab` mounts by that label. Bytes
// that no attached node reaches exactly (an image without a loop device)
// are not something the system can mount: none. Devices that may not be
// read (a run without root) cannot be looked at: `notMade`, when given,
// then says which were left out and why ("not looked for: /dev/loop4p1
// cannot be read (Permission denied)"), and is emptied otherwise.
std::vector<SharedIdentity> FindSharedIdentities(const std::string& path, uint64_t start,
                                                 uint64_t end,
                                                 const std::string& fstab = "/etc/fstab",
                                                 std::string* notMade = nullptr);

}  // namespace platform
