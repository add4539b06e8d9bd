// Handles are held to the disk their drive was when its layout was last
// asked for: a disk that is another one refuses every transfer, a moved
// partition refuses the transfers that touch the range it was listed with,
// and each refusing handle gives one reason line. Opening and the geometry
// and layout requests keep working, and a layout request records anew.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/kernel/drive_identity.h"
#include "platform/kernel/report.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/size_units.h"

namespace kernel_test {
namespace {

using pelmo_test::MiB;
constexpr uint64_t kDiskBytes = 8 * MiB;
// Partition 1 at 1 MiB and partition 2 at 4 MiB, 2 MiB each.
const char kTable[] =
    "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=83\n";
// Partition 1 moved to 2 MiB; partition 2 where it was.
const char kMoved[] =
    "label: dos\nstart=4096, size=4096, type=83\nstart=8192, size=4096, type=83\n";

class DriveIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        m_image = m_dir.File("disk.img");
        ASSERT_TRUE(MakeDisk(m_image, 1));
        platform::SetDriveTable(std::vector<std::string>{m_image});
        platform::SetReasonSink([this](const std::string& line) { m_reasons.push_back(line); });
        ASSERT_TRUE(AskLayout(nullptr));  // as discovery does
    }
    void TearDown() override {
        platform::SetReasonSink(nullptr);
        platform::SetDriveTable(std::vector<std::string>{});
    }

    static bool MakeDisk(const std::string& path, uint32_t seed) {
        return pelmo_test::MakeImage(path, kDiskBytes) &&
               pelmo_test::FillPattern(path, 0, kDiskBytes, seed) &&
               pelmo_test::RunSfdisk(path, kTable);
    }

    // The layout request on `h`, or on a handle of its own when null.
    static bool AskLayout(HANDLE h) {
        HANDLE own = h ? nullptr : OpenDrive(kDrive0, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
        alignas(8) BYTE layout[2048];
        DWORD bytes = 0;
        const BOOL ok = DeviceIoControl(h ? h : own, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0,
                                        layout, sizeof layout, &bytes, nullptr);
        if (own) CloseHandle(own);
        return ok;
    }

    // A transfer of `length` bytes at `offset`; the error, 0 on success.
    static DWORD Transfer(HANDLE h, bool write, uint64_t offset, DWORD length) {
        AlignedBuffer buf(length ? length : 1, 99);
        LONG high = static_cast<LONG>(offset >> 32);
        SetFilePointer(h, static_cast<LONG>(offset), &high, FILE_BEGIN);
        DWORD n = 0;
        const BOOL ok = write ? WriteFile(h, buf.data(), length, &n, nullptr)
                              : ReadFile(h, buf.data(), length, &n, nullptr);
        return ok ? ERROR_SUCCESS : GetLastError();
    }

    pelmo_test::TempDir m_dir;
    std::string m_image;
    std::vector<std::string> m_reasons;
};

TEST_F(DriveIdentity, AMovedPartitionRefusesOnlyTheRangeItWasListedWith) {
    ASSERT_TRUE(pelmo_test::RunSfdisk(m_image, kMoved));
    const std::vector<uint8_t> before = pelmo_test::ReadBytes(m_image, 0, kDiskBytes);
    HANDLE h = OpenDrive(kDrive0, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        bool write;
        uint64_t offset;
        DWORD length;
        bool refused;
    } cases[] = {
        {true, 1 * MiB, 4096, true},        // where partition 1 was listed
        {true, 3 * MiB - 512, 1024, true},  // across the end of that range
        {false, 2 * MiB, 4096, true},       // where the two ranges overlap
        {true, 3 * MiB, 4096, false},       // in the moved partition only
        {true, 4 * MiB, 4096, false},       // in partition 2, which stayed
        {false, 0, 512, false},             // the table itself
        {true, 1 * MiB, 0, false},          // nothing to transfer
    };
    std::vector<uint8_t> expected = before;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + (c.write ? " write" : " read"));
        EXPECT_EQ(Transfer(h, c.write, c.offset, c.length),
                  c.refused ? ERROR_MEDIA_CHANGED : ERROR_SUCCESS);
        if (c.write && !c.refused && c.length) {
            const std::vector<uint8_t> p = AlignedBuffer(c.length, 99).Bytes();
            std::copy(p.begin(), p.end(), expected.begin() + static_cast<long>(c.offset));
        }
    }
    EXPECT_TRUE(pelmo_test::ReadBytes(m_image, 0, kDiskBytes) == expected)
        << "the refused writes changed the disk, or the others did not land";

    // An overlapped write fails at once, not pending.
    HANDLE o = OpenDrive(kDrive0, GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(o, INVALID_HANDLE_VALUE);
    AlignedBuffer buf(4096);
    OVERLAPPED ov{};
    SetOffset(&ov, 1 * MiB);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(o, buf.data(), 4096, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_MEDIA_CHANGED);

    const std::string line =
        "Drive0 (" + m_image +
        ") partition 1 moved since discovery: was disk bytes 1048576+2097152, now "
        "2097152+2097152; refusing to ";
    EXPECT_EQ(m_reasons, (std::vector<std::string>{line + "write", line + "write"}));

    // The layout request still answers, and records the disk as it is now.
    EXPECT_TRUE(AskLayout(o));
    EXPECT_TRUE(WriteFile(o, buf.data(), 4096, &n, &ov) || GetLastError() == ERROR_IO_PENDING);
    EXPECT_TRUE(GetOverlappedResult(o, &ov, &n, TRUE));
    EXPECT_EQ(n, 4096u);
    EXPECT_TRUE(CloseHandle(o));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(m_reasons.size(), 2u);
}

TEST_F(DriveIdentity, AnotherDiskBehindThePathRefusesEveryTransfer) {
    struct Case {
        const char* change;
        const char* reason;
    } cases[] = {
        {"replaced", "the file was replaced since discovery"},
        {"grown", "its size changed since discovery: was 8388608 bytes, now 9437184 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        TearDown();
        m_reasons.clear();
        SetUp();
        if (c.change == std::string("replaced")) {
            const std::string other = m_dir.File("other.img");
            ASSERT_TRUE(MakeDisk(other, 2));
            ASSERT_EQ(rename(other.c_str(), m_image.c_str()), 0);
        } else {
            ASSERT_EQ(truncate(m_image.c_str(), static_cast<off_t>(kDiskBytes + MiB)), 0);
        }
        const std::vector<uint8_t> before = pelmo_test::ReadBytes(m_image, 0, kDiskBytes);

        HANDLE h = OpenDrive(kDrive0, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Transfer(h, false, 0, 512), ERROR_MEDIA_CHANGED);
        EXPECT_EQ(Transfer(h, true, 7 * MiB, 4096),
                  ERROR_MEDIA_CHANGED);  // outside every partition
        EXPECT_EQ(Transfer(h, true, 0, 0), ERROR_MEDIA_CHANGED);
        EXPECT_TRUE(pelmo_test::ReadBytes(m_image, 0, kDiskBytes) == before) << "the disk changed";
        EXPECT_EQ(m_reasons, std::vector<std::string>{"Drive0 (" + m_image +
                                                      ") is not the disk that was listed: " +
                                                      c.reason + "; refusing to read"});

        // Geometry and layout still answer; the layout request records anew.
        DISK_GEOMETRY g;
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g,
                                    &bytes, nullptr));
        EXPECT_TRUE(AskLayout(h));
        EXPECT_EQ(Transfer(h, true, 7 * MiB, 4096), ERROR_SUCCESS);
        EXPECT_TRUE(CloseHandle(h));
    }
}

}  // namespace
}  // namespace kernel_test
