/*
 * Edits partition tables as raw bytes in an image or device, through ReadBytes and WriteBytes.
 * Boot records are built from zeros, while GPT data is read, patched in memory and written back
 * with new checksums. A failed read or write makes the functions return false, and sectors already
 * written stay changed.
 */
#include "tests/support/hand_tables.h"

#include <algorithm>
#include <cstring>

#include "tests/support/disk_images.h"

namespace pelmo_test {

namespace {

// The CRC-32 that GPT uses, one bit at a time; the mask is all ones when the low bit is set and
// zero otherwise.
uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

bool WriteMbrSlots(const std::string& path, const std::vector<MbrSlot>& slots,
                   uint32_t sectorSize) {
    // Distinct sectors are gathered first because each record is written whole: writing slot by
    // slot would erase earlier slots of the same sector.
    std::vector<uint64_t> sectors;
    for (const MbrSlot& s : slots)
        if (std::find(sectors.begin(), sectors.end(), s.lba) == sectors.end())
            sectors.push_back(s.lba);
    for (uint64_t lba : sectors) {
        std::vector<uint8_t> record(512, 0);
        for (const MbrSlot& s : slots) {
            if (s.lba != lba) continue;
            // Slot 3 starts at 446 + 48 = 494 and ends right before the signature at 510.
            uint8_t* e = &record[446 + 16 * s.index];
            e[4] = s.type;
            std::memcpy(e + 8, &s.start, 4);
            std::memcpy(e + 12, &s.size, 4);
        }
        record[510] = 0x55;
        record[511] = 0xAA;
        if (!WriteBytes(path, lba * sectorSize, record.data(), record.size())) return false;
    }
    return true;
}

bool EditGptEntries(const std::string& path, const std::vector<GptEntryEdit>& edits,
                    uint64_t firstUsable, uint64_t lastUsable, uint32_t sectorSize) {
    std::vector<uint8_t> header = ReadBytes(path, sectorSize, 92);
    if (header.size() != 92 || std::memcmp(header.data(), "EFI PART", 8) != 0) return false;
    uint64_t entriesLba = 0;
    uint32_t count = 0, size = 0;
    std::memcpy(&entriesLba, &header[72], 8);
    std::memcpy(&count, &header[80], 4);
    std::memcpy(&size, &header[84], 4);
    std::vector<uint8_t> entries = ReadBytes(path, entriesLba * sectorSize, size_t{count} * size);
    if (entries.empty()) return false;
    for (const GptEntryEdit& e : edits) {
        // An entry keeps its first sector at byte 32 and its last at 40; with 128-byte entries,
        // index 2 is patched at 288 and 296.
        std::memcpy(&entries[size_t{size} * e.index + 32], &e.first, 8);
        std::memcpy(&entries[size_t{size} * e.index + 40], &e.last, 8);
    }
    if (firstUsable) std::memcpy(&header[40], &firstUsable, 8);
    if (lastUsable) std::memcpy(&header[48], &lastUsable, 8);
    // The order matters: the header holds the entries' checksum, so that goes in first, and the
    // header's own field must be zero while its checksum is computed.
    uint32_t crc = Crc32(entries.data(), entries.size());
    std::memcpy(&header[88], &crc, 4);
    std::memset(&header[16], 0, 4);
    crc = Crc32(header.data(), header.size());
    std::memcpy(&header[16], &crc, 4);
    return WriteBytes(path, entriesLba * sectorSize, entries.data(), entries.size()) &&
           WriteBytes(path, sectorSize, header.data(), header.size());
}

bool FlipByte(const std::string& path, uint64_t offset) {
    uint8_t b = 0;
    if (!ReadBytes(path, offset, &b, 1)) return false;
    b ^= 0x5A;
    return WriteBytes(path, offset, &b, 1);
}

}  // namespace pelmo_test
