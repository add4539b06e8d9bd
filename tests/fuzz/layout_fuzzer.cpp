// Feeds arbitrary bytes to the partition-table reader as a disk image: it
// must never crash, hang or report a partition outside what it was given
// as a table of bounded size, and gives every partition its type GUID.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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
            if (layout.partitionTypes.size() != layout.partitions.size()) std::abort();
            // The request's answer: one GUID per partition, counted as many.
            std::vector<uint8_t> answer(platform::PartitionTypesBytes(layout));
            platform::GetPartitionTypes(layout, answer.data());
            uint32_t count = 0;
            std::memcpy(&count, answer.data(), sizeof count);
            if (count != layout.partitions.size() || answer.size() != 8 + 16 * count) std::abort();
        }
    }
    close(fd);
    return 0;
}
