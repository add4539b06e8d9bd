// Partition layouts of disk images, compared with what sfdisk reads from the
// same files.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/kernel/layout.h"
#include "tests/support/hand_tables.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"

namespace kernel_test {
namespace {

// Takes the run of digits at the end of the node, so "/dev/loop0p3" gives 3: the scan stops at the
// "p" and the loop device's own number stays out. A node without trailing digits gives 0.
unsigned NumberOfNode(const std::string& node) {
    size_t i = node.size();
    while (i > 0 && isdigit(static_cast<unsigned char>(node[i - 1]))) --i;
    return static_cast<unsigned>(atoi(node.c_str() + i));
}

// The MBR type bytes tools give the GPT types used here.
const std::map<std::string, BYTE> kGptTypeBytes = {
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83}, {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF}, {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0x07},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 0x8E}, {"A19D880F-05FC-4D3B-A006-743F0F84911E", 0xFD},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", 0x83}, {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0x27},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 0x00},  // Microsoft reserved: no MBR type
    {"21686148-6449-6E6F-744E-656564454649", 0x00},  // BIOS boot: no MBR type
};

// sfdisk prints an MBR type as bare hex, so "83" must be parsed in base 16 to give 0x83. A GPT
// type is looked up by its exact upper-case spelling. An unlisted one fails the test here, because
// the 0 then returned is also the right answer for two of the listed types and would not stand
// out.
BYTE ExpectedType(const pelmo_test::SfdiskTable& t, const std::string& type) {
    if (t.label == "dos") return static_cast<BYTE>(strtoul(type.c_str(), nullptr, 16));
    auto it = kGptTypeBytes.find(type);
    EXPECT_NE(it, kGptTypeBytes.end()) << type;
    return it == kGptTypeBytes.end() ? 0 : it->second;
}

// Runs sfdisk on `device` and holds each listed entry to its output, in the same order. The
// ASSERTs leave only this function, so a caller's remaining checks still run after a mismatch.
void ExpectSameAsSfdisk(const LayoutAnswer& l, const std::string& device, uint32_t sectorSize) {
    pelmo_test::SfdiskTable t = pelmo_test::SfdiskJson(device);
    ASSERT_TRUE(t.ok);
    ASSERT_TRUE(l.ok) << l.error;
    // sfdisk gives starts and sizes in sectors, so both sides must agree on the unit before they
    // are scaled to bytes: start 2048 is byte 1048576 with 512-byte sectors and 8388608 with
    // 4096-byte ones.
    ASSERT_EQ(t.sectorSize, sectorSize);
    // Also keeps the loop below from indexing past the end of the entries.
    ASSERT_EQ(l.count, t.partitions.size());
    if (t.label == "dos")
        EXPECT_EQ(l.signature, strtoul(t.id.c_str(), nullptr, 16));
    else
        EXPECT_EQ(l.signature, 0u);
    for (size_t i = 0; i < t.partitions.size(); ++i) {
        const pelmo_test::SfdiskPartition& p = t.partitions[i];
        SCOPED_TRACE(p.node);
        const PARTITION_INFORMATION& e = l.entries[i];
        // The number comes from the node, not from the index: logical partitions start at 5, so
        // after three primary slots the entry at index 3 is number 5.
        EXPECT_EQ(e.PartitionNumber, NumberOfNode(p.node));
        EXPECT_EQ(e.StartingOffset.QuadPart, static_cast<LONGLONG>(p.start * sectorSize));
        EXPECT_EQ(e.PartitionLength.QuadPart, static_cast<LONGLONG>(p.size * sectorSize));
        // Stays in sectors, unlike the two byte fields above, and counts from the start of the
        // disk for logical partitions too.
        EXPECT_EQ(e.HiddenSectors, p.start);
        EXPECT_EQ(e.PartitionType, ExpectedType(t, p.type));
        EXPECT_EQ(e.BootIndicator, p.bootable ? 1 : 0);
        EXPECT_EQ(e.RecognizedPartition, 1);
    }
}

using ImageLayout = ImageTable;

TEST_F(ImageLayout, MbrListsPrimariesTheExtendedContainerAndItsLogicals) {
    struct Case {
        const char* what;
        const char* script;
        size_t partitions;
    };
    // The expected counts include the extended container: "extended 05" has two primaries, the
    // container and two logicals, which makes 5.
    const Case cases[] = {
        {"extended 05", "label: dos\nlabel-id: 0x1a2b3c4d\n,8M,83,*\n,8M,7\n,,5\n,4M,83\n,4M,82\n",
         5},
        {"extended 0f, a gap before the first partition",
         "label: dos\nlabel-id: 0xfedcba98\nstart=4096,size=8192,type=c\n,8M,6\n,16M,f\n,3M,b\n"
         ",3M,e\n,,7,*\n",
         6},
        {"extended 85", "label: dos\n,8M,83\n,,85\n,4M,83\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(64 << 20, c.script);
        LayoutAnswer l = AskLayout();
        // Checked against the literal as well, since the comparison with sfdisk would also pass if
        // both sides missed the same partition.
        EXPECT_EQ(l.count, c.partitions);
        ExpectSameAsSfdisk(l, m_image, 512);
    }
}

TEST_F(ImageLayout, GptListsEveryPartitionWithItsTypeAsAnMbrByte) {
    std::string script = "label: gpt\n";
    // One 2 MiB partition per map entry, so a type added to the map is tested without further
    // change as long as the 64 MiB image has room.
    for (const auto& t : kGptTypeBytes) script += ",2M," + t.first + "\n";
    Make(64 << 20, script);
    LayoutAnswer l = AskLayout();
    EXPECT_EQ(l.count, kGptTypeBytes.size());
    ExpectSameAsSfdisk(l, m_image, 512);
    // The same answer through a write-only, unbuffered handle.
    LayoutAnswer w = AskLayout(2048, GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
    ASSERT_TRUE(w.ok);
    // The memcmp below reads `l.count` entries of 32 bytes from both answers, so the counts must
    // match first.
    ASSERT_EQ(w.count, l.count);
    EXPECT_EQ(memcmp(w.entries.data(), l.entries.data(), 32 * l.count), 0);
}

// A missing table is a success with an empty list, not an error: only the 8 bytes ahead of the
// first entry are returned.
TEST_F(ImageLayout, ADiskWithoutATableHasNoPartitions) {
    Make(16 << 20, "");
    LayoutAnswer l = AskLayout();
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.bytes, 8u);
    EXPECT_EQ(l.signature, 0u);
}

// The size needed is 8 + 32 * count, so five entries take 168 bytes. One byte less must fail the
// whole request instead of returning a shortened list.
TEST_F(ImageLayout, ALayoutLargerThanTheBufferFails) {
    Make(64 << 20, "label: dos\n,8M,83\n,8M,83\n,,5\n,4M,83\n,4M,83\n");  // 5 entries: 168 bytes
    LayoutAnswer fits = AskLayout(168);
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(fits.count, 5u);
    LayoutAnswer small = AskLayout(167);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.error, ERROR_INSUFFICIENT_BUFFER);

    // 64 partitions need 2056 bytes: more than discovery's 2048.
    std::string script = "label: gpt\n";
    for (int i = 0; i < 64; ++i) script += ",1M,L\n";
    // 64 partitions of 1 MiB plus the GPT's own sectors do not fit in 64 MiB, hence the larger
    // image.
    Make(80 << 20, script);
    LayoutAnswer many = AskLayout(2048);
    EXPECT_FALSE(many.ok);
    EXPECT_EQ(many.error, ERROR_INSUFFICIENT_BUFFER);
    LayoutAnswer all = AskLayout(2056);
    ASSERT_TRUE(all.ok);
    ExpectSameAsSfdisk(all, m_image, 512);
}

// The link's start of 0 is relative to the extended partition, so it resolves to sector 2048 + 0,
// the EBR just read. A reader that follows links without a bound would never return; how many
// entries it lists is left open up to the limit.
TEST_F(ImageLayout, AnExtendedChainThatPointsAtItselfEnds) {
    Make(16 << 20, "");
    // MBR: one extended partition at sector 2048; its EBR holds a logical
    // partition and a link back to the same EBR.
    ASSERT_TRUE(pelmo_test::WriteMbrSlots(
        m_image,
        {{0, 0, 0x05, 2048, 20000}, {2048, 0, 0x83, 64, 1000}, {2048, 1, 0x05, 0, 20000}}));
    // 65536 bytes hold 2047 entries, so a list that repeats the logical partition has ample room
    // before the request could fail for space.
    LayoutAnswer l = AskLayout(1 << 16);
    ASSERT_TRUE(l.ok);
    EXPECT_LE(l.count, platform::kMaxLayoutPartitions);
}

// The table read from the medium sector by sector, as a dump reads its
// destination's back before it counts, must be the table the reader finds
// in the file itself, extended chains and GPT arrays included, and must
// fetch the table's structures, not the disk.
TEST_F(ImageLayout, TheTableReadFromTheMediumIsTheOneInTheFile) {
    std::string gpt = "label: gpt\n";
    for (int i = 0; i < 40; ++i) gpt += ",1M,L\n";
    const char* const scripts[] = {
        "label: dos\nlabel-id: 0x1a2b3c4d\n,8M,83,*\n,8M,7\n,,5\n,4M,83\n,4M,82\n,4M,83\n,4M,83\n"
        ",4M,83\n,4M,83\n",
        gpt.c_str(),
        "",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        Make(64 << 20, script);
        const int fd = open(m_image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        platform::DiskLayout inFile, fromMedium;
        ASSERT_TRUE(platform::ReadDiskLayout(fd, 512, &inFile));
        uint64_t fetched = 0;
        // Adds up the bytes asked for, and treats a short read as a failure, so a structure that
        // is only partly filled is never parsed.
        const platform::MediumReader read = [&](uint64_t offset, uint32_t length, uint8_t* out) {
            fetched += length;
            return pread(fd, out, length, static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(length);
        };
        ASSERT_TRUE(platform::ReadDiskLayoutFromMedium(read, 64 << 20, 512, &fromMedium));
        ASSERT_EQ(fromMedium.partitions.size(), inFile.partitions.size());
        for (size_t i = 0; i < inFile.partitions.size(); ++i)
            EXPECT_EQ(memcmp(&fromMedium.partitions[i], &inFile.partitions[i],
                             sizeof(PARTITION_INFORMATION)),
                      0)
                << "entry " << i;
        EXPECT_EQ(fromMedium.signature, inFile.signature);
        EXPECT_EQ(fromMedium.tableType, inFile.tableType);
        // 256 KiB out of a 64 MiB image: enough for the GPT array or the six EBRs of the first
        // script, far too little for a scan of the disk.
        EXPECT_LE(fetched, 256u << 10) << "fetched more than the table's structures";
        // A medium that cannot be read gives no table.
        const platform::MediumReader broken = [](uint64_t, uint32_t, uint8_t*) { return false; };
        // The empty script shows that a readable disk without a table succeeds with no partitions;
        // a failed read must return false, so the two cannot be confused. `fromMedium` is reused
        // here because its checks are done.
        EXPECT_FALSE(platform::ReadDiskLayoutFromMedium(broken, 64 << 20, 512, &fromMedium));
        close(fd);
    }
}

}  // namespace
}  // namespace kernel_test

namespace kernel_test {
namespace {

TEST(LoopLayout, A4096ByteSectorDiskReportsItsSectorSizeAndByteOffsets) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    struct Case {
        const char* what;
        const char* script;
    };
    for (Case c :
         {Case{"gpt", "label: gpt\n,8M,L\n,4M,S\n,,U\n"},
          Case{"dos", "label: dos\nlabel-id: 0x0badcafe\n,8M,83,*\n,,5\n,4M,82\n,4M,7\n"}}) {
        SCOPED_TRACE(c.what);
        pelmo_test::TempDir dir;
        std::string image = dir.File("disk.img");
        ASSERT_TRUE(pelmo_test::MakeImage(image, 64 << 20));
        // Declared after `dir`, so it is destroyed before the directory that holds its image.
        pelmo_test::LoopDevice loop(image, 4096);
        ASSERT_TRUE(loop.Ok());
        ASSERT_TRUE(pelmo_test::RunSfdisk(loop.Node(), c.script));
        // The drive is the loop node, not the image file, so the 4096-byte sector size is the
        // block device's own.
        platform::SetDriveTable(std::vector<std::string>{loop.Node()});

        const DriveAnswer geometry =
            AskDrive0(IOCTL_DISK_GET_DRIVE_GEOMETRY, sizeof(DISK_GEOMETRY));
        ASSERT_TRUE(geometry.ok);
        EXPECT_EQ(geometry.bytes, 24u);
        const auto g = geometry.As<DISK_GEOMETRY>();
        EXPECT_EQ(g.BytesPerSector, 4096u);
        EXPECT_EQ(g.MediaType, FixedMedia);
        // A cylinder is 255 * 63 sectors, here 65802240 bytes, so 64 MiB holds 1 whole cylinder;
        // counting in 512-byte sectors would give 8.
        EXPECT_EQ(g.Cylinders.QuadPart, (64 << 20) / (255 * 63 * 4096));

        ExpectSameAsSfdisk(AskLayout(), loop.Node(), 4096);
        platform::SetDriveTable(std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kernel_test
