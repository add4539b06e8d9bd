// Other programs that write the bytes a handle is about to write, or lock
// them: a `dd` still running on the partition, a virtual machine that uses
// it as its disk. Neither an exclusive open nor a mount shows them, so every
// process's open files and the kernel's table of locks are looked through.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// What to look for: block devices by their device numbers, files by st_dev
// and st_ino; each with the name that reasons give it ("loop3p1",
// "/tmp/disk.img").
struct WatchedBytes {
    struct Device {
        dev_t devno;
        std::string name;
    };
    struct File {
        dev_t dev;
        ino_t ino;
        std::string name;
    };
    std::vector<Device> devices;
    std::vector<File> files;
};

// One process other than this one that has a watched device or file open
// for writing, or holds a lock on it. A shared `flock` through a descriptor
// opened for reading is left out: that is how probes such as udev keep
// writers away while they read, and a probe changes nothing.
struct OtherWriter {
    pid_t pid = 0;         // 0: a lock whose holder this process cannot see
    std::string program;   // its command name, from /proc/PID/comm
    std::string what;      // the watched name it reaches
    bool writing = false;  // open for writing (else only a lock)
};

std::vector<OtherWriter> FindOtherWriters(const WatchedBytes& watched);

// The same look over the bytes [start, end) of a disk or disk-image file
// (its path) and everything that reaches them (see ReachOf): the file, the
// disk and its partitions over the range, loop devices over them.
std::vector<OtherWriter> FindOtherWritersOf(const std::string& path, uint64_t start, uint64_t end);

// "loop3p1 is open for writing by dd (pid 4242)", joined with "; ".
std::string DescribeOtherWriters(const std::vector<OtherWriter>& writers);

}  // namespace platform
