// A disk-image file installed as drive 0, with a fault plan that passes
// everything through until a test adds faults.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive_table.h"
#include "platform/fault_device.h"
#include "platform/kernel.h"
#include "tests/support/disk_images.h"

namespace kernel_test {

constexpr const char* kDrive0 = "\\\\.\\PhysicalDrive0";

inline HANDLE OpenDrive(const char* name, DWORD access, DWORD flags) {
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

// A buffer on a 4096-byte boundary, as unbuffered transfers need.
class AlignedBuffer {
  public:
    explicit AlignedBuffer(size_t length, uint32_t seed = 0)
        : m_length(length),
          // aligned_alloc takes a whole number of alignments.
          m_data(static_cast<uint8_t*>(std::aligned_alloc(4096, (length + 4095) / 4096 * 4096))) {
        std::vector<uint8_t> p = pelmo_test::Pattern(length, seed);
        std::copy(p.begin(), p.end(), m_data);
    }
    ~AlignedBuffer() { std::free(m_data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* data() { return m_data; }
    size_t size() const { return m_length; }
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(m_data, m_data + m_length); }

  private:
    size_t m_length;
    uint8_t* m_data;
};

inline void SetOffset(OVERLAPPED* ov, uint64_t offset) {
    ov->Offset = static_cast<DWORD>(offset);
    ov->OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// Reads through `h` whose buffer address, offset or length are not whole
// sectors of `sector` bytes, and one that is; each must return exactly the
// bytes that `backing` (the file beneath the device) holds there, and a read
// into the device's end only the bytes up to it. The first and last 2 MiB
// of the device must be filled with a pattern.
inline void ExpectReadsReturnTheBytesBeneath(HANDLE h, const std::string& backing,
                                             uint64_t deviceSize, uint32_t sector) {
    struct Case {
        const char* what;
        uint64_t offset;
        size_t shift;  // of the buffer from a page boundary
        DWORD length;
        bool explicitOffset;  // an OVERLAPPED record instead of the position
    };
    const uint64_t end = deviceSize;
    const Case cases[] = {
        {"whole sectors into an aligned buffer", 8ull * sector, 0, 8 * sector, false},
        {"a buffer off its alignment", 8ull * sector, 1, 4 * sector, false},
        {"an offset inside a sector", 3ull * sector + 100, 0, 2 * sector, false},
        {"a partial last sector", 16ull * sector, 0, 4 * sector + 100, false},
        {"512 bytes, 512 bytes into a sector", 5ull * sector + 512, 0, 512, true},
        {"unaligned, longer than the bounce buffer", sector + 7ull, 3, 200000, false},
        {"into the end of the device", end - sector - 300, 5, 2 * sector, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DWORD expected =
            c.offset + c.length > end ? static_cast<DWORD>(end - c.offset) : c.length;
        AlignedBuffer buf(c.length + 4096 + c.shift, 1);
        DWORD n = 0;
        if (c.explicitOffset) {
            OVERLAPPED ov{};
            SetOffset(&ov, c.offset);
            ASSERT_TRUE(ReadFile(h, buf.data() + c.shift, c.length, &n, &ov));
            EXPECT_EQ(ov.InternalHigh, expected);
        } else {
            LONG high = static_cast<LONG>(c.offset >> 32);
            SetFilePointer(h, static_cast<LONG>(c.offset), &high, FILE_BEGIN);
            ASSERT_TRUE(ReadFile(h, buf.data() + c.shift, c.length, &n, nullptr));
            EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT),
                      static_cast<DWORD>(c.offset + expected));
        }
        ASSERT_EQ(n, expected);
        const std::vector<uint8_t> want = pelmo_test::ReadBytes(backing, c.offset, expected);
        const std::vector<uint8_t> got(buf.data() + c.shift, buf.data() + c.shift + n);
        EXPECT_TRUE(got == want);
        // Nothing lands around the requested bytes.
        const std::vector<uint8_t> fill = pelmo_test::Pattern(buf.size(), 1);
        EXPECT_TRUE(std::equal(buf.data() + c.shift + n, buf.data() + buf.size(),
                               fill.begin() + c.shift + n));
        EXPECT_TRUE(std::equal(buf.data(), buf.data() + c.shift, fill.begin()));
    }
}

class ImageDrive : public ::testing::Test {
  protected:
    // Larger than 4 GiB so that positions need their high 32 bits; sparse.
    static constexpr uint64_t kImageBytes = (5ull << 30) + (1u << 20);

    void SetUp() override {
        m_image = m_dir.File("disk.img");
        ASSERT_TRUE(pelmo_test::MakeImage(m_image, kImageBytes));
        platform::SetDriveTable({platform::DriveEntry{m_image, m_plan}});
    }
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }

    HANDLE Open(DWORD access, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
        return OpenDrive(kDrive0, access, flags);
    }
    std::vector<uint8_t> OnDisk(uint64_t offset, size_t length) {
        return pelmo_test::ReadBytes(m_image, offset, length);
    }
    static std::vector<uint8_t> Zeros(size_t length) { return std::vector<uint8_t>(length, 0); }

    pelmo_test::TempDir m_dir;
    std::string m_image;
    std::shared_ptr<platform::FaultPlan> m_plan = std::make_shared<platform::FaultPlan>();
};

}  // namespace kernel_test
