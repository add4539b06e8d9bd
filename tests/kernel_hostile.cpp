// Partition tables made to mislead: overlapping and oversized entries,
// extended chains that loop, damaged GPT checksums, empty entries, more
// entries than the layout buffer holds, and sector sizes no disk should
// report. The layout request must end, stay inside its buffer and report
// only what the table says, or fail as a whole.
#include <cstring>

#include "platform/kernel/layout.h"
#include "tests/support/hand_tables.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/size_units.h"

namespace kernel_test {
namespace {

using pelmo_test::MiB;

// A partition as the layout reports it, in 512-byte sectors.
struct Expect {
    // Counted from the start of the disk, also for logical partitions, whose tables store relative
    // starts.
    uint64_t start;
    uint64_t size;
    // Slot or entry position plus one for primaries and GPT entries, and 5 upwards for logical
    // partitions. An entry that is left out still uses up its number.
    DWORD number;
};

void ExpectEntries(const LayoutAnswer& a, const std::vector<Expect>& want) {
    ASSERT_TRUE(a.ok) << a.error;
    // Has to hold before the loop, which indexes a.entries by positions in want. An empty want
    // asks for a request that succeeds and lists nothing.
    ASSERT_EQ(a.entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.entries[i].StartingOffset.QuadPart, static_cast<LONGLONG>(want[i].start * 512));
        EXPECT_EQ(a.entries[i].PartitionLength.QuadPart, static_cast<LONGLONG>(want[i].size * 512));
        EXPECT_EQ(a.entries[i].PartitionNumber, want[i].number);
    }
}

// Drive 0 behind a fault plan, so that a test can make it report another
// sector size.
class HostileTable : public ImageTable {
  protected:
    // Hides the base Make so that the plan goes in with every image. The test keeps m_plan and can
    // change what the drive reports after the table has been written.
    void Make(uint64_t bytes) { ImageTable::Make(bytes, "", m_plan); }
    std::shared_ptr<platform::FaultPlan> m_plan = std::make_shared<platform::FaultPlan>();
};

TEST_F(HostileTable, MbrTablesThatLieAreReportedAsWrittenOrNotAtAll) {
    // A 16 MiB disk: 32768 sectors.
    struct Case {
        const char* what;
        // Each slot gives the sector of the table it is written to, its index there, the type, the
        // start and the size. A logical start counts from the table that holds it (2048 + 64 =
        // 2112), while a link counts from the start of the extended partition (2048 + 4096 =
        // 6144). A link of 0 therefore leads back to the table at 2048, which closes the loop.
        std::vector<pelmo_test::MbrSlot> slots;
        // Primaries are expected as written even past the disk's end, such as 20480 + 65536 =
        // 86016 of 32768 sectors. A logical partition that leaves its container is dropped: 2112 +
        // 60000 = 62112, but the container ends at 6144. A looping chain lists each logical
        // partition once.
        std::vector<Expect> want;
    };
    const std::vector<Case> cases = {
        {"two primaries overlapping",
         {{0, 0, 0x83, 2048, 8192}, {0, 1, 0x83, 4096, 8192}},
         {{2048, 8192, 1}, {4096, 8192, 2}}},
        {"a primary running past the end of the disk",
         {{0, 0, 0x83, 2048, 8192}, {0, 1, 0x83, 20480, 65536}},
         {{2048, 8192, 1}, {20480, 65536, 2}}},
        {"a primary starting past the end of the disk",
         {{0, 0, 0x83, 2048, 8192}, {0, 1, 0x83, 100000, 2048}},
         {{2048, 8192, 1}, {100000, 2048, 2}}},
        {"a zero-length primary between two others",
         {{0, 0, 0x83, 2048, 2048}, {0, 1, 0x83, 8192, 0}, {0, 2, 0x83, 10240, 2048}},
         {{2048, 2048, 1}, {10240, 2048, 3}}},
        {"an extended chain whose second link points back at the first",
         {{0, 0, 0x05, 2048, 20000},
          {2048, 0, 0x83, 64, 1000},
          {2048, 1, 0x05, 4096, 4096},
          {6144, 0, 0x83, 64, 1000},
          {6144, 1, 0x05, 0, 20000}},
         {{2048, 20000, 1}, {2112, 1000, 5}, {6208, 1000, 6}}},
        {"an extended chain whose link points at itself",
         {{0, 0, 0x05, 2048, 20000}, {2048, 0, 0x83, 64, 1000}, {2048, 1, 0x05, 0, 20000}},
         {{2048, 20000, 1}, {2112, 1000, 5}}},
        {"a logical partition reaching past its extended container and the disk",
         {{0, 0, 0x05, 2048, 4096}, {2048, 0, 0x83, 64, 60000}},
         {{2048, 4096, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(16 * MiB);
        ASSERT_TRUE(pelmo_test::WriteMbrSlots(m_image, c.slots));
        LayoutAnswer a = AskLayout();
        ExpectEntries(a, c.want);
    }
}

// Offsets inside a GPT made by sfdisk on a 512-byte-sector disk.
constexpr uint64_t kPrimaryHeader = 512;
constexpr uint64_t kPrimaryEntries = 1024;
constexpr uint64_t kHeaderCrc = 16;  // within the header

TEST_F(HostileTable, GptWithFailingChecksumsFallsBackToItsBackupOrHasNoPartitions) {
    const uint64_t bytes = 16 * MiB;
    const uint64_t backupHeader = bytes - 512;
    // The backup header is the last sector, and its entry array takes the 32 sectors before it
    // (128 entries of 128 bytes), so the array starts 33 sectors from the end.
    const uint64_t backupEntries = bytes - 33 * 512;
    struct Case {
        const char* what;
        // Byte offsets on the disk, one byte flipped at each. Offset 56 in an entry array is the
        // start of the first entry's name: the flip leaves starts and sizes intact, so only the
        // checksum can reveal it.
        std::vector<uint64_t> flips;
        bool backupUsed;  // false: no table at all
    };
    const Case cases[] = {
        {"primary header checksum", {kPrimaryHeader + kHeaderCrc}, true},
        {"primary entries checksum", {kPrimaryEntries + 56}, true},
        {"both headers", {kPrimaryHeader + kHeaderCrc, backupHeader + kHeaderCrc}, false},
        {"both entry arrays", {kPrimaryEntries + 56, backupEntries + 56}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(bytes);
        ASSERT_TRUE(pelmo_test::RunSfdisk(m_image,
                                          "label: gpt\nstart=2048,size=4096,type=L\n"
                                          "start=8192,size=2048,type=L\n"));
        for (uint64_t at : c.flips) ASSERT_TRUE(pelmo_test::FlipByte(m_image, at));
        LayoutAnswer a = AskLayout();
        // With both copies damaged the request still succeeds, but with no entries.
        if (c.backupUsed)
            ExpectEntries(a, {{2048, 4096, 1}, {8192, 2048, 2}});
        else
            ExpectEntries(a, {});
    }
}

TEST_F(HostileTable, GptEntriesOfZeroLengthOrPastTheEndAreNotInvented) {
    struct Case {
        const char* what;
        // Each edit gives a zero-based entry index, then the first and last sector, both
        // inclusive. The length is last - first + 1, so 4096 to 10239 is 6144 sectors and 8192 to
        // 8191 is 0.
        std::vector<pelmo_test::GptEntryEdit> edits;
        // Entry 3 keeps its number when entry 2 is dropped. Unlike an MBR primary, a GPT entry
        // reaching past the disk's end is not listed at all.
        std::vector<Expect> want;
    };
    const std::vector<Case> cases = {
        // Listed with length 0, which no list shows and no dump can use.
        {"zero length: the last sector just before the first",
         {{1, 8192, 8191}},
         {{2048, 4096, 1}, {8192, 0, 2}, {12288, 2048, 3}}},
        {"the last sector far before the first",
         {{1, 8192, 100}},
         {{2048, 4096, 1}, {12288, 2048, 3}}},
        {"past the end of the disk", {{1, 8192, 70000}}, {{2048, 4096, 1}, {12288, 2048, 3}}},
        {"overlapping the first entry",
         {{1, 4096, 10239}},
         {{2048, 4096, 1}, {4096, 6144, 2}, {12288, 2048, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(16 * MiB);
        ASSERT_TRUE(pelmo_test::RunSfdisk(m_image,
                                          "label: gpt\nstart=2048,size=4096,type=L\n"
                                          "start=8192,size=2048,type=L\n"
                                          "start=12288,size=2048,type=L\n"));
        ASSERT_TRUE(pelmo_test::EditGptEntries(m_image, c.edits));
        LayoutAnswer a = AskLayout();
        ExpectEntries(a, c.want);
    }
}

TEST_F(HostileTable, MoreEntriesThanTheLayoutBufferHoldsFailTheRequestWholly) {
    // 63 entries fill 2024 of discovery's 2048 bytes; 64 need 2056.
    for (int n : {63, 64, 128}) {
        SCOPED_TRACE(n);
        // Room for 128 partitions of 1 MiB each, plus the table copies and alignment.
        Make(160 * MiB);
        std::string script = "label: gpt\n";
        if (n > 128) script += "table-length: " + std::to_string(n) + "\n";
        for (int i = 0; i < n; ++i) script += ",1M,L\n";
        ASSERT_TRUE(pelmo_test::RunSfdisk(m_image, script));
        LayoutAnswer a = AskLayout();
        if (n <= 63) {
            ASSERT_TRUE(a.ok);
            EXPECT_EQ(a.entries.size(), static_cast<size_t>(n));
        } else {
            // A buffer that is too small must give an error, not a list cut off at 63 entries.
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.error, ERROR_INSUFFICIENT_BUFFER);
        }
    }
}

TEST_F(HostileTable, ReportedSectorSizesOfZeroAndAbove32KiBAreAnsweredWithoutFaulting) {
    Make(16 * MiB);
    ASSERT_TRUE(pelmo_test::RunSfdisk(m_image, "label: dos\nstart=2048,size=8192,type=83\n"));
    for (uint32_t size : {0u, 65536u}) {
        SCOPED_TRACE(size);
        // Set after sfdisk has run, so the table on the image is an ordinary one in 512-byte
        // sectors and only the reported size is odd.
        m_plan->ReportSectorSize(size);
        const DriveAnswer geometry =
            AskDrive0(IOCTL_DISK_GET_DRIVE_GEOMETRY, sizeof(DISK_GEOMETRY));
        ASSERT_TRUE(geometry.ok);
        const auto g = geometry.As<DISK_GEOMETRY>();
        EXPECT_EQ(g.BytesPerSector, size);
        // Cylinders come from the disk's bytes and a fixed 512, giving 16777216 / 8225280 = 2 for
        // both sizes. Dividing by the reported size would fault on 0.
        EXPECT_EQ(g.Cylinders.QuadPart, static_cast<LONGLONG>(16 * MiB / (255 * 63 * 512)));
        LayoutAnswer a = AskLayout();
        // Offsets and lengths stay in 512-byte sectors whatever size is reported. Only the hidden
        // sector count follows it: 1048576 / 65536 = 16, or 2048 when the size is 0.
        ExpectEntries(a, {{2048, 8192, 1}});
        // Hidden sectors count in the reported unit; with none, in 512 bytes.
        EXPECT_EQ(a.entries[0].HiddenSectors, size ? 2048u * 512 / size : 2048u);
    }
}

}  // namespace
}  // namespace kernel_test
