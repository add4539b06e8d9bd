#include "platform/kernel/caches.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_table.h"

namespace platform {

namespace {

// Loop devices over loop devices end after this many levels.
constexpr int kChainLimit = 8;

void Drop(const std::string& path, int depth) {
    struct stat st;
    if (depth > kChainLimit || path.empty()) return;
    // Only a disk or an image is opened, and what was opened is what counts.
    const int fd = OpenDiskPath(path, O_RDONLY, nullptr, &st);
    if (fd < 0) return;
    fdatasync(fd);
    if (S_ISREG(st.st_mode)) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
        return;
    }
    ioctl(fd, BLKFLSBUF, 0);
    close(fd);
    const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev));
    Drop(ReadSysText(sys + "/loop/backing_file"), depth + 1);
}

}  // namespace

void DropCachedPages(const std::string& path) {
    Drop(path, 0);
}

}  // namespace platform
