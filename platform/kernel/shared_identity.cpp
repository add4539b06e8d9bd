#include "platform/kernel/shared_identity.h"

#include <blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/kernel/device_map.h"
#include "platform/kernel/report.h"

namespace platform {

namespace {

struct FileSystemIdentity {
    std::string type, uuid, label;
};

// The file system on a device as libblkid reads it; false when there is
// none, or when the device cannot be read. `fresh` drops the device's cached
// pages first, so that bytes written through another node are what is read.
bool ProbeIdentity(const std::string& node, bool fresh, FileSystemIdentity* out,
                   int* openError = nullptr) {
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (openError) *openError = errno;
        return false;
    }
    if (fresh) ioctl(fd, BLKFLSBUF, 0);
    bool found = false;
    if (blkid_probe pr = blkid_new_probe()) {
        if (blkid_probe_set_device(pr, fd, 0, 0) == 0) {
            blkid_probe_enable_superblocks(pr, 1);
            blkid_probe_set_superblocks_flags(
                pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
            if (blkid_do_safeprobe(pr) == 0) {
                const char* value = nullptr;
                if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0) out->type = value;
                if (blkid_probe_lookup_value(pr, "UUID", &value, nullptr) == 0) out->uuid = value;
                if (blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0) out->label = value;
                found = !out->type.empty();
            }
        }
        blkid_free_probe(pr);
    }
    close(fd);
    return found;
}

// What gives a file system a new UUID, or a new label, by its type.
std::string NewIdentityCommand(const std::string& type, bool uuid, const std::string& node) {
    if (type == "ext2" || type == "ext3" || type == "ext4")
        return uuid ? "tune2fs -U random " + node : "e2label " + node + " NEW-LABEL";
    if (type == "xfs")
        return uuid ? "xfs_admin -U generate " + node : "xfs_admin -L NEW-LABEL " + node;
    if (type == "btrfs")
        return uuid ? "btrfstune -u " + node : "btrfs filesystem label " + node + " NEW-LABEL";
    if (type == "swap")
        return uuid ? "swaplabel -U $(cat /proc/sys/kernel/random/uuid) " + node
                    : "swaplabel -L NEW-LABEL " + node;
    if (type == "vfat") return uuid ? "fatlabel -i -r " + node : "fatlabel " + node + " NEW-LABEL";
    if (type == "ntfs")
        return uuid ? "ntfslabel --new-serial " + node : "ntfslabel " + node + " NEW-LABEL";
    return "";
}

// Whether fstab mounts something by this label (LABEL=, or a
// /dev/disk/by-label/ path, which escapes blanks as \x20).
bool FstabMountsByLabel(const std::string& fstab, const std::string& label) {
    std::ifstream in(fstab);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string what;  // the first field: what is mounted
        if (!(fields >> what) || what[0] == '#') continue;
        std::string named;
        if (what.compare(0, 6, "LABEL=") == 0) {
            named = what.substr(6);
            if (named.size() >= 2 && named.front() == '"' && named.back() == '"')
                named = named.substr(1, named.size() - 2);
        } else if (what.compare(0, 19, "/dev/disk/by-label/") == 0) {
            const std::string raw = what.substr(19);
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw.compare(i, 4, "\\x20") == 0) {
                    named += ' ';
                    i += 3;
                } else {
                    named += raw[i];
                }
            }
        }
        if (!named.empty() && named == label) return true;
    }
    return false;
}

// Refused for want of rights on the node (a run without root), as opposed
// to a device with nothing to read (an empty card reader, a detached loop
// device) or one that the machine keeps from every process of a container
// (EPERM), which the system there does not mount either.
bool Forbidden(int err) {
    return err == EACCES;
}

// "/dev/sda1, /dev/sda2 and 3 more".
std::string Few(const std::vector<std::string>& names) {
    constexpr size_t kNamed = 4;
    std::string text;
    for (size_t i = 0; i < names.size() && i < kNamed; ++i) text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > kNamed) text += " and " + std::to_string(names.size() - kNamed) + " more";
    return text;
}

bool SameBytes(const Placement& a, const Placement& b) {
    return a.medium == b.medium && a.start == b.start && a.end == b.end;
}

}  // namespace

std::vector<SharedIdentity> FindSharedIdentities(const std::string& path, uint64_t start,
                                                 uint64_t end, const std::string& fstab,
                                                 std::string* notMade) {
    std::vector<SharedIdentity> shared;
    if (notMade) notMade->clear();
    // Where the written bytes lie, beneath every loop device.
    Placement written;
    std::string drive;  // a block device's sysfs name: its own nodes name the copy first
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return shared;
    if (S_ISREG(st.st_mode)) {
        written.medium.dev = st.st_dev;
        written.medium.ino = st.st_ino;
    } else if (S_ISBLK(st.st_mode)) {
        SysBlock sys;
        if (!ReadSysBlockOf(st.st_rdev, &sys)) return shared;
        drive = sys.name;
        Placement device;
        if (!PlaceDevice(drive, &device)) return shared;
        written.medium = device.medium;
        written.start = device.start;
    } else {
        return shared;
    }
    if (start > UINT64_MAX - written.start || end > UINT64_MAX - written.start) return shared;
    written.end = written.start + end;
    written.start += start;

    // Every attached device: the nodes of the written bytes themselves, and
    // one node for each other range of bytes.
    std::string copyNode;
    std::vector<std::pair<std::string, Placement>> others;
    DIR* dir = opendir("/sys/class/block");
    if (!dir) return shared;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        Placement p;
        if (!PlaceDevice(name, &p) || p.end <= p.start) continue;
        if (SameBytes(p, written)) {
            const bool own = !drive.empty() && name.compare(0, drive.size(), drive) == 0;
            if (copyNode.empty() || own) copyNode = "/dev/" + name;
            continue;
        }
        if (p.medium == written.medium && p.start < written.end && p.end > written.start)
            continue;                               // holds the written bytes, or part of them
        if (!PartitionsOf(name).empty()) continue;  // a disk with a table: its partitions count
        bool seen = false;
        for (const auto& o : others) seen = seen || SameBytes(o.second, p);
        if (!seen) others.emplace_back("/dev/" + name, p);
    }
    closedir(dir);
    FileSystemIdentity copy;
    int err = 0;
    if (copyNode.empty()) return shared;
    if (!ProbeIdentity(copyNode, true, &copy, &err)) {
        if (notMade && Forbidden(err))
            *notMade = "not looked for: " + copyNode + " cannot be read (" + ErrnoText(err) + ")";
        return shared;
    }
    if (copy.uuid.empty() && copy.label.empty()) return shared;
    const bool labelCounts =
        !copy.label.empty() && (copy.uuid.empty() || FstabMountsByLabel(fstab, copy.label));

    std::vector<std::string> unread;
    int unreadError = 0;
    for (const auto& o : others) {
        FileSystemIdentity other;
        err = 0;
        if (!ProbeIdentity(o.first, false, &other, &err)) {
            if (Forbidden(err)) {
                unread.push_back(o.first);
                unreadError = err;
            }
            continue;
        }
        SharedIdentity s;
        if (!copy.uuid.empty() && strcasecmp(copy.uuid.c_str(), other.uuid.c_str()) == 0) {
            s.kind = "UUID";
            s.value = copy.uuid;
        } else if (labelCounts && other.label == copy.label) {
            s.kind = "label";
            s.value = copy.label;
        } else {
            continue;
        }
        s.copy = copyNode;
        s.other = o.first;
        s.fsType = copy.type;
        s.command = NewIdentityCommand(copy.type, s.kind == "UUID", copyNode);
        shared.push_back(s);
    }
    if (notMade && !unread.empty())
        *notMade = "not looked for on " + std::to_string(unread.size()) + " of " +
                   std::to_string(others.size()) + " other devices, which cannot be read (" +
                   ErrnoText(unreadError) + "): " + Few(unread);
    return shared;
}

}  // namespace platform
