// What the kernel layer's tests share: drive 0's name and its requests,
// aligned buffers, and disk-image files installed as drive 0, either one
// large image behind a fault plan or a small one made afresh with a table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/drive_table.h"
#include "platform/kernel/fault_device.h"
#include "platform/kernel/kernel.h"
#include "tests/support/disk_images.h"
#include "tests/support/size_units.h"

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
void ExpectReadsReturnTheBytesBeneath(HANDLE h, const std::string& backing, uint64_t deviceSize,
                                      uint32_t sector);

// The answer to a request of drive 0 into a buffer of `bufferSize` bytes,
// through a handle opened with `access` and `flags`. No byte past the
// buffer may change, else the test fails.
struct DriveAnswer {
    BOOL ok = FALSE;
    DWORD error = 0;         // GetLastError() after the request
    DWORD bytes = 0;         // the length of the answer
    std::vector<BYTE> data;  // the buffer as the request left it
    // The start of the buffer as a T; zeros where the buffer is shorter.
    template <typename T>
    T As() const {
        T value{};
        std::memcpy(&value, data.data(), std::min(sizeof value, data.size()));
        return value;
    }
};
DriveAnswer AskDrive0(DWORD code, DWORD bufferSize, DWORD access = GENERIC_READ, DWORD flags = 0);

// The layout request of drive 0 (discovery's 2048-byte buffer unless told):
// the answer's count, signature and entries. Its length must be that of
// the entries, else the test fails.
struct LayoutAnswer {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    DWORD count = 0;
    DWORD signature = 0;
    std::vector<PARTITION_INFORMATION> entries;
};
LayoutAnswer AskLayout(DWORD bufferSize = 2048, DWORD access = GENERIC_READ, DWORD flags = 0);

// A disk-image file installed as drive 0, with a fault plan that passes
// everything through until a test adds faults.
class ImageDrive : public ::testing::Test {
  protected:
    // Larger than 4 GiB so that positions need their high 32 bits; sparse.
    static constexpr uint64_t kImageBytes = 5 * pelmo_test::GiB + pelmo_test::MiB;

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

// A disk-image file as drive 0, made afresh (and the drive table with it)
// by every Make.
class ImageTable : public ::testing::Test {
  protected:
    // A sparse image of `bytes`, partitioned by `script` unless it is empty,
    // as drive 0 behind `plan` when one is given.
    void Make(uint64_t bytes, const std::string& script = "",
              std::shared_ptr<platform::FaultPlan> plan = nullptr);
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }

    pelmo_test::TempDir m_dir;
    std::string m_image;
};

}  // namespace kernel_test
