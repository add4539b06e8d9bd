// A disk-image file installed as drive 0, with a fault plan that passes
// everything through until a test adds faults.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive_table.h"
#include "platform/fault_device.h"
#include "platform/kernel.h"
#include "tests/support/disk_images.h"

namespace kernel_test {

// Gives drive tests a backing image they can reach two ways: through handles opened by drive name,
// and directly by the file's path. ImageDrive makes the image in its temporary directory and
// installs it together with the fault plan before each test, then empties the drive table
// afterwards. AlignedBuffer fills itself from a length and a seed, so building a second one with
// the same pair gives the bytes to compare against.
constexpr const char* kDrive0 = "\\\\.\\PhysicalDrive0";

inline HANDLE OpenDrive(const char* name, DWORD access, DWORD flags) {
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

// A buffer on a 4096-byte boundary, as unbuffered transfers need.
class AlignedBuffer {
  public:
    explicit AlignedBuffer(size_t length, uint32_t seed = 0)
        : m_length(length), m_data(static_cast<uint8_t*>(std::aligned_alloc(4096, length))) {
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

// Splits a byte offset into the two 32-bit halves that OVERLAPPED holds: 5 GiB (0x140000000)
// becomes Offset 0x40000000 and OffsetHigh 1. The event and the other fields keep their values.
inline void SetOffset(OVERLAPPED* ov, uint64_t offset) {
    ov->Offset = static_cast<DWORD>(offset);
    ov->OffsetHigh = static_cast<DWORD>(offset >> 32);
}

class ImageDrive : public ::testing::Test {
  protected:
    // Larger than 4 GiB so that positions need their high 32 bits; sparse.
    static constexpr uint64_t kImageBytes = (5ull << 30) + (1u << 20);

    void SetUp() override {
        m_image = m_dir.File("disk.img");
        ASSERT_TRUE(pelmo_test::MakeImage(m_image, kImageBytes));
        // The fixture keeps its own reference to m_plan, so a test can add faults after the drive
        // is installed.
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
