// Feeds arbitrary bytes to the partition-table reader as a disk image, after
// telling the sector size its table counts in: neither may crash or hang,
// the size is 512 or 4096 (512 when it could not be told), the table read
// is of bounded size, every partition has its type GUID, and the table read
// back as from a medium, sector by sector, is the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kernel/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is the start of a disk; the rest of a 4 MiB disk reads as zeros,
    // so tables may point past the bytes given.
    const int fd = memfd_create("pelmo-fuzz-disk", MFD_CLOEXEC);
    if (fd < 0) return 0;
    constexpr off_t kDiskBytes = 4 << 20;
    if (ftruncate(fd, kDiskBytes) == 0 &&
        pwrite(fd, data, size < static_cast<size_t>(kDiskBytes) ? size : kDiskBytes, 0) >= 0) {
        // The table is read in the sector size its image is told to count in.
        const platform::ImageSectorSize sector = platform::DetectImageSectorSize(fd);
        if (sector.bytes != 512 && sector.bytes != 4096) std::abort();
        if (sector.undecided && sector.bytes != 512) std::abort();
        platform::DiskLayout layout;
        if (platform::ReadDiskLayout(fd, sector.bytes, &layout)) {
            if (layout.partitions.size() > platform::kMaxLayoutPartitions) std::abort();
            if (layout.tableExtents.empty()) std::abort();  // sector 0 at least
            if (layout.partitionTypes.size() != layout.partitions.size()) std::abort();
            // The request's answer: one GUID per partition, counted as many.
            std::vector<uint8_t> answer(platform::PartitionTypesBytes(layout));
            platform::GetPartitionTypes(layout, answer.data());
            uint32_t count = 0;
            std::memcpy(&count, answer.data(), sizeof count);
            if (count != layout.partitions.size() || answer.size() != 8 + 16 * count) std::abort();
            // Read back sector by sector, as from a medium, an MBR or a GPT
            // gives the same partitions, or none at all.
            const platform::MediumReader read = [fd](uint64_t offset, uint32_t length,
                                                     uint8_t* out) {
                return pread(fd, out, length, static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(length);
            };
            platform::DiskLayout back;
            if ((layout.tableType == PELMO_TABLE_MBR || layout.tableType == PELMO_TABLE_GPT) &&
                platform::ReadDiskLayoutFromMedium(read, kDiskBytes, sector.bytes, &back)) {
                if (back.partitions.size() != layout.partitions.size()) std::abort();
                for (size_t i = 0; i < back.partitions.size(); ++i)
                    if (std::memcmp(&back.partitions[i], &layout.partitions[i],
                                    sizeof(PARTITION_INFORMATION)) != 0)
                        std::abort();
            }
        }
    }
    close(fd);
    return 0;
}
