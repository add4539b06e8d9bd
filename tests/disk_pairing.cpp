// The records' pairing rule and type names over hand-made records: GPT
// entries pair by type GUID, MBR entries by type byte, one of each through
// the MBR counterpart of the GPT type; GPT types show names of their own, or
// their GUID; types that do not match the layout are not kept.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_record.h"
#include "platform/kernel/layout.h"
#include "tests/support/gpt_types.h"
#include "tests/support/size_units.h"

namespace {

using pelmo_test::MiB;

// Reports text that does not parse, quoting it. EXPECT_ is used because a fatal ASSERT_ needs a
// function that returns void.
GUID Guid(const char* text) {
    GUID g;
    EXPECT_TRUE(platform::ParseGuid(text, &g)) << text;
    return g;
}

using gpt_type::kBiosBoot;
using gpt_type::kEfi;
using gpt_type::kHome;
using gpt_type::kLinux;
using gpt_type::kLuks;
using gpt_type::kRoot;
// A type in no list, in lower case: its name shows it in upper case.
const char kMadeUp[] = "5b1d3b2f-8e6a-4c21-9f0d-7a3e2c9b14d6";

// For a GPT entry the type byte is its MBR counterpart, or 0 where it has none. Many GPT types
// share 0 or 0x83, so the byte alone cannot tell them apart.
struct Part {
    BYTE type;         // as the layout reports it
    const char* guid;  // GPT type, or null for an MBR entry
};

// A disk whose partitions follow one another from 1 MiB, 1 MiB each, with
// extents of the table kind given and, when `withTypes`, the GUIDs.
struct Disk {
    // Raw bytes of a drive layout: an 8-byte header that begins with the partition count, then one
    // 32-byte entry for each partition.
    std::vector<BYTE> layout;
    // Same idea for the GUIDs: an 8-byte header that begins with the count, then 16 bytes for each
    // partition, in the order of the layout's entries.
    std::vector<BYTE> types;
    PELMO_TABLE_EXTENTS extents{};
    DISK_GEOMETRY geometry{};

    // Two partitions, for example, give a layout of 8 + 2 * 32 = 72 bytes and types of 8 + 2 * 16
    // = 40 bytes. Both counts must agree, or the record drops the types.
    Disk(const std::vector<Part>& parts, DWORD tableType) {
        const DWORD count = static_cast<DWORD>(parts.size());
        layout.assign(8 + 32 * count, 0);
        types.assign(8 + 16 * count, 0);
        std::memcpy(layout.data(), &count, 4);
        std::memcpy(types.data(), &count, 4);
        for (DWORD i = 0; i < count; ++i) {
            PARTITION_INFORMATION e{};
            e.PartitionNumber = i + 1;
            e.PartitionType = parts[i].type;
            // Entry 0 starts at 1 MiB, entry 1 at 2 MiB, and so on, so partitions neither overlap
            // nor touch the table.
            e.StartingOffset.QuadPart = (1 + i) * MiB;
            e.PartitionLength.QuadPart = MiB;
            std::memcpy(layout.data() + 8 + 32 * i, &e, 32);
            // An MBR entry leaves its GUID slot zeroed. The MBR records below are still handed
            // these types, yet they pair by type byte, as the table kind in the extents demands.
            if (parts[i].guid) {
                const GUID g = Guid(parts[i].guid);
                std::memcpy(types.data() + 8 + 16 * i, &g, 16);
            }
        }
        extents.TableType = tableType;
        extents.ExtentCount = 1;
        extents.Extent[0].Length.QuadPart = 512;
        geometry.BytesPerSector = 512;
    }
    // The caller owns the record. Without types it gets a null pointer and length 0, while the
    // extents still state the table kind.
    CDiskRecord* Record(const char* name, bool withTypes = true) {
        return new CDiskRecord(
            name, name, &geometry, reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(layout.data()),
            static_cast<DWORD>(layout.size()), &extents,
            withTypes ? reinterpret_cast<PELMO_PARTITION_TYPES*>(types.data()) : nullptr,
            withTypes ? static_cast<DWORD>(types.size()) : 0);
    }
};

// Every partition of the records as "record:number", and the names.
std::vector<std::string> Receivers(const std::vector<const CDiskRecord*>& disks,
                                   const CDiskRecord* src, DWORD number) {
    // The destination's record is the one asked, with the source's record passed in. Unlike the
    // destination list, this does not leave out the source itself. Results come in the order of
    // the disks, then of their entries, and the expected lists rely on that.
    std::vector<std::string> got;
    for (const CDiskRecord* dst : disks)
        for (DWORD i = 0; i < dst->GetPartitionCount(); ++i)
            if (dst->CanReceive(src, src->FindPartition(number), dst->GetPartition(i)))
                got.push_back(std::string(dst->GetDisplayName()) + ":" +
                              std::to_string(dst->GetPartition(i)->PartitionNumber));
    return got;
}

// G:3 and G:4 both carry 0x83 but differ in GUID, so neither receives the other, while each pairs
// with M:1 and M:4 through that byte. G:1, G:5 and G:8 carry 0 and pair by GUID alone. The rule
// holds in both directions: M:1 is received by G:3, G:4 and G:6, and they by it.
TEST(CanReceive, GptByGuidMbrByByteAndOneOfEachThroughTheMbrCounterpart) {
    Disk gpt({{0, kLuks},
              {0, kLuks},
              {0x83, kHome},
              {0x83, kRoot},
              {0, kBiosBoot},
              {0x83, kLinux},
              {0xEF, kEfi},
              {0, kMadeUp}},
             PELMO_TABLE_GPT);
    Disk mbr({{0x83, nullptr}, {0xEF, nullptr}, {0x05, nullptr}, {0x83, nullptr}}, PELMO_TABLE_MBR);
    std::unique_ptr<CDiskRecord> g(gpt.Record("G"));
    std::unique_ptr<CDiskRecord> m(mbr.Record("M"));
    const std::vector<const CDiskRecord*> disks = {g.get(), m.get()};
    struct Case {
        const CDiskRecord* disk;
        DWORD number;
        std::vector<std::string> receivers;  // the source itself included
    };
    const Case cases[] = {
        {g.get(), 1, {"G:1", "G:2"}},
        {g.get(), 3, {"G:3", "M:1", "M:4"}},
        {g.get(), 4, {"G:4", "M:1", "M:4"}},
        {g.get(), 5, {"G:5"}},
        {g.get(), 6, {"G:6", "M:1", "M:4"}},
        {g.get(), 7, {"G:7", "M:2"}},
        {g.get(), 8, {"G:8"}},
        {m.get(), 1, {"G:3", "G:4", "G:6", "M:1", "M:4"}},
        {m.get(), 2, {"G:7", "M:2"}},
        {m.get(), 3, {}},  // an extended container pairs with nothing, itself included
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.disk->GetDisplayName()) + ":" + std::to_string(c.number));
        EXPECT_EQ(Receivers(disks, c.disk, c.number), c.receivers);
    }
    // Entries 0 and 1 are both LUKS and would pair, so in each of these calls the null argument
    // alone causes the refusal.
    EXPECT_FALSE(g->CanReceive(nullptr, g->GetPartition(0), g->GetPartition(1)));
    EXPECT_FALSE(g->CanReceive(g.get(), nullptr, g->GetPartition(1)));
    EXPECT_FALSE(g->CanReceive(g.get(), g->GetPartition(0), nullptr));
}

TEST(CanReceive, AGptEntryWhoseGuidIsNotKnownPairsWithMbrEntriesOnly) {
    // A GPT disk that could not say its types: its entries carry type bytes
    // alone, 0 for most GPT types, which must not pair them with each other.
    Disk gpt({{0, kLuks}, {0, kBiosBoot}, {0x83, kHome}, {0x83, kRoot}}, PELMO_TABLE_GPT);
    Disk other({{0, kLuks}, {0x83, kHome}}, PELMO_TABLE_GPT);
    // The second entry has type byte 0, the same as a GPT entry without a counterpart, to show
    // that 0 does not join the two table kinds.
    Disk mbr({{0x83, nullptr}, {0, nullptr}}, PELMO_TABLE_MBR);
    // The GUIDs are withheld but the extents still say GPT, so the record knows that its type
    // bytes are not enough to pair by.
    std::unique_ptr<CDiskRecord> bare(gpt.Record("B", false));
    std::unique_ptr<CDiskRecord> known(other.Record("K"));
    std::unique_ptr<CDiskRecord> m(mbr.Record("M"));
    const std::vector<const CDiskRecord*> disks = {bare.get(), known.get(), m.get()};
    // Not even itself, nor M:2 with the same byte 0: there is neither a GUID nor a counterpart to
    // compare.
    EXPECT_EQ(Receivers(disks, bare.get(), 1), (std::vector<std::string>{}));
    // B:3 and B:4 share 0x83, but between GPT entries only known GUIDs count, so just the MBR
    // entry is left.
    EXPECT_EQ(Receivers(disks, bare.get(), 3), (std::vector<std::string>{"M:1"}));
    // K:2 matches itself by GUID. B:3 was built from the same GUID, but its record does not know
    // that and so cannot claim the match.
    EXPECT_EQ(Receivers(disks, known.get(), 2), (std::vector<std::string>{"K:2", "M:1"}));
    EXPECT_EQ(Receivers(disks, m.get(), 1), (std::vector<std::string>{"B:3", "B:4", "K:2", "M:1"}));
    EXPECT_EQ(bare->GetPartitionTypeGuid(bare->GetPartition(0)), nullptr);
    EXPECT_STREQ(bare->GetPartitionTypeName(bare->GetPartition(0)), "Unknown");
    EXPECT_STREQ(bare->GetPartitionTypeName(bare->GetPartition(2)), "Linux Ext2");

    // Records made without extents or types, as before: byte against byte.
    DISK_GEOMETRY geometry{};
    geometry.BytesPerSector = 512;
    std::unique_ptr<CDiskRecord> plain(new CDiskRecord(
        "P", "P", &geometry, reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(mbr.layout.data()),
        static_cast<DWORD>(mbr.layout.size())));
    // Here 0 against 0 does pair, because nothing marks this record as GPT. The last check below
    // sets 0 against 0x83, which does not.
    EXPECT_TRUE(plain->CanReceive(plain.get(), plain->GetPartition(1), plain->GetPartition(1)));
    EXPECT_TRUE(plain->CanReceive(m.get(), m->GetPartition(0), plain->GetPartition(0)));
    EXPECT_FALSE(plain->CanReceive(m.get(), m->GetPartition(1), plain->GetPartition(0)));
}

// One mismatch drops all the types, not just the entry affected: with a GUID short, entry 0's own
// GUID is still complete, yet the record reports none.
TEST(CanReceive, TypesThatDoNotMatchTheLayoutAreNotKept) {
    Disk gpt({{0, kLuks}, {0, kBiosBoot}}, PELMO_TABLE_GPT);
    std::vector<BYTE> types = gpt.types;
    const DWORD three = 3;
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        DWORD length;
    };
    std::vector<BYTE> otherCount = types;
    // Only the count changes: it claims three GUIDs, which would take 56 bytes, while the buffer
    // stays at 40 and the layout has two entries.
    std::memcpy(otherCount.data(), &three, 4);
    const Case cases[] = {
        {"another count", otherCount, static_cast<DWORD>(otherCount.size())},
        {"a GUID short", types, static_cast<DWORD>(types.size() - 1)},
        {"the header only", types, 8},
        {"less than the header", types, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer really holds 40 bytes in every case; the shorter lengths of 39, 8 and 7 are
        // only declared, so the check has to go by the length passed in.
        CDiskRecord r("p", "n", &gpt.geometry,
                      reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(gpt.layout.data()),
                      static_cast<DWORD>(gpt.layout.size()), &gpt.extents,
                      reinterpret_cast<const PELMO_PARTITION_TYPES*>(c.bytes.data()), c.length);
        EXPECT_EQ(r.GetPartitionTypeGuid(r.GetPartition(0)), nullptr);
        // With its GUID unknown, a GPT entry of type byte 0 does not pair even with itself.
        EXPECT_FALSE(r.CanReceive(&r, r.GetPartition(0), r.GetPartition(0)));
        EXPECT_STREQ(r.GetPartitionTypeName(r.GetPartition(0)), "Unknown");
    }

    // A copy: the creator's buffer may change or go away.
    std::unique_ptr<CDiskRecord> kept(gpt.Record("k"));
    // Overwrites the GUIDs but not the header. Had the record kept a pointer to the buffer, the
    // names checked below would no longer be found.
    std::fill(gpt.types.begin() + 8, gpt.types.end(), 0xEE);
    ASSERT_NE(kept->GetPartitionTypeGuid(kept->GetPartition(0)), nullptr);
    EXPECT_STREQ(kept->GetPartitionTypeName(kept->GetPartition(0)), "LUKS");
    EXPECT_STREQ(kept->GetPartitionTypeName(kept->GetPartition(1)), "BIOS boot");
}

// The order of choice is the GUID's own name, then the name of the type byte, then the GUID in
// upper case when the byte is 0. So home shows its own name although its byte is 0x83, kLinux
// falls back to "Linux Ext2", and kEfi shows "Unknown" because its byte 0xEF is set but has no
// name.
TEST(GetPartitionTypeName, GptTypesShowTheirOwnNameTheirMbrTypesNameOrTheirGuid) {
    Disk gpt({{0, kLuks},
              {0x83, kHome},
              {0x83, kRoot},
              {0, kBiosBoot},
              {0, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
              {0, "7C3457EF-0000-11AA-AA11-00306543ECAC"},
              {0, "6A898CC3-1DD2-11B2-99A6-080020736631"},
              {0, "B921B045-1DF0-41C3-AF44-4C6F280D3FAE"},
              {0x83, kLinux},
              {0x07, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
              {0x82, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
              {0xEF, kEfi},
              {0, kMadeUp}},
             PELMO_TABLE_GPT);
    std::unique_ptr<CDiskRecord> r(gpt.Record("g"));
    const std::vector<std::string> names = {"LUKS",
                                            "Linux home",
                                            "Linux root (x86-64)",
                                            "BIOS boot",
                                            "MS reserved",
                                            "Apple APFS",
                                            "ZFS",
                                            "Linux root (ARM64)",
                                            "Linux Ext2",
                                            "NTFS",
                                            "Linux Swap",
                                            "Unknown",
                                            "5B1D3B2F-8E6A-4C21-9F0D-7A3E2C9B14D6"};
    // Fatal, because the loop below uses the entry's index in `names`.
    ASSERT_EQ(r->GetPartitionCount(), names.size());
    for (DWORD i = 0; i < r->GetPartitionCount(); ++i)
        EXPECT_EQ(r->GetPartitionTypeName(r->GetPartition(i)), names[i]) << "entry " << i;

    // An entry that is not one of the record's shows its type byte's name.
    PARTITION_INFORMATION outside = *r->GetPartition(0);
    // The copy keeps partition number 1 of a LUKS entry, yet gets no GUID: the record goes by
    // where the entry lies, not by what it contains.
    outside.PartitionType = 0x83;
    EXPECT_STREQ(r->GetPartitionTypeName(&outside), "Linux Ext2");
    EXPECT_EQ(r->GetPartitionTypeGuid(&outside), nullptr);
    // Points into the record's own entries but 4 bytes past the start of one, so being inside the
    // buffer is not enough; the address must be that of an entry.
    const auto* misaligned = reinterpret_cast<const PARTITION_INFORMATION*>(
        reinterpret_cast<const BYTE*>(r->GetPartition(0)) + 4);
    EXPECT_EQ(r->GetPartitionTypeGuid(misaligned), nullptr);

    // Null tells the caller to fall back to the type byte's name; it does not mean that the GUID
    // is invalid.
    GUID unnamed = Guid(kLinux);
    EXPECT_EQ(GptPartitionTypeName(unnamed), nullptr);  // shown by its MBR type
    EXPECT_STREQ(GptPartitionTypeName(Guid(kHome)), "Linux home");
}

TEST(IsContainerType, TheThreeExtendedTypes) {
    // The counter is an int because a BYTE would wrap from 255 to 0 and the loop would not end.
    for (int type = 0; type < 256; ++type)
        EXPECT_EQ(IsContainerType(static_cast<BYTE>(type)),
                  type == 0x05 || type == 0x0F || type == 0x85)
            << type;
}

}  // namespace
