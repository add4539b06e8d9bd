// Word of block devices that appear or change while a dump writes: a loop
// device set up over the destination's bytes (`losetup`, `mount -o loop`)
// must end the dump before another write lands under it.
//
// The kernel announces each one on a netlink socket (a uevent: "change" as a
// loop device is bound, "add" for each partition node), udev or not. Where
// those notices do not reach this process (another user namespace, a
// socket refused), a light look at /proc/partitions, which lists a loop
// device as soon as it has a size, takes their place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The socket of the kernel's device notices, opened on first use and kept;
// -1 when they do not reach this process.
int DeviceNoticeFd();

// Reads every notice waiting on the socket. Gives the count of notices
// about block devices added or changed since the process began: a handle
// that remembers it knows whether there was one since it last looked. A
// socket that overflowed counts as such a notice.
uint64_t ReadDeviceNotices();

// The sysfs names of the block devices that the notices after the first
// `since` named ("loop7", "loop7p1"). False when not all of them are known
// (more came than are kept, or the socket overflowed): then any device may
// have changed.
bool NoticedDevicesSince(uint64_t since, std::vector<std::string>* names);

// A digest of /proc/partitions, for the light look.
uint64_t PartitionTableDigest();

// Tests: false makes every handle use the light look, as where the
// notices do not reach; true gives the notices back where they reach.
void UseDeviceNotices(bool use);

}  // namespace platform
