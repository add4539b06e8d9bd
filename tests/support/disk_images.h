// Disk-image files for tests: sparse image files partitioned with sfdisk,
// the layout sfdisk reads back, and byte-level reads and writes at 64-bit
// offsets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo_test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// Creates (or truncates) a sparse file of exactly `bytes` bytes.
bool MakeImage(const std::string& path, uint64_t bytes);

// Writes a partition table by piping `script` into
// `sfdisk --no-reread --no-tell-kernel -q PATH`. True when sfdisk succeeds.
bool RunSfdisk(const std::string& path, const std::string& script);

// One partition as `sfdisk --json` reports it; start and size in the
// disk's logical sectors.
struct SfdiskPartition {
    std::string node;
    uint64_t start = 0;
    uint64_t size = 0;
    std::string type;  // "83", "5", or a GUID for GPT, as sfdisk prints it
    bool bootable = false;
};

struct SfdiskTable {
    bool ok = false;    // false when sfdisk found no table or failed
    std::string label;  // "dos" or "gpt"
    uint64_t sectorSize = 512;
    std::string id;  // "0x12345678" or a GUID
    std::vector<SfdiskPartition> partitions;
};

// The partition table of `path` (an image file or a device) per `sfdisk --json`.
SfdiskTable SfdiskJson(const std::string& path);

// Byte-level access at 64-bit offsets; true when the whole range was
// transferred.
bool ReadBytes(const std::string& path, uint64_t offset, void* buffer, size_t length);
bool WriteBytes(const std::string& path, uint64_t offset, const void* buffer, size_t length);
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length);

// A buffer whose bytes depend on `seed` and the position, so that blocks
// from different places or runs never compare equal by accident.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed);
// Writes Pattern(length, seed) at `offset`.
bool FillPattern(const std::string& path, uint64_t offset, size_t length, uint32_t seed);

// An image of `bytes` filled with Pattern(bytes, seed), so that no two
// images share their bytes, then partitioned by `script` (see RunSfdisk).
bool MakePatternedImage(const std::string& path, uint64_t bytes, uint32_t seed,
                        const std::string& script);

}  // namespace pelmo_test
