#include "tests/support/loop_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/programs.h"

namespace pelmo_test {

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether the device node stands for the device number that sysfs gives
// ("259:3") in `devFile`.
bool IsNodeOf(const std::string& node, const std::string& devFile) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    std::ifstream in(devFile);
    unsigned maj = 0, min = 0;
    char colon = 0;
    return in >> maj >> colon >> min && colon == ':' && maj == major(st.st_rdev) &&
           min == minor(st.st_rdev);
}

// Waits up to about `tenths` tenths of a second (five seconds unless told)
// for `done` to become true.
template <typename F>
bool WaitFor(F done, int tenths = 50) {
    for (int i = 0; i < tenths * 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::vector<std::string> PartitionNames(const std::string& disk) {
    // /sys/block/loopN/loopNpM for every partition the kernel knows.
    std::vector<std::string> names;
    std::string dir = "/sys/block/" + disk;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, disk.size(), disk) == 0 && n.size() > disk.size() + 1 &&
            n[disk.size()] == 'p')
            names.push_back(n);
    }
    closedir(d);
    return names;
}

// The file a loop device is attached to, as sysfs names it; "" for none.
std::string BackingFile(const std::string& name) {
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string file;
    std::getline(in, file);
    return file;
}

// Detaches the loop device and waits for its partition nodes to go, and
// for the device to let go of its file: while another process still has
// the device open (another test's discovery), the detach waits for it.
void Detach(const std::string& node, const std::string& name) {
    const std::string file = BackingFile(name);
    DropPartitions(node);
    RunProgram({"losetup", "-d", node});
    WaitFor([&] {
        if (!PartitionNames(name).empty()) return false;
        if (!file.empty() && BackingFile(name) == file) return false;
        DIR* d = opendir("/dev");
        if (!d) return true;
        bool any = false;
        std::string prefix = name + "p";
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) any = true;
        closedir(d);
        return !any;
    });
}

// Whether a process other than this one has the device `rdev` open for
// writing, as /proc tells of every open descriptor.
bool OpenForWritingElsewhere(dev_t rdev) {
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* p = readdir(proc)) {
        if (found) break;
        const std::string pid = p->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* f = readdir(fds)) {
            struct stat st;
            if (f->d_name[0] == '.' || stat((fdDir + "/" + f->d_name).c_str(), &st) != 0) continue;
            if (!S_ISBLK(st.st_mode) || st.st_rdev != rdev) continue;
            std::ifstream info("/proc/" + pid + "/fdinfo/" + f->d_name);
            std::string key, flags;
            while (info >> key >> flags && key != "flags:") {
            }
            if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_ACCMODE) != O_RDONLY) {
                found = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

// Another program's `losetup -f` that was handed the same free number as
// this one opens the device for writing, finds it taken and lets go; on a
// busy machine that can take a while. A test's first write would see a
// writer that is not its own: waits for it to go (up to about five seconds).
void WaitForOtherSetUpsToLetGo(const std::string& node) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0) return;
    WaitFor([&] { return !OpenForWritingElsewhere(st.st_rdev); });
}

}  // namespace

bool DropPartitions(const std::string& node) {
    const std::string name = node.substr(5);
    return WaitFor(
        [&] {
            if (PartitionNames(name).empty()) return true;
            RunProgram({"partx", "-d", node}, "", nullptr, true);
            return PartitionNames(name).empty();
        },
        100);
}

bool ReadPartitions(const std::string& node) {
    const std::string name = node.substr(5);
    if (!DropPartitions(node)) {
        std::fprintf(stderr, "%s keeps partitions of an earlier user that are held open\n",
                     node.c_str());
        return false;
    }
    // partx adds what the table holds (it fails harmlessly when there is no
    // table or nothing to add).
    RunProgram({"partx", "-a", node}, "", nullptr, true);
    // Each node until it is the partition's own: the node of an earlier
    // partition of the same name, made for another device number, may
    // still stand for a moment.
    if (WaitFor([&] {
            for (const std::string& p : PartitionNames(name))
                if (!IsNodeOf("/dev/" + p, "/sys/class/block/" + p + "/dev")) return false;
            return true;
        }))
        return true;
    std::fprintf(stderr, "%s: a partition node in /dev is not the partition's own\n", node.c_str());
    return false;
}

bool WaitForNode(const std::string& node) {
    return WaitFor([&] { return Exists(node); });
}

LoopDevice::LoopDevice(const std::string& image, unsigned sectorSize, uint64_t offset,
                       uint64_t sizeLimit) {
    std::vector<std::string> argv = {"losetup", "-f", "--show"};
    if (sectorSize) {
        argv.push_back("--sector-size");
        argv.push_back(std::to_string(sectorSize));
    }
    if (offset) {
        argv.push_back("--offset");
        argv.push_back(std::to_string(offset));
    }
    if (sizeLimit) {
        argv.push_back("--sizelimit");
        argv.push_back(std::to_string(sizeLimit));
    }
    argv.push_back(image);
    // A device whose partitions cannot be made its own (an earlier user's
    // held open, or a node in /dev that is no device) is kept while the
    // next is set up, so that the next is another, and let go afterwards.
    std::vector<std::string> refused;
    for (int attempt = 0; attempt < 3 && m_node.empty(); ++attempt) {
        std::string out;
        if (RunProgram(argv, "", &out) != 0) break;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        if (out.compare(0, 9, "/dev/loop") != 0) break;
        if (ReadPartitions(out))
            m_node = out;
        else
            refused.push_back(out);
    }
    for (const std::string& node : refused) Detach(node, node.substr(5));
    if (!m_node.empty()) WaitForOtherSetUpsToLetGo(m_node);
}

LoopDevice::~LoopDevice() {
    if (m_node.empty()) return;
    Detach(m_node, Name());
}

bool LoopDevice::Reattach(const std::string& image) {
    if (m_node.empty()) return false;
    const std::string node = m_node, name = Name();
    Detach(node, name);
    m_node.clear();
    // A detach that is still finishing leaves the node busy for a moment;
    // a node that stays busy has been taken by someone else and is left alone.
    if (!WaitFor([&] { return RunProgram({"losetup", node, image}, "", nullptr, true) == 0; }))
        return false;
    m_node = node;
    if (!ReadPartitions(m_node)) return false;
    WaitForOtherSetUpsToLetGo(m_node);
    return true;
}

std::string LoopDevice::Name() const {
    return m_node.empty() ? "" : m_node.substr(5);
}

std::string LoopDevice::PartitionNode(unsigned n) const {
    return m_node + "p" + std::to_string(n);
}

Mount::Mount(const std::string& device, const std::string& options) {
    std::vector<std::string> argv = {"mount"};
    if (!options.empty()) {
        argv.push_back("-o");
        argv.push_back(options);
    }
    argv.push_back(device);
    argv.push_back(m_dir.Path());
    m_mounted = RunProgram(argv, "", nullptr, true) == 0;
}

Mount::~Mount() {
    if (!m_mounted) return;
    if (RunProgram({"umount", m_dir.Path()}, "", nullptr, true) != 0)
        RunProgram({"umount", "-l", m_dir.Path()}, "", nullptr, true);
}

}  // namespace pelmo_test
