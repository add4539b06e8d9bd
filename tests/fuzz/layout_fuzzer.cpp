// Feeds arbitrary bytes to the partition-table reader as a disk image: it
// must never crash, hang or report a partition outside what it was given
// as a table of bounded size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is the start of a disk; the rest of a 4 MiB disk reads as zeros,
    // so tables may point past the bytes given.
    const int fd = memfd_create("pelmo-fuzz-disk", MFD_CLOEXEC);
    if (fd < 0) return 0;
    constexpr off_t kDiskBytes = 4 << 20;
    if (ftruncate(fd, kDiskBytes) == 0 &&
        pwrite(fd, data, size < static_cast<size_t>(kDiskBytes) ? size : kDiskBytes, 0) >= 0) {
        platform::DiskLayout layout;
        if (platform::ReadDiskLayout(fd, 512, &layout)) {
            if (layout.partitions.size() > platform::kMaxLayoutPartitions) std::abort();
            if (layout.tableExtents.empty()) std::abort();  // sector 0 at least
        }
    }
    close(fd);
    return 0;
}
