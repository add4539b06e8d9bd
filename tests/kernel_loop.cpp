// Writes through the whole disk of a loop device: partitions in use are
// refused, the ones written are held while the handle lives, and afterwards
// the partitions' own device nodes show the new bytes. Reads through the
// whole disk see what the medium holds, whatever shape they have.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/kernel_fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"

namespace kernel_test {
namespace {

using pelmo_test::RunProgram;

// A filesystem mounted for the length of a test.
class Mount {
  public:
    Mount(const std::string& node, const std::string& dir) : m_dir(dir) {
        m_ok = RunProgram({"mkfs.ext4", "-q", "-F", node}) == 0 &&
               RunProgram({"mount", node, dir}) == 0;
    }
    ~Mount() {
        if (m_ok) RunProgram({"umount", m_dir});
    }
    bool Ok() const { return m_ok; }

  private:
    std::string m_dir;
    bool m_ok = false;
};

// 0 when the node can be opened exclusively now, else the errno.
int ExclusiveOpenError(const std::string& node) {
    int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// Writes one chunk with an overlapped, unbuffered write and waits for its end.
DWORD WriteChunk(HANDLE h, AlignedBuffer& buf, uint64_t offset) {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    SetOffset(&ov, offset);
    DWORD n = 0;
    DWORD error = ERROR_SUCCESS;
    if (!WriteFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, &ov)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING)
            error = GetOverlappedResult(h, &ov, &n, TRUE) ? ERROR_SUCCESS : GetLastError();
    }
    CloseHandle(ev);
    if (error == ERROR_SUCCESS && n != buf.size()) error = ERROR_WRITE_FAULT;
    return error;
}

class LoopDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    }
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }
    pelmo_test::TempDir m_dir;
};

TEST_F(LoopDisk, MountedPartitionsAreRefusedAndWrittenOnesHeldThenSeenThroughTheirNodes) {
    std::string image = m_dir.File("disk.img");
    ASSERT_TRUE(pelmo_test::MakeImage(image, 96 << 20));
    ASSERT_TRUE(pelmo_test::RunSfdisk(image, "label: dos\n,32M,83\n,32M,83\n"));
    pelmo_test::SfdiskTable table = pelmo_test::SfdiskJson(image);
    ASSERT_EQ(table.partitions.size(), 2u);
    const uint64_t p1 = table.partitions[0].start * 512, p2 = table.partitions[1].start * 512;

    pelmo_test::LoopDevice loop(image);
    ASSERT_TRUE(loop.Ok());
    std::vector<std::string> drives = platform::DefaultDrivePaths();
    EXPECT_NE(std::find(drives.begin(), drives.end(), loop.Node()), drives.end());
    std::string mountDir = m_dir.File("mnt");
    ASSERT_EQ(mkdir(mountDir.c_str(), 0700), 0);
    Mount mounted(loop.PartitionNode(1), mountDir);
    ASSERT_TRUE(mounted.Ok());
    // A reader keeps the second partition open, so the kernel keeps the old
    // bytes it read cached under the partition's own node.
    int reader = open(loop.PartitionNode(2).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<uint8_t> seen(32768, 0xEE);
    ASSERT_EQ(pread(reader, seen.data(), seen.size(), 0), 32768);
    ASSERT_EQ(seen, std::vector<uint8_t>(32768, 0));

    platform::SetDriveTable(std::vector<std::string>{loop.Node()});
    HANDLE h = OpenDrive(kDrive0, GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    AlignedBuffer data(32768, 77);
    std::vector<uint8_t> before = pelmo_test::ReadBytes(loop.Node(), p1 + (1 << 20), 32768);

    EXPECT_EQ(WriteChunk(h, data, p1 + (1 << 20)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WriteChunk(h, data, p2), ERROR_SUCCESS);
    EXPECT_EQ(WriteChunk(h, data, 512 * 8), ERROR_SUCCESS);  // before the first partition
    // Held while the handle lives: nothing else can claim it.
    EXPECT_EQ(ExclusiveOpenError(loop.PartitionNode(2)), EBUSY);
    ASSERT_TRUE(CloseHandle(h));

    EXPECT_EQ(ExclusiveOpenError(loop.PartitionNode(2)), 0);
    ASSERT_EQ(pread(reader, seen.data(), seen.size(), 0), 32768);
    EXPECT_EQ(seen, data.Bytes());
    close(reader);
    EXPECT_EQ(pelmo_test::ReadBytes(loop.Node(), p1 + (1 << 20), 32768), before);
    EXPECT_EQ(pelmo_test::ReadBytes(image, p2, 32768), data.Bytes());
}

TEST_F(LoopDisk, AMountedDiskWithoutPartitionsRefusesEveryWrite) {
    std::string image = m_dir.File("disk.img");
    ASSERT_TRUE(pelmo_test::MakeImage(image, 32 << 20));
    pelmo_test::LoopDevice loop(image);
    ASSERT_TRUE(loop.Ok());
    std::string mountDir = m_dir.File("mnt");
    ASSERT_EQ(mkdir(mountDir.c_str(), 0700), 0);
    platform::SetDriveTable(std::vector<std::string>{loop.Node()});
    AlignedBuffer data(4096, 5);
    {
        Mount mounted(loop.Node(), mountDir);
        ASSERT_TRUE(mounted.Ok());
        HANDLE h = OpenDrive(kDrive0, GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(WriteChunk(h, data, 16 << 20), ERROR_ACCESS_DENIED);
        ASSERT_TRUE(CloseHandle(h));
    }
    HANDLE h = OpenDrive(kDrive0, GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteChunk(h, data, 16 << 20), ERROR_SUCCESS);
    ASSERT_TRUE(CloseHandle(h));
}

// With a sibling partition mounted the whole disk's page cache outlives
// every handle, and bytes rewritten through a partition's own node do not
// reach it. A read through the whole disk must see them all the same.
TEST_F(LoopDisk, ReadsOfTheWholeDiskSeeBytesRewrittenThroughAPartitionNode) {
    std::string image = m_dir.File("disk.img");
    ASSERT_TRUE(pelmo_test::MakeImage(image, 96 << 20));
    ASSERT_TRUE(pelmo_test::RunSfdisk(image, "label: dos\n,32M,83\n,32M,83\n"));
    pelmo_test::SfdiskTable table = pelmo_test::SfdiskJson(image);
    ASSERT_EQ(table.partitions.size(), 2u);
    const uint64_t p1 = table.partitions[0].start * 512;
    constexpr DWORD kLength = 65536;

    pelmo_test::LoopDevice loop(image);
    ASSERT_TRUE(loop.Ok());
    std::string mountDir = m_dir.File("mnt");
    ASSERT_EQ(mkdir(mountDir.c_str(), 0700), 0);
    Mount mounted(loop.PartitionNode(2), mountDir);
    ASSERT_TRUE(mounted.Ok());
    ASSERT_TRUE(pelmo_test::FillPattern(loop.Node(), p1, kLength, 1));
    platform::SetDriveTable(std::vector<std::string>{loop.Node()});

    // Reads the first partition's bytes through a fresh whole-disk handle,
    // as a dump does: the whole range, and 1000 bytes inside a sector.
    auto readP1 = [&](std::vector<uint8_t>* whole, std::vector<uint8_t>* inside) {
        HANDLE h = OpenDrive(kDrive0, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        AlignedBuffer buf(kLength);
        DWORD n = 0;
        SetFilePointer(h, static_cast<LONG>(p1), nullptr, FILE_BEGIN);
        ASSERT_TRUE(ReadFile(h, buf.data(), kLength, &n, nullptr));
        ASSERT_EQ(n, kLength);
        *whole = buf.Bytes();
        inside->assign(1000, 0);
        SetFilePointer(h, static_cast<LONG>(p1 + 4196), nullptr, FILE_BEGIN);
        ASSERT_TRUE(ReadFile(h, inside->data(), 1000, &n, nullptr));
        ASSERT_EQ(n, 1000u);
        EXPECT_TRUE(CloseHandle(h));
    };
    std::vector<uint8_t> whole, inside;
    readP1(&whole, &inside);
    ASSERT_EQ(whole, pelmo_test::Pattern(kLength, 1));

    ASSERT_TRUE(pelmo_test::FillPattern(loop.PartitionNode(1), 0, kLength, 2));
    const std::vector<uint8_t> rewritten = pelmo_test::Pattern(kLength, 2);
    readP1(&whole, &inside);
    const auto diff = std::mismatch(whole.begin(), whole.end(), rewritten.begin()).first;
    EXPECT_TRUE(diff == whole.end()) << "old bytes from partition byte " << diff - whole.begin();
    EXPECT_TRUE(std::equal(inside.begin(), inside.end(), rewritten.begin() + 4196));
    platform::SetDriveTable(std::vector<std::string>{});
}

// A disk of 4096-byte sectors takes direct reads of whole 4096-byte sectors
// only; reads of any other shape are served all the same.
TEST_F(LoopDisk, ReadsOfAnyAlignmentFromA4096ByteSectorDisk) {
    std::string image = m_dir.File("disk.img");
    constexpr uint64_t kSize = 8 << 20;
    ASSERT_TRUE(pelmo_test::MakeImage(image, kSize));
    ASSERT_TRUE(pelmo_test::FillPattern(image, 0, kSize, 4));
    pelmo_test::LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.Ok());
    platform::SetDriveTable(std::vector<std::string>{loop.Node()});
    HANDLE h = OpenDrive(kDrive0, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY g{};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &bytes,
                                nullptr));
    ASSERT_EQ(g.BytesPerSector, 4096u);
    ExpectReadsReturnTheBytesBeneath(h, image, kSize, 4096);
    EXPECT_TRUE(CloseHandle(h));
    platform::SetDriveTable(std::vector<std::string>{});
}

}  // namespace
}  // namespace kernel_test
