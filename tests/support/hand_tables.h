// Partition tables written byte by byte, for tables no partitioning tool
// would make: boot-record slots put anywhere, GPT entries and usable ranges
// moved with their checksums made right again. Sectors count in the disk's
// logical sector size, as the tables themselves count them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo_test {

// One 16-byte partition slot (0 to 3) of the boot record at sector `lba`.
struct MbrSlot {
    uint64_t lba;
    int index;
    uint8_t type;
    uint32_t start;
    uint32_t size;
};

// Writes a boot record (the slots given, the rest zero, and the boot
// signature) to each sector the slots name. `path` is an image or a device.
bool WriteMbrSlots(const std::string& path, const std::vector<MbrSlot>& slots,
                   uint32_t sectorSize = 512);

// Moves the first and last sector of entries of the primary GPT; a zero
// `firstUsable` or `lastUsable` keeps the header's own. Both checksums of the
// primary table are made right again; the backup is left as it was.
struct GptEntryEdit {
    int index;
    uint64_t first;
    uint64_t last;
};
bool EditGptEntries(const std::string& path, const std::vector<GptEntryEdit>& edits,
                    uint64_t firstUsable = 0, uint64_t lastUsable = 0, uint32_t sectorSize = 512);

// Damages the byte at `offset` (flips four of its bits), for breaking a
// checksum or a signature.
bool FlipByte(const std::string& path, uint64_t offset);

}  // namespace pelmo_test
