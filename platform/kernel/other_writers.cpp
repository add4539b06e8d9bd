#include "platform/kernel/other_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "platform/kernel/device_map.h"

namespace platform {

namespace {

using NodeKey = std::pair<dev_t, ino_t>;

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// A file of /proc, whole up to 64 KiB (fdinfo lists every lock of the file).
std::string ReadProcFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// One lock as /proc/locks and fdinfo show it, after its ordinal:
// "OFDLCK ADVISORY WRITE -1 00:05:272 0 EOF". Device numbers are in hex.
struct Lock {
    std::string kind;  // POSIX, OFDLCK, FLOCK
    bool write = false;
    long pid = 0;  // -1 for OFD locks, which belong to an open file, not a process
    NodeKey node;
    std::string range;
};

bool ParseLock(const std::string& line, Lock* out) {
    std::istringstream in(line);
    std::string ordinal, kind, mode, rw, pid, id, start, end;
    if (!(in >> ordinal >> kind)) return false;
    if (kind == "->") return false;  // a request waiting for the lock above it
    if (!(in >> mode >> rw >> pid >> id >> start >> end)) return false;
    if (kind != "POSIX" && kind != "OFDLCK" && kind != "FLOCK") return false;
    unsigned maj = 0, min = 0;
    unsigned long ino = 0;
    if (sscanf(id.c_str(), "%x:%x:%lu", &maj, &min, &ino) != 3) return false;
    out->kind = kind;
    out->write = rw == "WRITE";
    out->pid = strtol(pid.c_str(), nullptr, 10);
    out->node = NodeKey(makedev(maj, min), static_cast<ino_t>(ino));
    out->range = start + " " + end;
    return true;
}

// A lock's identity without its ordinal and holder, to tell this process's
// own locks in /proc/locks.
std::string LockKey(const Lock& l) {
    return l.kind + (l.write ? " W " : " R ") + std::to_string(major(l.node.first)) + ":" +
           std::to_string(minor(l.node.first)) + ":" + std::to_string(l.node.second) + " " +
           l.range;
}

// A shared flock is a probe's: it keeps writers out while it reads.
bool LockCounts(const Lock& l) {
    return !(l.kind == "FLOCK" && !l.write);
}

}  // namespace

std::vector<OtherWriter> FindOtherWriters(const WatchedBytes& watched) {
    const pid_t self = getpid();
    std::vector<OtherWriter> found;
    auto note = [&](pid_t pid, const std::string& what, bool writing) {
        for (OtherWriter& w : found) {
            if (w.pid == pid && w.what == what) {
                w.writing = w.writing || writing;
                return;
            }
        }
        OtherWriter w;
        w.pid = pid;
        w.what = what;
        w.writing = writing;
        w.program = pid > 0 ? ReadSysText("/proc/" + std::to_string(pid) + "/comm") : "";
        if (w.program.empty()) w.program = "?";
        found.push_back(w);
    };

    // Locks show the inode they were taken on: for a device that is the
    // node's inode, on whatever file system holds the node (devtmpfs for
    // /dev), so every node through which a process reached a watched device
    // is noted, its /dev node first.
    std::map<NodeKey, std::string> nodes;
    for (const WatchedBytes::File& f : watched.files) nodes[NodeKey(f.dev, f.ino)] = f.name;
    for (const WatchedBytes::Device& d : watched.devices) {
        struct stat st;
        if (stat(("/dev/" + d.name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
            st.st_rdev == d.devno)
            nodes[NodeKey(st.st_dev, st.st_ino)] = d.name;
    }
    auto watchedName = [&](const struct stat& st) -> const std::string* {
        if (S_ISBLK(st.st_mode)) {
            for (const WatchedBytes::Device& d : watched.devices)
                if (d.devno == st.st_rdev) return &d.name;
        } else if (S_ISREG(st.st_mode)) {
            for (const WatchedBytes::File& f : watched.files)
                if (f.dev == st.st_dev && f.ino == st.st_ino) return &f.name;
        }
        return nullptr;
    };

    std::map<NodeKey, std::vector<pid_t>> openers;  // other processes, by the node they opened
    std::map<std::string, bool> ownLocks;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* p = readdir(proc)) {
        if (!IsNumber(p->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(atol(p->d_name));
        const bool own = pid == self;
        const std::string dir = std::string("/proc/") + p->d_name;
        DIR* fds = opendir((dir + "/fd").c_str());
        if (!fds) continue;  // gone, or a kernel thread
        while (dirent* e = readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            struct stat st;
            if (fstatat(dirfd(fds), e->d_name, &st, 0) != 0) continue;  // follows the link
            const std::string* name = watchedName(st);
            if (!name) continue;
            const NodeKey key(st.st_dev, st.st_ino);
            nodes.emplace(key, *name);
            if (!own) openers[key].push_back(pid);
            bool writable = false, locked = false;
            std::istringstream info(ReadProcFile(dir + "/fdinfo/" + e->d_name));
            std::string line;
            while (std::getline(info, line)) {
                if (line.compare(0, 6, "flags:") == 0) {
                    const unsigned long flags = strtoul(line.c_str() + 6, nullptr, 8);
                    writable = (flags & O_ACCMODE) != O_RDONLY;
                } else if (line.compare(0, 5, "lock:") == 0) {
                    Lock l;
                    if (!ParseLock(line.substr(5), &l)) continue;
                    if (own)
                        ownLocks[LockKey(l)] = true;
                    else if (LockCounts(l))
                        locked = true;
                }
            }
            if (!own && (writable || locked)) note(pid, *name, writable);
        }
        closedir(fds);
    }
    closedir(proc);

    // The kernel's table has the locks whose open file no listed descriptor
    // shows; an OFD lock names no process, so it is put down to the other
    // processes that have the node open.
    std::istringstream locks(ReadProcFile("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        Lock l;
        if (!ParseLock(line, &l) || !LockCounts(l)) continue;
        auto node = nodes.find(l.node);
        if (node == nodes.end() || ownLocks.count(LockKey(l))) continue;
        if (l.pid > 0) {
            if (l.pid != self) note(static_cast<pid_t>(l.pid), node->second, false);
            continue;
        }
        auto holders = openers.find(l.node);
        if (holders == openers.end()) {
            note(0, node->second, false);
        } else {
            for (pid_t pid : holders->second) note(pid, node->second, false);
        }
    }
    return found;
}

std::vector<OtherWriter> FindOtherWritersOf(const std::string& path, uint64_t start, uint64_t end) {
    const BytesReach reach = ReachOf(path, start, end);
    WatchedBytes watched;
    if (reach.file)
        watched.files.push_back({reach.medium.dev, reach.medium.ino,
                                 reach.medium.path.empty() ? path : reach.medium.path});
    for (const BlockNode& n : reach.nodes) watched.devices.push_back({n.devno, n.name});
    return FindOtherWriters(watched);
}

std::string DescribeOtherWriters(const std::vector<OtherWriter>& writers) {
    std::string text;
    for (const OtherWriter& w : writers) {
        if (!text.empty()) text += "; ";
        text += w.what + (w.writing ? " is open for writing by " : " is locked by ");
        text += w.pid > 0 ? w.program + " (pid " + std::to_string(w.pid) + ")"
                          : "a process that this one cannot see";
    }
    return text;
}

}  // namespace platform
