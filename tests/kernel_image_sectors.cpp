// Image files whose partition table counts 4096-byte sectors (written
// through a loop device with such sectors, as from a 4Kn drive) are listed
// in those sectors, as the kernel lists them for a loop device with
// 4096-byte sectors, and their geometry says so. A 512-byte image reads as
// before, also where its partitions would fit 4096-byte sectors; an image
// that cannot be told either way reads in 512-byte sectors, says why on
// one line per open, and answers that its sector size is a guess.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/report.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/programs.h"
#include "tests/support/sector_images.h"
#include "tests/support/size_units.h"

namespace kernel_test {
namespace {

using pelmo_test::MiB;
constexpr uint64_t kImageBytes = 256 * MiB;

// What one handle answers: geometry, layout and table extents.
struct Answers {
    DISK_GEOMETRY geometry{};
    std::vector<PARTITION_INFORMATION> entries;
    PELMO_TABLE_EXTENTS extents{};
    PELMO_SECTOR_SIZE sector{};
};

void Ask(DWORD access, DWORD flags, Answers* a) {
    HANDLE h = OpenDrive(kDrive0, access, flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &a->geometry,
                                sizeof a->geometry, &bytes, nullptr));
    std::vector<BYTE> layout(8 + 32 * 64);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout.data(),
                                static_cast<DWORD>(layout.size()), &bytes, nullptr));
    DWORD count = 0;
    memcpy(&count, layout.data(), 4);
    a->entries.resize(count);
    if (count) memcpy(a->entries.data(), layout.data() + 8, 32 * count);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_PELMO_GET_TABLE_EXTENTS, nullptr, 0, &a->extents,
                                sizeof a->extents, &bytes, nullptr));
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_PELMO_GET_SECTOR_SIZE, nullptr, 0, &a->sector,
                                sizeof a->sector, &bytes, nullptr));
    EXPECT_TRUE(CloseHandle(h));
}

// The partitions sfdisk reads from the image file itself, in 512-byte sectors.
std::vector<pelmo_test::KernelPartition> SfdiskView(const std::string& image) {
    std::vector<pelmo_test::KernelPartition> parts;
    const pelmo_test::SfdiskTable t = pelmo_test::SfdiskJson(image);
    EXPECT_TRUE(t.ok);
    for (const pelmo_test::SfdiskPartition& p : t.partitions) {
        pelmo_test::KernelPartition k;
        k.number = static_cast<unsigned>(atoi(p.node.c_str() + image.size()));
        k.start = p.start * 512;
        k.length = p.size * 512;
        k.type = p.type;
        parts.push_back(k);
    }
    return parts;
}

void ZeroPrimaryGptHeader(const std::string& image) {
    const std::vector<uint8_t> zeros(4096, 0);
    ASSERT_TRUE(pelmo_test::WriteBytes(image, 4096, zeros.data(), zeros.size()));
}

void CutTo64MiB(const std::string& image) {
    ASSERT_EQ(truncate(image.c_str(), 64 * MiB), 0);
}

struct Case {
    const char* what;
    unsigned madeWith;  // sfdisk wrote through a loop device with these sectors; 0: on the file
    const char* script;
    std::vector<unsigned> ext4;         // partitions given an ext4 through that loop device
    void (*alter)(const std::string&);  // done to the image afterwards, or null
    unsigned listedAs;                  // the sector size the image is to be listed in
    const char* undecided;              // why the reason line says it could not tell; null: none
};

TEST(ImageSectors, ListedInTheSectorsItsTableCounts) {
    const Case cases[] = {
        {"gpt for 4096-byte sectors",
         4096,
         "label: gpt\n,8M,L\n,4M,S\n,,U\n",
         {},
         nullptr,
         4096,
         nullptr},
        {"gpt for 4096-byte sectors, its primary header gone: the backup tells",
         4096,
         "label: gpt\n,8M,L\n,,L\n",
         {},
         ZeroPrimaryGptHeader,
         4096,
         nullptr},
        {"mbr for 4096-byte sectors whose extended chain resolves in them only",
         4096,
         "label: dos\nlabel-id: 0x0badcafe\n,8M,83,*\n,,5\n,4M,82\n,4M,7\n",
         {},
         nullptr,
         4096,
         nullptr},
        {"mbr for 4096-byte sectors, primaries only, an ext4 on the second",
         4096,
         "label: dos\n,8M,83\n,16M,83\n,8M,7\n",
         {2},
         nullptr,
         4096,
         nullptr},
        {"mbr for 4096-byte sectors that fits 512 too, with no file system",
         4096,
         "label: dos\n,8M,83\n,8M,83\n",
         {},
         nullptr,
         512,
         "its partitions fit the file in either size and no file system is found at their "
         "starts"},
        {"mbr for 512-byte sectors that fits 4096 too, an ext4 on the first",
         512,
         "label: dos\n,8M,83\n,8M,83\n",
         {1},
         nullptr,
         512,
         nullptr},
        {"mbr for 512-byte sectors that fits 4096 too, its chain resolves in 512",
         0,
         "label: dos\n,2M,83\n,8M,5\n,2M,83\n",
         {},
         nullptr,
         512,
         nullptr},
        {"gpt for 512-byte sectors", 0, "label: gpt\n,8M,L\n,,U\n", {}, nullptr, 512, nullptr},
        {"mbr whose partition runs past the end of the file in either size",
         0,
         "label: dos\n,100M,83\n",
         {},
         CutTo64MiB,
         512,
         "its partitions do not fit the file in either size"},
    };
    int skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.madeWith && !pelmo_test::IsRoot()) {
            ++skipped;
            continue;
        }
        pelmo_test::TempDir dir;
        const std::string image = dir.File("disk.img");
        ASSERT_TRUE(pelmo_test::MakeImage(image, kImageBytes));
        if (c.madeWith)
            ASSERT_TRUE(pelmo_test::PartitionThroughLoop(image, c.madeWith, c.script, c.ext4));
        else
            ASSERT_TRUE(pelmo_test::RunSfdisk(image, c.script));
        if (c.alter) c.alter(image);
        // 4096-byte listings as the kernel shows them; 512-byte ones as
        // sfdisk reads the file, which counts 512-byte sectors.
        const std::vector<pelmo_test::KernelPartition> expected =
            c.listedAs == 4096 ? pelmo_test::KernelPartitions(image, 4096) : SfdiskView(image);
        ASSERT_FALSE(expected.empty());

        platform::SetDriveTable(std::vector<std::string>{image});
        std::vector<std::string> reasons;
        platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
        Answers a;
        Ask(GENERIC_READ, 0, &a);
        // The dump's destination handle: read-write, unbuffered.
        Answers w;
        Ask(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, &w);
        platform::SetReasonSink(nullptr);
        platform::SetDriveTable(std::vector<std::string>{});

        EXPECT_EQ(a.geometry.BytesPerSector, c.listedAs);
        EXPECT_EQ(w.geometry.BytesPerSector, c.listedAs);
        // A size that could not be told is said to be a guess, to every handle.
        const DWORD how = c.undecided ? PELMO_SECTOR_SIZE_GUESSED : PELMO_SECTOR_SIZE_KNOWN;
        EXPECT_EQ(a.sector.How, how);
        EXPECT_EQ(w.sector.How, how);
        EXPECT_EQ(a.sector.BytesPerSector, c.listedAs);
        ASSERT_EQ(a.entries.size(), expected.size());
        ASSERT_EQ(w.entries.size(), expected.size());
        EXPECT_EQ(memcmp(a.entries.data(), w.entries.data(), 32 * a.entries.size()), 0);
        for (size_t i = 0; i < expected.size(); ++i) {
            const pelmo_test::KernelPartition& k = expected[i];
            const PARTITION_INFORMATION& e = a.entries[i];
            SCOPED_TRACE(k.number);
            EXPECT_EQ(e.PartitionNumber, k.number);
            EXPECT_EQ(e.StartingOffset.QuadPart, static_cast<LONGLONG>(k.start));
            EXPECT_EQ(e.PartitionLength.QuadPart, static_cast<LONGLONG>(k.length));
            EXPECT_EQ(e.HiddenSectors, k.start / c.listedAs);
            if (k.type.size() <= 2) {  // an MBR type byte, not a GPT type
                EXPECT_EQ(e.PartitionType, strtoul(k.type.c_str(), nullptr, 16));
            }
        }
        // The table's own sectors count in the same unit: for a GPT the
        // protective MBR and the primary header's sector at least.
        ASSERT_GT(a.extents.ExtentCount, 0u);
        EXPECT_EQ(a.extents.Extent[0].StartingOffset.QuadPart, 0);
        const bool gpt = a.extents.TableType == PELMO_TABLE_GPT;
        EXPECT_GE(a.extents.Extent[0].Length.QuadPart, (gpt ? 2 : 1) * LONGLONG{c.listedAs});
        for (DWORD i = 0; i < a.extents.ExtentCount; ++i) {
            EXPECT_EQ(a.extents.Extent[i].StartingOffset.QuadPart % c.listedAs, 0) << i;
            EXPECT_EQ(a.extents.Extent[i].Length.QuadPart % c.listedAs, 0) << i;
        }
        // Told once per open, not per request.
        std::vector<std::string> said;
        if (c.undecided)
            said.assign(2, image +
                               ": could not tell whether its partition table counts 512- or "
                               "4096-byte sectors (" +
                               c.undecided + "); reading it as 512");
        EXPECT_EQ(reasons, said);
    }
    if (skipped)
        GTEST_SKIP() << skipped << " of " << std::size(cases)
                     << " cases need root for loop devices and were not run";
}

}  // namespace
}  // namespace kernel_test
