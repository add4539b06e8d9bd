// The program's own request for the GPT type GUID of each partition of the
// layout: one GUID per layout entry, in the layout's order, as the GPT keeps
// it on disk; zeros for every partition of an MBR.
#include <cstdio>
#include <cstring>

#include "platform/kernel/layout.h"
#include "tests/support/gpt_types.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

namespace kernel_test {
namespace {

using pelmo_test::MiB;

// The reserved field starts as all ones, so a 0 found there later must have come from the answer.
struct Types {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    DWORD count = 0;
    DWORD reserved = 0xFFFFFFFFu;
    std::vector<GUID> guids;
};

// Splits the raw answer into a count at byte 0, a reserved word at byte 4 and GUIDs of 16 bytes
// from byte 8. The default buffer has room for 255 GUIDs. A failed request returns early, with the
// count still 0 and no GUIDs.
Types AskTypes(DWORD bufferSize = 4096, DWORD access = GENERIC_READ, DWORD flags = 0) {
    const DriveAnswer a = AskDrive0(IOCTL_PELMO_GET_PARTITION_TYPES, bufferSize, access, flags);
    Types t;
    t.ok = a.ok;
    t.error = a.error;
    t.bytes = a.bytes;
    if (!t.ok) return t;
    std::memcpy(&t.count, a.data.data(), 4);
    std::memcpy(&t.reserved, a.data.data() + 4, 4);
    // Nine GUIDs make 8 + 16 * 9 = 152 bytes. This is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(t.bytes, 8 + 16 * t.count);
    t.guids.resize(t.count);
    // An empty vector's data() may be null, which memcpy does not allow even for a length of 0.
    if (t.count) std::memcpy(t.guids.data(), a.data.data() + 8, 16 * t.count);
    return t;
}

// Counts the entries of the ordinary layout request, which the type request must match one for
// one. Layout entries take 32 bytes against 16 for a GUID, hence the larger buffer.
DWORD LayoutCount() {
    const LayoutAnswer l = AskLayout(1 << 16);
    EXPECT_TRUE(l.ok);
    return l.count;
}

// Writes a GUID as sfdisk prints it, in upper case. The first three fields are printed as numbers
// and the last eight bytes in memory order, so bytes AF 3D C6 0F on disk read 0FC63DAF on a
// little-endian machine. The text is 36 characters and a terminator, which fits in 40.
std::string Text(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// A GUID has no padding (4 + 2 + 2 + 8 bytes), so comparing its memory compares exactly its
// fields.
bool IsZero(const GUID& g) {
    const GUID zero{};
    return std::memcmp(&g, &zero, sizeof g) == 0;
}

// Types with and without an MBR counterpart, and one no list names.
const char* const kGptTypes[] = {
    gpt_type::kLuks,  gpt_type::kHome, gpt_type::kBiosBoot, gpt_type::kReserved,  gpt_type::kMadeUp,
    gpt_type::kLinux, gpt_type::kEfi,  gpt_type::kSwap,     gpt_type::kBasicData,
};

using PartitionTypes = ImageTable;

TEST_F(PartitionTypes, AGptAnswersEachEntrysTypeGuidAsSfdiskReadsIt) {
    std::string script = "label: gpt\n";
    for (const char* type : kGptTypes) script += ",1M," + std::string(type) + "\n";
    Make(16 * MiB, script);
    const Types t = AskTypes();
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(t.reserved, 0u);
    EXPECT_EQ(t.count, LayoutCount());
    const pelmo_test::SfdiskTable sfdisk = pelmo_test::SfdiskJson(m_image);
    ASSERT_TRUE(sfdisk.ok);
    // Guards the indexing of sfdisk's list in the loop below.
    ASSERT_EQ(t.count, sfdisk.partitions.size());
    for (size_t i = 0; i < t.guids.size(); ++i)
        EXPECT_EQ(Text(t.guids[i]), sfdisk.partitions[i].type) << "entry " << i;

    // The bytes are the entry array's own: entry i starts at sector 2 + i / 4
    // with its type GUID.
    for (size_t i = 0; i < t.guids.size(); ++i) {
        // The script fills the entry array from its first slot, so partition i is array entry i.
        // Entry 5 lies at 1024 + 640 = 1664, which is 128 bytes into sector 3.
        const std::vector<uint8_t> onDisk = pelmo_test::ReadBytes(m_image, 1024 + 128 * i, 16);
        // A short read must stop the test before 16 bytes are compared.
        ASSERT_EQ(onDisk.size(), 16u);
        EXPECT_EQ(std::memcmp(onDisk.data(), &t.guids[i], 16), 0) << "entry " << i;
    }

    // The same answer through a write-only, unbuffered handle.
    const Types w = AskTypes(4096, GENERIC_WRITE, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
    ASSERT_TRUE(w.ok) << w.error;
    ASSERT_EQ(w.count, t.count);
    EXPECT_EQ(std::memcmp(w.guids.data(), t.guids.data(), 16 * t.count), 0);
}

// Each pass has two primaries, one container and three logicals, six entries in all. Even type ef,
// which has a GPT counterpart, must come back as zeros and not as a translated GUID.
TEST_F(PartitionTypes, AnMbrAnswersZerosForEveryEntryContainersAndLogicalsIncluded) {
    for (const char* container : {"5", "f", "85"}) {
        SCOPED_TRACE(container);
        Make(32 * MiB, std::string("label: dos\n,4M,83\n,4M,ef\n,,") + container +
                           "\n,4M,83\n,4M,7\n,4M,82\n");
        const Types t = AskTypes();
        ASSERT_TRUE(t.ok) << t.error;
        EXPECT_EQ(t.count, 6u);
        EXPECT_EQ(t.count, LayoutCount());
        for (const GUID& g : t.guids) EXPECT_TRUE(IsZero(g)) << Text(g);
    }
}

// A missing table is a successful answer of just the 8-byte header, not an error.
TEST_F(PartitionTypes, ADiskWithoutATableAnswersNoEntries) {
    Make(4 * MiB, "");
    const Types t = AskTypes();
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(t.bytes, 8u);
}

TEST_F(PartitionTypes, AnAnswerLargerThanTheBufferFails) {
    Make(16 * MiB, "label: gpt\n,1M,L\n,1M,S\n,1M,U\n");  // 3 entries: 56 bytes
    // 8 + 3 * 16 = 56 is the exact fit, and 55 is one byte short.
    const Types fits = AskTypes(56);
    ASSERT_TRUE(fits.ok) << fits.error;
    EXPECT_EQ(fits.count, 3u);
    const Types small = AskTypes(55);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.error, ERROR_INSUFFICIENT_BUFFER);
    // A buffer without room even for the header gets the same error as one that is slightly too
    // small.
    const Types none = AskTypes(0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, ERROR_INSUFFICIENT_BUFFER);
}

// With 4096-byte sectors the entry array at sector 2 starts at byte 8192 instead of 1024 and holds
// 32 entries to a sector, so arithmetic fixed to 512 bytes would read the wrong place.
TEST(LoopPartitionTypes, A4096ByteSectorGptAnswersItsTypesInTheLayoutsOrder) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    pelmo_test::TempDir dir;
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(pelmo_test::MakeImage(image, 64 * MiB));
    pelmo_test::LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.Ok());
    std::string script = "label: gpt\n";
    for (const char* type : kGptTypes) script += ",4M," + std::string(type) + "\n";
    ASSERT_TRUE(pelmo_test::RunSfdisk(loop.Node(), script));
    platform::SetDriveTable(std::vector<std::string>{loop.Node()});
    const Types t = AskTypes();
    // Asked while drive 0 still names the loop device. The drive table is cleared before the first
    // check of the answers, so a failed ASSERT there cannot leave it pointing at this device.
    const DWORD layoutCount = LayoutCount();
    platform::SetDriveTable(std::vector<std::string>{});
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(t.count, layoutCount);
    const pelmo_test::SfdiskTable sfdisk = pelmo_test::SfdiskJson(loop.Node());
    ASSERT_TRUE(sfdisk.ok);
    // Shows that sfdisk, too, read the table in 4096-byte sectors; otherwise the comparison would
    // not cover this case.
    ASSERT_EQ(sfdisk.sectorSize, 4096u);
    ASSERT_EQ(t.count, sfdisk.partitions.size());
    for (size_t i = 0; i < t.guids.size(); ++i)
        EXPECT_EQ(Text(t.guids[i]), sfdisk.partitions[i].type) << "entry " << i;
}

TEST(ParseGuid, ReadsEitherCaseAndRefusesAnythingElse) {
    GUID g;
    ASSERT_TRUE(platform::ParseGuid("0fc63daf-8483-4772-8e79-3d69d8477de4", &g));
    EXPECT_EQ(g.Data1, 0x0FC63DAFu);
    EXPECT_EQ(g.Data2, 0x8483u);
    EXPECT_EQ(g.Data3, 0x4772u);
    // The last two groups of the text fill Data4 byte by byte in reading order, with no swapping.
    const BYTE tail[8] = {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
    EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
    EXPECT_EQ(Text(g), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    ASSERT_TRUE(platform::ParseGuid("CA7D7CCB-63ED-4C53-861C-1742536059CC", &g));
    EXPECT_EQ(Text(g), "CA7D7CCB-63ED-4C53-861C-1742536059CC");
    // In turn: empty, one digit short, one digit too long, a wrong separator, a letter that is not
    // hex, and a brace in place of the first digit. The last three have the right length, so a
    // length check alone would accept them.
    for (const char* bad :
         {"", "0FC63DAF-8483-4772-8E79-3D69D8477DE", "0FC63DAF-8483-4772-8E79-3D69D8477DE4A",
          "0FC63DAF+8483-4772-8E79-3D69D8477DE4", "0FC63DAG-8483-4772-8E79-3D69D8477DE4",
          "{FC63DAF-8483-4772-8E79-3D69D8477DE4"}) {
        SCOPED_TRACE(bad);
        // Makes the GUID nonzero before each call, so the zeros checked below must come from this
        // refusal and not from the one before.
        g.Data1 = 1;
        EXPECT_FALSE(platform::ParseGuid(bad, &g));
        EXPECT_TRUE(IsZero(g));
    }
    EXPECT_FALSE(platform::ParseGuid(nullptr, &g));
    EXPECT_TRUE(IsZero(g));
}

}  // namespace
}  // namespace kernel_test
