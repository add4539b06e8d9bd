// Where else the system reaches the bytes of a disk or disk-image file, and
// what it is doing with them there.
//
// Linux can reach the same bytes through several block devices at once: a
// whole disk and its partition nodes, an image file and every loop device
// set up over it (`losetup -P img`, `losetup -o OFFSET --sizelimit N img`,
// `mount -o loop,offset=N img`), and loop devices set up over a partition
// node, over a disk with an offset, or over another loop device
// (`losetup /dev/loop1 /dev/sdb1`). A write through one of them must respect the
// use of all the others, so this file maps them onto one range of bytes and
// says who uses each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A block device node that covers [start, end) of the medium asked about,
// in that medium's bytes.
struct BlockNode {
    std::string name;  // sysfs name: "sda2", "loop3", "loop3p1"
    dev_t devno = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    // The whole device of a loop device that has partitions of its own: it
    // cannot be opened exclusively while any of its partitions is in use, so
    // only its own uses are looked at, never claimed.
    bool checkOnly = false;
    std::string via;  // for reasons: "loop3 over /tmp/disk.img"
    // A partition's whole disk: a disk that is itself mounted or held keeps
    // its partitions from being opened exclusively too.
    std::string disk;
    dev_t diskDevno = 0;
};

// Small texts of sysfs and /proc: the first 4 KiB of a file with trailing
// blanks and newlines dropped ("" when it cannot be read); a decimal number;
// a "MAJOR:MINOR" device number.
std::string ReadSysText(const std::string& path);
bool ParseSysNumber(const std::string& s, uint64_t* out);
bool ParseSysDevno(const std::string& s, dev_t* out);

// A block device as sysfs shows it: a partition knows its disk and where on
// it it starts.
struct SysBlock {
    std::string name;  // "loop3p1"
    std::string disk;  // its whole disk's name; its own for a whole disk
    dev_t devno = 0;
    bool partition = false;
    uint64_t start = 0;  // bytes, on the disk
    uint64_t size = 0;   // bytes
};

// The block device that a sysfs link leads to ("/sys/class/block/NAME"), or
// that has a device number; false when there is none.
bool ReadSysBlock(const std::string& link, SysBlock* out);
bool ReadSysBlockOf(dev_t devno, SysBlock* out);

// A loop device and the part of its backing file it maps.
struct LoopMapping {
    std::string name;  // "loop3"
    dev_t devno = 0;
    uint64_t offset = 0;  // lo_offset: where the device's byte 0 lies in the file
    uint64_t size = 0;    // the device's size in bytes
    dev_t fileDev = 0;    // st_dev and st_ino of the backing file
    ino_t fileIno = 0;
    std::string backingFile;  // the path sysfs gives; a hint only
};

// The mapping of one loop device, or false when the name is not a loop
// device bound to a file.
bool ReadLoopMapping(const std::string& name, LoopMapping* out);

// What a device's bytes finally lie on: an image file (st_dev and st_ino), or
// a block device that is not a loop device (its whole disk's number). A loop
// device may be set up over a partition node, over a whole disk with an
// offset and a size limit, or over another loop device; it is followed down
// to the medium beneath all of them.
struct Medium {
    bool file = true;
    dev_t dev = 0;     // a file's st_dev, or the disk's device number
    ino_t ino = 0;     // a file's st_ino; 0 for a disk
    std::string disk;  // a disk's sysfs name
    std::string path;  // a file's path as the loop device gives it; a hint only
    bool operator==(const Medium& o) const {
        return file == o.file && dev == o.dev && ino == o.ino;
    }
};

// Where the bytes of a whole device or partition lie: [start, end) of a
// medium. False when that cannot be told (not a block device, a loop device
// without a backing file, a chain too deep).
struct Placement {
    Medium medium;
    uint64_t start = 0;
    uint64_t end = 0;
};
bool PlaceDevice(const std::string& name, Placement* out);

// Where the bytes of a drive's path lie: a regular file (a disk image) is
// its own medium, from byte 0 to its size, with `path` as its name; a block
// device is placed as PlaceDevice places it, whatever node names it. Links
// are followed. False when the path is neither, or its place cannot be told.
bool PlacePath(const std::string& path, Placement* out);

// Every loop device whose bytes lie on the medium, however many loop devices
// lie in between, with the offset of its byte 0 there. `except` names one to
// leave out ("" for none); `only`, when given, names the whole devices to
// look at, of all there are.
struct LoopOverMedium {
    LoopMapping loop;
    uint64_t start = 0;   // where the loop device's byte 0 lies on the medium
    std::string backing;  // what it was set up over, for reasons
};
std::vector<LoopOverMedium> LoopsOver(const Medium& medium, const std::string& except = "",
                                      const std::vector<std::string>* only = nullptr);

// The partitions of a whole disk from sysfs, in the disk's bytes. Empty for a
// disk without partitions.
std::vector<BlockNode> PartitionsOf(const std::string& diskName);

// The nodes other than the disk `except` and its partitions that reach the
// medium's bytes [start, end), in the medium's bytes, or in the bytes of a
// device whose byte 0 lies at `base` on the medium when `base` is given:
// each loop device over the medium (directly or through other devices) with
// its partitions, and, for a medium that is a disk, the disk and its own
// partitions. A whole device with partitions of its own is only looked at.
// `only`, when given, names the whole devices to look at.
std::vector<BlockNode> NodesOver(const Medium& medium, uint64_t base, uint64_t start, uint64_t end,
                                 const std::string& except,
                                 const std::vector<std::string>* only = nullptr);

// What the system is doing with a block device, as an administrator would
// say it: "mounted at /mnt/data (read-write)", "active swap", "held by
// dm-0". Empty when none of these is known.
struct DeviceUse {
    std::string what;
    bool mountedReadWrite = false;  // a read-write mount or an active swap
};
std::vector<DeviceUse> UsesOf(const std::string& name, dev_t devno);

// What reaches the bytes [start, end) of a disk or disk-image file (its
// path): each partition node, disk or loop device over them, and the image
// file they finally lie in, when they lie in one (the file itself, or a loop
// device's backing file).
struct BytesReach {
    std::vector<BlockNode> nodes;
    bool file = false;
    Medium medium;  // the image file, when `file`
};
BytesReach ReachOf(const std::string& path, uint64_t start, uint64_t end);

// The read-write uses of the bytes [start, end) of a disk or disk-image file
// (its path): each partition node, disk or loop device over them that is
// mounted read-write or is active swap, as "loop3p1 (loop3 over
// /tmp/disk.img) mounted at /mnt (read-write)". Read-only mounts do not
// count: what is on them does not change while it is copied.
std::vector<std::string> ReadWriteUsesOf(const std::string& path, uint64_t start, uint64_t end);

// "a, b and c"-style joining of the uses, for one line of text.
std::string DescribeUses(const std::vector<DeviceUse>& uses);

}  // namespace platform
