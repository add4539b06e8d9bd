/*
 * Exercises a disk record and its partition helper functions on data built in memory, so no real
 * drive is needed. MakeLayout packs Entry values into the raw bytes of a drive layout, Geometry
 * supplies the sector size and media type, and a record is built from these together with a byte
 * count. The tests then read the record back through its getters, lookups, text formatters and
 * overlap check. The byte count passed along, not the count inside the layout, is what bounds the
 * readable entries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_record.h"
#include "tests/support/size_units.h"

namespace {

// Owns the raw layout bytes. The pointer from get() points into the vector, so it holds only while
// this buffer lives and is not resized.
struct LayoutBuffer {
    std::vector<BYTE> bytes;
    DRIVE_LAYOUT_INFORMATION* get() {
        return reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(bytes.data());
    }
};

LayoutBuffer MakeLayout(const std::vector<PARTITION_INFORMATION>& entries) {
    LayoutBuffer layout;
    // The layout is 8 bytes ahead of the entries, then 32 bytes per entry, so two entries take 8 +
    // 64 = 72 bytes. These literals must match the structures' real sizes, or the entries land at
    // the wrong offsets.
    layout.bytes.assign(8 + 32 * entries.size(), 0);
    const DWORD count = static_cast<DWORD>(entries.size());
    std::memcpy(layout.bytes.data(), &count, 4);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!entries.empty()) std::memcpy(layout.bytes.data() + 8, entries.data(), 32 * entries.size());
    return layout;
}

PARTITION_INFORMATION Entry(DWORD number, BYTE type, LONGLONG start, LONGLONG length) {
    // Value initialisation zeroes the fields not set below, so no test depends on leftover memory.
    PARTITION_INFORMATION entry{};
    entry.PartitionNumber = number;
    entry.PartitionType = type;
    entry.StartingOffset.QuadPart = start;
    entry.PartitionLength.QuadPart = length;
    return entry;
}

DISK_GEOMETRY Geometry(DWORD sector, MEDIA_TYPE media) {
    DISK_GEOMETRY g{};
    g.BytesPerSector = sector;
    g.MediaType = media;
    return g;
}

TEST(DiskRecord, CopiesEverythingItIsGiven) {
    DISK_GEOMETRY geometry = Geometry(4096, RemovableMedia);
    LayoutBuffer layout = MakeLayout({Entry(1, 7, 1 << 20, 8 << 20)});
    char path[] = "\\\\.\\PhysicalDrive3";
    char name[] = "Drive3";
    CDiskRecord record(path, name, &geometry, layout.get(),
                       static_cast<DWORD>(layout.bytes.size()));
    // The creator's buffers may go away or change: the record keeps copies.
    std::memset(path, 'x', sizeof path - 1);
    // Stopping one byte short keeps the terminating zero, so the buffer is still a valid string
    // after the overwrite.
    std::memset(name, 'y', sizeof name - 1);
    geometry.BytesPerSector = 1;
    std::fill(layout.bytes.begin(), layout.bytes.end(), 0xEE);

    EXPECT_STREQ(record.GetPath(), "\\\\.\\PhysicalDrive3");
    EXPECT_STREQ(record.GetDisplayName(), "Drive3");
    EXPECT_EQ(record.GetSectorSize(), 4096u);
    EXPECT_EQ(record.GetMediaType(), RemovableMedia);
    ASSERT_EQ(record.GetPartitionCount(), 1u);
    EXPECT_EQ(record.GetPartition(0)->PartitionLength.QuadPart, 8 << 20);
    // Compares pointers, not contents: the lookup must return the stored entry itself.
    EXPECT_EQ(record.FindPartition(1), record.GetPartition(0));
}

TEST(DiskRecord, NullNameShowsThePath) {
    DISK_GEOMETRY geometry = Geometry(512, FixedMedia);
    CDiskRecord record("\\\\.\\PhysicalDrive0", nullptr, &geometry, nullptr, 0);
    EXPECT_STREQ(record.GetDisplayName(), "\\\\.\\PhysicalDrive0");
}

TEST(DiskRecord, WithoutLayoutHasNoPartitions) {
    DISK_GEOMETRY geometry = Geometry(512, FixedMedia);
    LayoutBuffer layout = MakeLayout({Entry(1, 7, 0, 1 << 20)});
    // Each record lacks one half of the pair: this one has a length without a pointer, the next a
    // valid pointer with length zero. Either gap must give no partitions, even though the second
    // layout's header claims one.
    CDiskRecord noLayout("p", "n", &geometry, nullptr, 40);
    CDiskRecord zeroBytes("p", "n", &geometry, layout.get(), 0);
    for (const CDiskRecord* record : {&noLayout, &zeroBytes}) {
        EXPECT_EQ(record->GetPartitionCount(), 0u);
        EXPECT_EQ(record->FindPartition(1), nullptr);
        EXPECT_EQ(record->FindPartition(0), nullptr);
    }
}

TEST(DiskRecord, FindPartitionTakesTheFirstOfEqualNumbers) {
    DISK_GEOMETRY geometry = Geometry(512, FixedMedia);
    // Number 5 occurs at indexes 1 and 2 with different types and lengths. The pointer comparison
    // below shows that index 1 wins.
    LayoutBuffer layout =
        MakeLayout({Entry(2, 7, 0, 1), Entry(5, 6, 0, 2), Entry(5, 7, 0, 3), Entry(9, 7, 0, 4)});
    CDiskRecord record("p", "n", &geometry, layout.get(), static_cast<DWORD>(layout.bytes.size()));
    EXPECT_EQ(record.FindPartition(5), record.GetPartition(1));
    EXPECT_EQ(record.FindPartition(9), record.GetPartition(3));
    EXPECT_EQ(record.FindPartition(3), nullptr);
}

TEST(DiskRecord, CountNeverReachesBeyondTheCopy) {
    // A header that claims more entries than the bytes hold: only the entries
    // that lie wholly inside the copy are counted.
    DISK_GEOMETRY geometry = Geometry(512, FixedMedia);
    LayoutBuffer layout = MakeLayout({Entry(1, 7, 0, 1), Entry(2, 7, 0, 1)});
    const DWORD claimed = 1000;
    std::memcpy(layout.bytes.data(), &claimed, 4);
    // Of the 72 bytes, 68 are handed over. The first entry ends at byte 40 and fits; the second
    // would end at 72 and is dropped, though the header claims 1000.
    CDiskRecord record("p", "n", &geometry, layout.get(),
                       static_cast<DWORD>(layout.bytes.size() - 4));
    EXPECT_EQ(record.GetPartitionCount(), 1u);
    EXPECT_EQ(record.FindPartition(2), nullptr);
    // Four bytes hold the count but not the whole 8 bytes before the first entry, so nothing can
    // be counted.
    CDiskRecord tiny("p", "n", &geometry, layout.get(), 4);
    EXPECT_EQ(tiny.GetPartitionCount(), 0u);
}

TEST(DiskRecord, Texts) {
    DISK_GEOMETRY geometry = Geometry(512, FixedMedia);
    CDiskRecord record("p", "n", &geometry, nullptr, 0);
    // Sizes are cut down to whole units of 1048576 bytes: 1048575 gives 0, and 2^63 - 1 gives 2^43
    // - 1 = 8796093022207. The number 4294967295 would print as -1 if it were treated as signed.
    struct Case {
        LONGLONG length;
        DWORD number;
        const char* size;
        const char* numberText;
    } cases[] = {
        {1048576, 3, "1 MB", "3"},
        {1048575, 0, "0 MB", "0"},
        {2147483648LL, 4294967295u, "2048 MB", "4294967295"},
        {0x7FFFFFFFFFFFFFFFLL, 17, "8796093022207 MB", "17"},
    };
    for (const Case& c : cases) {
        PARTITION_INFORMATION entry = Entry(c.number, 7, 0, c.length);
        // The formatter returns an array that the caller owns, so it is held in a char[] pointer,
        // which releases it with delete[].
        std::unique_ptr<char[]> size(record.FormatPartitionSize(&entry));
        std::unique_ptr<char[]> number(record.FormatPartitionNumber(&entry));
        EXPECT_STREQ(size.get(), c.size) << c.length;
        EXPECT_STREQ(number.get(), c.numberText);
    }
}

TEST(PartitionTypeName, CoversEveryByte) {
    const std::pair<int, const char*> named[] = {
        {0, "Unused"},       {1, "FAT"},          {2, "Xenix"}, {3, "Xenix"}, {4, "FAT"},
        {5, "Ext"},          {6, "FAT32"},        {7, "NTFS"},  {11, "FAT"},  {12, "FAT"},
        {14, "Huge"},        {15, "Extended"},    {65, "PReP"}, {66, "LDM"},  {99, "Unix"},
        {130, "Linux Swap"}, {131, "Linux Ext2"},
    };
    // The counter is an int because a BYTE would wrap from 255 to 0 and the loop would never end.
    for (int type = 0; type < 256; ++type) {
        const char* expected = "Unknown";
        for (const auto& row : named)
            if (row.first == type) expected = row.second;
        EXPECT_STREQ(PartitionTypeName(static_cast<BYTE>(type)), expected) << type;
    }
    DISK_GEOMETRY geometry = Geometry(512, FixedMedia);
    CDiskRecord record("p", "n", &geometry, nullptr, 0);
    // 0x83 is 131 in the table above, so the member must agree with the free function.
    PARTITION_INFORMATION entry = Entry(1, 0x83, 0, 1);
    EXPECT_STREQ(record.GetPartitionTypeName(&entry), "Linux Ext2");
}

TEST(IsListable, NeedsLengthAndNoContainer) {
    // Only a length of exactly zero rules out an ordinary type, so -1 still passes. Types 5, 15
    // and 0x85 are refused despite having a length.
    struct Case {
        BYTE type;
        LONGLONG length;
        bool listable;
    } cases[] = {
        {7, 1, true},        {0, 512, true},       {0xFF, 1LL << 40, true}, {7, 0, false},
        {5, 1 << 20, false}, {15, 1 << 20, false}, {0x85, 1, false},        {7, -1, true},
    };
    for (const Case& c : cases) {
        PARTITION_INFORMATION entry = Entry(1, c.type, 0, c.length);
        EXPECT_EQ(IsListable(&entry), c.listable) << int(c.type) << " " << c.length;
    }
}

TEST(IsSafeDestination, NeedsBytesThatOverlapNoTableSectorAndNoOtherPartition) {
    using pelmo_test::MiB;
    // A table sector at 8 MiB; an 0x85 container from 16 to 32 MiB.
    PELMO_TABLE_EXTENTS extents{};
    extents.TableType = PELMO_TABLE_MBR;
    extents.ExtentCount = 2;
    // Extent[0] keeps its zeroed start, so it covers bytes 0 to 511, the first sector.
    extents.Extent[0].Length.QuadPart = 512;
    extents.Extent[1].StartingOffset.QuadPart = 8 * MiB;
    extents.Extent[1].Length.QuadPart = 512;
    struct Case {
        PARTITION_INFORMATION entry;
        bool safe;
    };
    // All rows go into one layout, so each is judged against the others, and changing one can
    // alter another's result. Ranges exclude their end: the first runs from 1 to 8 MiB and only
    // touches the table sector. Numbers 4 and 5 both lie wholly inside the container, yet only 5
    // is accepted as a logical.
    const Case cases[] = {
        {Entry(1, 0x83, MiB, 7 * MiB), true},         // ends where the table sector begins
        {Entry(2, 0x83, 8 * MiB + 256, MiB), false},  // from inside the table sector
        {Entry(3, 0x85, 16 * MiB, 16 * MiB), false},  // the container over its logicals
        {Entry(5, 0x83, 17 * MiB, MiB), true},        // a logical inside it
        {Entry(6, 0x83, 31 * MiB, 2 * MiB), false},   // a logical sticking out of it
        {Entry(4, 0x83, 20 * MiB, MiB), false},       // a primary inside it
        {Entry(7, 0x83, 40 * MiB, 0), true},          // nothing to write
        {Entry(8, 0x83, 48 * MiB, -1), false},
        {Entry(9, 0x83, -MiB, 2 * MiB), false},
        {Entry(10, 0x83, 0x7FFFFFFFFFFFF000LL, 0x2000), false},  // past 2^63
    };
    std::vector<PARTITION_INFORMATION> entries;
    for (const Case& c : cases) entries.push_back(c.entry);
    LayoutBuffer layout = MakeLayout(entries);
    DISK_GEOMETRY geometry = Geometry(512, FixedMedia);
    CDiskRecord record("p", "n", &geometry, layout.get(), static_cast<DWORD>(layout.bytes.size()),
                       &extents);
    // Entries keep the order in which they were packed, so index i selects both the partition and
    // its expected result.
    for (DWORD i = 0; i < record.GetPartitionCount(); ++i)
        EXPECT_EQ(record.IsSafeDestination(record.GetPartition(i)), cases[i].safe)
            << "partition " << record.GetPartition(i)->PartitionNumber;

    // Without extents only sector 0 is known, in the disk's sector size.
    for (DWORD sector : {0u, 512u, 4096u}) {
        SCOPED_TRACE(sector);
        const PARTITION_INFORMATION shallow = Entry(1, 0x83, 2048, MiB);
        LayoutBuffer one = MakeLayout({shallow});
        DISK_GEOMETRY g = Geometry(sector, FixedMedia);
        CDiskRecord bare("p", "n", &g, one.get(), static_cast<DWORD>(one.bytes.size()));
        // The partition starts at byte 2048. A 4096-byte sector 0 reaches past that and overlaps
        // it, a 512-byte one ends well before, and a sector size of 0 must not block it either.
        EXPECT_EQ(bare.IsSafeDestination(bare.GetPartition(0)), sector != 4096);
    }
}

}  // namespace
