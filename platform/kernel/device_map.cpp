/*
 * Works out where the bytes of a disk, partition, loop device or image file really lie, and which
 * block devices and uses touch a given byte range. Small sysfs readers turn text attributes into
 * names, device numbers and byte offsets. The placing functions build on them and follow loop
 * devices down to a medium: a regular file, or a disk that is not itself resolved as a loop
 * device. The listing functions go the other way, from a medium up to the nodes over it, whose
 * mounts, swap and holders are then looked up. Nothing is cached, so two calls can give different
 * answers.
 */
#include "platform/kernel/device_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// The kernel encodes lo_device the way it encodes device numbers for user
// space (12-bit major, 20-bit minor, split around the major).
dev_t DecodeKernelDev(uint64_t dev) {
    // The minor's low 8 bits lie below the major and its high 12 above it. 0x100803 gives major 8
    // and minor 0x03 | 0x100, so 8:259.
    const unsigned maj = static_cast<unsigned>((dev & 0xfff00u) >> 8);
    const unsigned min = static_cast<unsigned>((dev & 0xffu) | ((dev >> 12) & 0xfff00u));
    return makedev(maj, min);
}

// Mount tables escape blanks and backslashes as octal.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The bound lets an escape end exactly at the string's end. "\040" becomes 0 * 64 + 4 * 8
        // + 0 = 32, a blank; a backslash without three digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && isdigit(s[i + 1]) && isdigit(s[i + 2]) &&
            isdigit(s[i + 3])) {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Compares device numbers, not names, and stat follows symbolic links, so an alias of a node
// matches as well as the node itself.
bool IsBlockDevice(const std::string& path, dev_t devno) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == devno;
}

}  // namespace

// Gives "" for a file that is missing, unreadable or empty alike; callers use that to test whether
// an attribute exists. One read takes at most 4095 bytes. Trailing newlines and blanks are
// stripped, without which ParseSysNumber would refuse the text.
std::string ReadSysText(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return "";
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool ParseSysNumber(const std::string& s, uint64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so an old error would
    // otherwise make a good number fail. The *end test below refuses trailing text, and *out is
    // written only on success.
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (errno || !end || *end) return false;
    *out = v;
    return true;
}

bool ParseSysDevno(const std::string& s, dev_t* out) {
    unsigned maj = 0, min = 0;
    if (sscanf(s.c_str(), "%u:%u", &maj, &min) != 2) return false;
    *out = makedev(maj, min);
    return true;
}

// Fills *out only once every check has passed, so a false return leaves it as it was.
bool ReadLoopMapping(const std::string& name, LoopMapping* out) {
    const std::string sys = "/sys/block/" + name;
    dev_t devno = 0;
    if (!ParseSysDevno(ReadSysText(sys + "/dev"), &devno)) return false;
    const std::string node = "/dev/" + name;
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    loop_info64 info;
    memset(&info, 0, sizeof info);
    // The checks are made on the open descriptor, so the node whose number is compared with sysfs
    // is the very one the ioctl asks.
    const bool ok = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == devno &&
                    ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    close(fd);
    if (!ok) return false;  // not the device sysfs describes, or not bound
    uint64_t sectors = 0;
    // sysfs counts sectors of 512 bytes whatever the device's own sector size. The size comes from
    // here because the loop driver's size limit is 0 when none was set.
    if (!ParseSysNumber(ReadSysText(sys + "/size"), &sectors) || sectors > UINT64_MAX / 512)
        return false;
    out->name = name;
    out->devno = devno;
    out->offset = info.lo_offset;
    out->size = sectors * 512;
    out->fileDev = DecodeKernelDev(info.lo_device);
    out->fileIno = static_cast<ino_t>(info.lo_inode);
    out->backingFile = ReadSysText(sys + "/loop/backing_file");
    return true;
}

// The link is resolved first because only in the real device tree does a partition's directory lie
// inside its disk's: ".../block/sda/sda1" gives name "sda1" and disk "sda". The names are set
// before the numbers are parsed, so *out can be partly filled when this returns false.
bool ReadSysBlock(const std::string& link, SysBlock* out) {
    char* real = realpath(link.c_str(), nullptr);
    if (!real) return false;
    const std::string dir = real;
    free(real);
    out->name = dir.substr(dir.rfind('/') + 1);
    out->partition = !ReadSysText(dir + "/partition").empty();
    const std::string parent = dir.substr(0, dir.rfind('/'));
    out->disk = out->partition ? parent.substr(parent.rfind('/') + 1) : out->name;
    uint64_t start = 0, sectors = 0;
    if (!ParseSysDevno(ReadSysText(dir + "/dev"), &out->devno) ||
        !ParseSysNumber(ReadSysText(dir + "/size"), &sectors) || sectors > UINT64_MAX / 512)
        return false;
    // Only a partition has a start attribute; for a whole disk start stays 0.
    if (out->partition &&
        (!ParseSysNumber(ReadSysText(dir + "/start"), &start) || start > UINT64_MAX / 512))
        return false;
    out->start = start * 512;
    out->size = sectors * 512;
    return true;
}

bool ReadSysBlockOf(dev_t devno, SysBlock* out) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(devno), minor(devno));
    return ReadSysBlock(link, out);
}

namespace {

// Loop devices over loop devices: deeper than this is taken as a loop the
// kernel should not have let be made.
constexpr int kMaxChain = 16;

// The device number of the block device node a loop device was set up over;
// 0 when it was set up over a regular file. The sysfs path is checked
// against the inode the loop driver holds; a node that is no longer at that
// path is looked for in /dev by its inode.
dev_t BackingBlockDevice(const LoopMapping& m) {
    struct stat st;
    // Both device and inode must match, since another file may have taken the path since the loop
    // device was set up. A match on a regular file settles the answer as 0 without a search of
    // /dev.
    if (!m.backingFile.empty() && stat(m.backingFile.c_str(), &st) == 0 && st.st_dev == m.fileDev &&
        st.st_ino == m.fileIno)
        return S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    if (stat("/dev", &st) != 0 || st.st_dev != m.fileDev) return 0;
    dev_t found = 0;
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d)) {
            // The directory entry's inode is a cheap first filter. The fstatat confirms it on the
            // node itself, not following a symbolic link, before its device number is used. If
            // nothing is found the result stays 0, and PlaceLoop then treats the backing as a
            // file.
            if (e->d_ino != m.fileIno) continue;
            struct stat node;
            if (fstatat(dirfd(d), e->d_name, &node, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISBLK(node.st_mode) && node.st_ino == m.fileIno)
                found = node.st_rdev;
            break;
        }
        closedir(d);
    }
    return found;
}

// PlaceLoop and PlaceDisk call each other, one level of depth for each loop device beneath
// another; depths 0 to kMaxChain are accepted and the next one ends the walk with false.
bool PlaceDisk(const std::string& name, Placement* out, int depth);

// A loop device's bytes on the medium beneath it: in its backing file, or,
// over a block device, wherever that device's own bytes lie.
bool PlaceLoop(const LoopMapping& m, Placement* out, int depth) {
    const dev_t backing = BackingBlockDevice(m);
    uint64_t base = 0;
    if (backing == 0) {
        out->medium = Medium();
        out->medium.dev = m.fileDev;
        out->medium.ino = m.fileIno;
        out->medium.path = m.backingFile;
    } else {
        // The backing node may be a partition, so its disk is placed and the partition's start
        // added. A loop device with offset 1048576 over a partition starting at 2097152 of a plain
        // disk begins at 3145728 on that disk.
        SysBlock b;
        Placement under;
        if (!ReadSysBlockOf(backing, &b) || !PlaceDisk(b.disk, &under, depth + 1)) return false;
        out->medium = under.medium;
        base = under.start + b.start;
    }
    if (m.offset > UINT64_MAX - base) return false;
    out->start = base + m.offset;
    // An end that would overflow is cut to UINT64_MAX, keeping the range, while a start that would
    // overflow fails the placement above.
    out->end = m.size > UINT64_MAX - out->start ? UINT64_MAX : out->start + m.size;
    return true;
}

bool PlaceDisk(const std::string& name, Placement* out, int depth) {
    if (depth > kMaxChain) return false;
    LoopMapping m;
    // A loop device whose mapping cannot be read, such as an unbound one, falls through and is
    // placed as a medium of its own.
    if (name.compare(0, 4, "loop") == 0 && ReadLoopMapping(name, &m))
        return PlaceLoop(m, out, depth);
    SysBlock b;
    if (!ReadSysBlock("/sys/class/block/" + name, &b)) return false;
    out->medium = Medium();
    out->medium.file = false;
    out->medium.dev = b.devno;
    out->medium.disk = b.name;
    out->start = 0;
    out->end = b.size;
    return true;
}

}  // namespace

bool PlaceDevice(const std::string& name, Placement* out) {
    SysBlock b;
    if (!ReadSysBlock("/sys/class/block/" + name, &b)) return false;
    // PlaceDisk must be given a whole disk's name, so a partition is placed through its disk. If
    // loop3 begins 512 bytes into its file and loop3p1 starts at 1048576 in loop3, loop3p1 begins
    // at 1049088 in the file.
    if (!b.partition) return PlaceDisk(name, out, 0);
    Placement disk;
    if (!PlaceDisk(b.disk, &disk, 0) || b.start > UINT64_MAX - disk.start) return false;
    *out = disk;
    out->start = disk.start + b.start;
    out->end = b.size > UINT64_MAX - out->start ? UINT64_MAX : out->start + b.size;
    return true;
}

bool PlacePath(const std::string& path, Placement* out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        out->medium = Medium();
        out->medium.dev = st.st_dev;
        out->medium.ino = st.st_ino;
        out->medium.path = path;
        out->start = 0;
        out->end = static_cast<uint64_t>(st.st_size);
        return true;
    }
    SysBlock b;
    // A node is looked up by device number because its path may be a link or carry a name sysfs
    // does not use. Anything but a regular file or a block device gives false.
    return S_ISBLK(st.st_mode) && ReadSysBlockOf(st.st_rdev, &b) && PlaceDevice(b.name, out);
}

// Finds indirect loop devices too, since PlaceLoop resolves each candidate down to its final
// medium before the comparison. With `only` null the whole of /sys/block is scanned; otherwise
// just the names in it are considered. Candidates that cannot be read or placed are left out
// silently.
std::vector<LoopOverMedium> LoopsOver(const Medium& medium, const std::string& except,
                                      const std::vector<std::string>* only) {
    std::vector<LoopOverMedium> loops;
    auto consider = [&](const std::string& name) {
        if (name.compare(0, 4, "loop") != 0 || name == except) return;
        LoopOverMedium l;
        Placement p;
        if (!ReadLoopMapping(name, &l.loop) || !PlaceLoop(l.loop, &p, 0) || !(p.medium == medium))
            return;
        l.start = p.start;
        l.backing = l.loop.backingFile.empty() ? "the same file" : l.loop.backingFile;
        loops.push_back(l);
    };
    if (only) {
        for (const std::string& name : *only) consider(name);
        return loops;
    }
    DIR* dir = opendir("/sys/block");
    if (!dir) return loops;
    while (dirent* e = readdir(dir)) consider(e->d_name);
    closedir(dir);
    return loops;
}

std::vector<BlockNode> PartitionsOf(const std::string& diskName) {
    std::vector<BlockNode> parts;
    const std::string dir = "/sys/class/block/" + diskName;
    DIR* d = opendir(dir.c_str());
    if (!d) return parts;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string sub = dir + "/" + name;
        // The disk's directory also holds subdirectories that are not partitions; only a partition
        // has this attribute.
        if (ReadSysText(sub + "/partition").empty()) continue;
        uint64_t start = 0, size = 0;
        BlockNode p;
        if (!ParseSysNumber(ReadSysText(sub + "/start"), &start) ||
            !ParseSysNumber(ReadSysText(sub + "/size"), &size) ||
            !ParseSysDevno(ReadSysText(sub + "/dev"), &p.devno))
            continue;
        // Bounds the sum in sectors, so neither product below can overflow. Start 2048 and size
        // 4096 become bytes 1048576 to 3145728, the end excluded. These are offsets within the
        // disk, not within the medium beneath it.
        if (start > UINT64_MAX / 512 || size > UINT64_MAX / 512 - start) continue;
        p.name = name;
        p.disk = diskName;
        ParseSysDevno(ReadSysText(dir + "/dev"), &p.diskDevno);
        p.start = start * 512;
        p.end = (start + size) * 512;
        parts.push_back(p);
    }
    closedir(d);
    return parts;
}

std::vector<BlockNode> NodesOver(const Medium& medium, uint64_t base, uint64_t start, uint64_t end,
                                 const std::string& except, const std::vector<std::string>* only) {
    std::vector<BlockNode> nodes;
    // Into the caller's bytes: medium offset x is the caller's x - base; a
    // node wholly before the caller's byte 0 does not concern it.
    auto add = [&](BlockNode n) {
        if (n.end <= base) return;
        // With base 1048576, a node at 2097152 to 3145728 on the medium becomes 1048576 to 2097152
        // for the caller. One that begins before base is cut to start at 0, as the subtraction
        // would wrap.
        n.start = n.start > base ? n.start - base : 0;
        n.end -= base;
        if (n.end <= start || n.start >= end) return;
        nodes.push_back(n);
    };
    // A whole device with the partitions it has, `at` bytes into the medium.
    auto addDevice = [&](const std::string& name, dev_t devno, uint64_t at, uint64_t size,
                         const std::string& via) {
        const std::vector<BlockNode> parts = PartitionsOf(name);
        for (BlockNode p : parts) {
            if (p.start > UINT64_MAX - at || p.end > UINT64_MAX - at) continue;
            p.start += at;
            p.end += at;
            p.via = via;
            add(p);
        }
        BlockNode whole;
        whole.name = name;
        whole.devno = devno;
        whole.start = at;
        whole.end = size > UINT64_MAX - at ? UINT64_MAX : at + size;
        // Set when the device has partitions, which have been considered as nodes of their own
        // just before.
        whole.checkOnly = !parts.empty();
        whole.via = via;
        add(whole);
    };
    for (const LoopOverMedium& l : LoopsOver(medium, except, only))
        addDevice(l.loop.name, l.loop.devno, l.start, l.loop.size,
                  l.loop.name + " over " + l.backing);
    // The medium's own disk obeys the same `only` and `except` limits as the loop devices. A
    // medium that is a file has no node of its own to add.
    const bool diskAsked =
        !only || std::find(only->begin(), only->end(), medium.disk) != only->end();
    if (!medium.file && !medium.disk.empty() && medium.disk != except && diskAsked) {
        SysBlock disk;
        if (ReadSysBlock("/sys/class/block/" + medium.disk, &disk))
            addDevice(medium.disk, medium.dev, 0, disk.size, "");
    }
    return nodes;
}

std::vector<DeviceUse> UsesOf(const std::string& name, dev_t devno) {
    std::vector<DeviceUse> uses;
    // Mounts: by the device number the mount table gives, or, for file
    // systems that report a device number of their own (btrfs), by the
    // device node named as the mount's source.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream in(line);
        std::string id, parent, majmin, root, point, options;
        if (!(in >> id >> parent >> majmin >> root >> point >> options)) continue;
        std::string field;
        // A varying number of optional fields comes before the lone "-"; skipping to it is what
        // lines up the file system type and source.
        while (in >> field && field != "-") {
        }
        std::string fstype, source;
        in >> fstype >> source;
        dev_t mounted = 0;
        const bool match =
            (ParseSysDevno(majmin, &mounted) && mounted == devno) ||
            (!source.empty() && source[0] == '/' && IsBlockDevice(Unescape(source), devno));
        if (!match) continue;
        // These are the options of this mount point, not those of the file system, which come
        // after the source. "rw,relatime" counts as read-write and "ro,relatime" does not.
        const bool rw = options == "rw" || options.compare(0, 3, "rw,") == 0;
        DeviceUse u;
        u.what = "mounted at " + Unescape(point) + (rw ? " (read-write)" : " (read-only)");
        u.mountedReadWrite = rw;
        uses.push_back(u);
    }
    std::ifstream swaps("/proc/swaps");
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream in(line);
        std::string path;
        if ((in >> path) && IsBlockDevice(Unescape(path), devno)) {
            DeviceUse u;
            u.what = "active swap";
            // Swap is written by the kernel without a mount; setting this flag makes
            // ReadWriteUsesOf report it too.
            u.mountedReadWrite = true;
            uses.push_back(u);
        }
    }
    if (DIR* d = opendir(("/sys/class/block/" + name + "/holders").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string holder = e->d_name;
            // Only device-mapper holders have this attribute; others are shown by their kernel
            // name alone. Holders do not set mountedReadWrite.
            const std::string dmName = ReadSysText("/sys/class/block/" + holder + "/dm/name");
            if (!dmName.empty()) holder += " (" + dmName + ")";
            DeviceUse u;
            u.what = "held by " + holder;
            uses.push_back(u);
        }
        closedir(d);
    }
    return uses;
}

// `start` and `end` count from the first byte of what `path` names, even when that is a partition.
// A path that cannot be looked up gives a reach with no nodes, which looks the same as one that
// nothing uses.
BytesReach ReachOf(const std::string& path, uint64_t start, uint64_t end) {
    BytesReach reach;
    std::vector<BlockNode>& nodes = reach.nodes;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return reach;
    if (S_ISREG(st.st_mode)) {
        Medium file;
        file.dev = st.st_dev;
        file.ino = st.st_ino;
        file.path = path;
        reach.file = true;
        reach.medium = file;
        nodes = NodesOver(file, 0, start, end, "");
    } else if (S_ISBLK(st.st_mode)) {
        SysBlock sys;
        if (!ReadSysBlockOf(st.st_rdev, &sys)) return reach;
        BlockNode self;
        self.name = sys.name;
        self.devno = st.st_rdev;
        // Stands for the whole device whatever range was asked, since a mount or swap on it
        // concerns all its bytes.
        self.end = UINT64_MAX;
        const std::string& disk = sys.disk;
        const uint64_t base = sys.start;
        if (sys.partition) {
            nodes.push_back(self);  // a partition given as a disk: it is all there is
        } else {
            for (const BlockNode& p : PartitionsOf(sys.name))
                if (p.start < end && p.end > start) nodes.push_back(p);
            nodes.push_back(self);  // the whole disk, mounted or swap as a whole
        }
        Placement placed;
        if (PlaceDevice(disk, &placed) && base <= UINT64_MAX - placed.start) {
            // Both shifts are needed to get from the caller's bytes to the medium's: the disk's
            // place on the medium, then the partition's place on the disk. The disk is passed as
            // `except` because the nodes wanted from it were added above.
            for (const BlockNode& n :
                 NodesOver(placed.medium, placed.start + base, start, end, disk))
                nodes.push_back(n);
            if (placed.medium.file) {
                reach.file = true;
                reach.medium = placed.medium;
            }
        }
    }
    return reach;
}

std::vector<std::string> ReadWriteUsesOf(const std::string& path, uint64_t start, uint64_t end) {
    std::vector<std::string> found;
    for (const BlockNode& n : ReachOf(path, start, end).nodes) {
        for (const DeviceUse& u : UsesOf(n.name, n.devno)) {
            if (!u.mountedReadWrite) continue;
            // A node reached through a loop device names it, as in "loop3p1 (loop3 over
            // /srv/disk.img) mounted at /mnt (read-write)".
            found.push_back((n.via.empty() ? n.name : n.name + " (" + n.via + ")") + " " + u.what);
        }
    }
    return found;
}

std::string DescribeUses(const std::vector<DeviceUse>& uses) {
    std::string text;
    for (size_t i = 0; i < uses.size(); ++i) {
        // Three uses read "a, b and c", two read "a and b", and an empty list gives an empty
        // string.
        if (i > 0) text += i + 1 == uses.size() ? " and " : ", ";
        text += uses[i].what;
    }
    return text;
}

}  // namespace platform
