// The program's own request for where a disk's partition table keeps its
// own sectors: sector 0, each extended boot record of a logical chain, the
// GPT's headers and entry arrays, also when a header is damaged or a chain
// loops or runs longer than the answer holds.
#include <cstring>

#include "tests/support/hand_tables.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

namespace kernel_test {
namespace {

using pelmo_test::MiB;
constexpr uint64_t kDisk = 16 * MiB;

struct Extents {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    PELMO_TABLE_EXTENTS answer{};
};

Extents AskExtents(DWORD bufferSize = sizeof(PELMO_TABLE_EXTENTS)) {
    const DriveAnswer a = AskDrive0(IOCTL_PELMO_GET_TABLE_EXTENTS, bufferSize);
    Extents e;
    e.ok = a.ok;
    e.error = a.error;
    e.bytes = a.bytes;
    if (e.ok) e.answer = a.As<PELMO_TABLE_EXTENTS>();
    return e;
}

// Byte ranges [start, end).
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

Ranges RangesOf(const PELMO_TABLE_EXTENTS& a) {
    Ranges r;
    for (DWORD i = 0; i < a.ExtentCount && i < PELMO_MAX_TABLE_EXTENTS; ++i)
        r.emplace_back(a.Extent[i].StartingOffset.QuadPart,
                       a.Extent[i].StartingOffset.QuadPart + a.Extent[i].Length.QuadPart);
    return r;
}

// The sector at `lba` of a 512-byte-sector disk.
std::pair<uint64_t, uint64_t> Sector(uint64_t lba) {
    return {lba * 512, lba * 512 + 512};
}

class TableExtents : public ImageTable {
  protected:
    void Make() { ImageTable::Make(kDisk); }
};

TEST_F(TableExtents, EachTableNamesItsOwnSectors) {
    // A GPT on 32768 sectors: protective MBR, header and entries in 0 to 33;
    // backup entries and header in 32735 to 32767.
    const Ranges gpt = {{0, 34 * 512}, {kDisk - 33 * 512, kDisk}};
    const std::string gptScript = "label: gpt\n,2M,L\n,2M,L\n";
    struct Case {
        const char* what;
        std::string sfdisk;
        std::vector<pelmo_test::MbrSlot> slots;
        std::vector<uint64_t> flips;
        DWORD type;
        Ranges want;
    };
    const std::vector<Case> cases = {
        {"a GPT", gptScript, {}, {}, PELMO_TABLE_GPT, gpt},
        // The damaged header's sector and its array's place stay the table's.
        {"a GPT whose primary header fails its checksum",
         gptScript,
         {},
         {512 + 16},
         PELMO_TABLE_GPT,
         gpt},
        {"a GPT whose backup header fails its checksum",
         gptScript,
         {},
         {kDisk - 512 + 16},
         PELMO_TABLE_GPT,
         gpt},
        {"no table left once both GPT headers fail",
         gptScript,
         {},
         {512 + 16, kDisk - 512 + 16},
         PELMO_TABLE_NONE,
         {Sector(0)}},
        {"an MBR of primaries",
         "label: dos\n,2M,83\n,2M,7\n",
         {},
         {},
         PELMO_TABLE_MBR,
         {Sector(0)}},
        {"an extended chain whose second link points back at the first",
         "",
         {{0, 0, 0x05, 2048, 20000},
          {2048, 0, 0x83, 64, 1000},
          {2048, 1, 0x05, 4096, 4096},
          {6144, 0, 0x83, 64, 1000},
          {6144, 1, 0x05, 0, 20000}},
         {},
         PELMO_TABLE_MBR,
         {Sector(0), Sector(2048), Sector(6144)}},
        {"an extended chain whose third link points back at the second",
         "",
         {{0, 0, 0x05, 2048, 20000},
          {2048, 1, 0x05, 4096, 4096},
          {6144, 1, 0x05, 8192, 4096},
          {10240, 1, 0x05, 4096, 4096}},
         {},
         PELMO_TABLE_MBR,
         {Sector(0), Sector(2048), Sector(6144), Sector(10240)}},
        // Writing a boot signature there would lengthen the chain.
        {"an extended chain ending at a link to a sector without a boot signature",
         "",
         {{0, 0, 0x05, 2048, 20000}, {2048, 0, 0x83, 64, 1000}, {2048, 1, 0x05, 6000, 1000}},
         {},
         PELMO_TABLE_MBR,
         {Sector(0), Sector(2048), Sector(8048)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        if (!c.sfdisk.empty()) {
            ASSERT_TRUE(pelmo_test::RunSfdisk(m_image, c.sfdisk));
        }
        ASSERT_TRUE(pelmo_test::WriteMbrSlots(m_image, c.slots));
        for (uint64_t at : c.flips) ASSERT_TRUE(pelmo_test::FlipByte(m_image, at));
        Extents e = AskExtents();
        ASSERT_TRUE(e.ok) << e.error;
        EXPECT_EQ(e.bytes, sizeof(PELMO_TABLE_EXTENTS));
        EXPECT_EQ(e.answer.TableType, c.type);
        EXPECT_EQ(RangesOf(e.answer), c.want);
    }
}

TEST_F(TableExtents, AChainLongerThanTheAnswerEndsInOneExtentSpanningTheRest) {
    // 100 records 64 sectors apart, each linking to the next: with sector 0,
    // 101 extents for 64 places.
    Make();
    std::vector<pelmo_test::MbrSlot> slots = {{0, 0, 0x05, 2048, 8192}};
    for (uint32_t k = 0; k < 100; ++k)
        slots.push_back({2048 + 64 * k, 1, 0x05, k < 99 ? 64 * (k + 1) : 0, k < 99 ? 64u : 0});
    ASSERT_TRUE(pelmo_test::WriteMbrSlots(m_image, slots));
    Extents e = AskExtents();
    ASSERT_TRUE(e.ok) << e.error;
    Ranges want = {Sector(0)};
    for (uint64_t k = 0; k < 62; ++k) want.push_back(Sector(2048 + 64 * k));
    want.emplace_back(Sector(2048 + 64 * 62).first, Sector(2048 + 64 * 99).second);
    EXPECT_EQ(RangesOf(e.answer), want);
}

TEST_F(TableExtents, ABufferSmallerThanTheAnswerFails) {
    Make();
    ASSERT_TRUE(pelmo_test::RunSfdisk(m_image, "label: dos\n,2M,83\n"));
    Extents e = AskExtents(sizeof(PELMO_TABLE_EXTENTS) - 1);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, ERROR_INSUFFICIENT_BUFFER);
}

TEST(LoopTableExtents, A4096ByteSectorGptCountsInItsOwnSectors) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    pelmo_test::TempDir dir;
    const std::string image = dir.File("disk.img");
    constexpr uint64_t kBytes = 64 * MiB;
    ASSERT_TRUE(pelmo_test::MakeImage(image, kBytes));
    pelmo_test::LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.Ok());
    ASSERT_TRUE(pelmo_test::RunSfdisk(loop.Node(), "label: gpt\n,8M,L\n"));
    platform::SetDriveTable(std::vector<std::string>{loop.Node()});
    Extents e = AskExtents();
    platform::SetDriveTable(std::vector<std::string>{});
    ASSERT_TRUE(e.ok) << e.error;
    // 128 entries of 128 bytes take 4 sectors of 4096 bytes.
    EXPECT_EQ(RangesOf(e.answer), (Ranges{{0, 6 * 4096}, {kBytes - 5 * 4096, kBytes}}));
}

}  // namespace
}  // namespace kernel_test
