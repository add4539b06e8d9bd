// Partition tables made to mislead: overlapping and oversized entries,
// extended chains that loop, damaged GPT checksums, empty entries, more
// entries than the layout buffer holds, and sector sizes no disk should
// report. The layout request must end, stay inside its buffer and report
// only what the table says, or fail as a whole.
#include <cstring>

#include "platform/layout.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/size_units.h"

namespace kernel_test {
namespace {

using pelmo_test::MiB;

struct Answer {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::vector<PARTITION_INFORMATION> entries;
};

// The layout request as discovery sends it: a 2048-byte buffer.
Answer AskLayout(DWORD bufferSize = 2048) {
    Answer a;
    HANDLE h = OpenDrive(kDrive0, GENERIC_READ, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE) return a;
    std::vector<BYTE> buf(bufferSize + 64, 0xEE);
    DWORD bytes = 0;
    a.ok = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, buf.data(), bufferSize,
                           &bytes, nullptr);
    a.error = GetLastError();
    EXPECT_TRUE(CloseHandle(h));
    for (DWORD i = bufferSize; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "past the buffer";
    if (!a.ok) return a;
    DWORD count = 0;
    memcpy(&count, buf.data(), 4);
    EXPECT_EQ(bytes, 8 + 32 * count);
    a.entries.resize(count);
    if (count) memcpy(a.entries.data(), buf.data() + 8, 32 * count);
    return a;
}

// One 16-byte MBR slot (0 to 3) of the boot sector or EBR at `lba`.
struct Slot {
    uint64_t lba;
    int index;
    BYTE type;
    uint32_t start;
    uint32_t size;
};

void WriteSlots(const std::string& image, const std::vector<Slot>& slots) {
    std::vector<uint64_t> sectors;
    for (const Slot& s : slots)
        if (std::find(sectors.begin(), sectors.end(), s.lba) == sectors.end())
            sectors.push_back(s.lba);
    for (uint64_t lba : sectors) {
        std::vector<BYTE> sector(512, 0);
        for (const Slot& s : slots) {
            if (s.lba != lba) continue;
            BYTE* e = &sector[446 + 16 * s.index];
            e[4] = s.type;
            memcpy(e + 8, &s.start, 4);
            memcpy(e + 12, &s.size, 4);
        }
        sector[510] = 0x55;
        sector[511] = 0xAA;
        ASSERT_TRUE(pelmo_test::WriteBytes(image, lba * 512, sector.data(), 512));
    }
}

// A partition as the layout reports it, in 512-byte sectors.
struct Expect {
    uint64_t start;
    uint64_t size;
    DWORD number;
};

void ExpectEntries(const Answer& a, const std::vector<Expect>& want) {
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.entries[i].StartingOffset.QuadPart, static_cast<LONGLONG>(want[i].start * 512));
        EXPECT_EQ(a.entries[i].PartitionLength.QuadPart, static_cast<LONGLONG>(want[i].size * 512));
        EXPECT_EQ(a.entries[i].PartitionNumber, want[i].number);
    }
}

class HostileTable : public ::testing::Test {
  protected:
    void Make(uint64_t bytes) {
        m_image = m_dir.File("disk.img");
        ASSERT_TRUE(pelmo_test::MakeImage(m_image, bytes));
        platform::SetDriveTable({platform::DriveEntry{m_image, m_plan}});
    }
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }
    pelmo_test::TempDir m_dir;
    std::string m_image;
    std::shared_ptr<platform::FaultPlan> m_plan = std::make_shared<platform::FaultPlan>();
};

TEST_F(HostileTable, MbrTablesThatLieAreReportedAsWrittenOrNotAtAll) {
    // A 16 MiB disk: 32768 sectors.
    struct Case {
        const char* what;
        std::vector<Slot> slots;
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
        WriteSlots(m_image, c.slots);
        Answer a = AskLayout();
        ExpectEntries(a, c.want);
    }
}

// Offsets inside a GPT made by sfdisk on a 512-byte-sector disk.
constexpr uint64_t kPrimaryHeader = 512;
constexpr uint64_t kPrimaryEntries = 1024;
constexpr uint64_t kHeaderCrc = 16;  // within the header

void FlipByte(const std::string& image, uint64_t offset) {
    BYTE b = 0;
    ASSERT_TRUE(pelmo_test::ReadBytes(image, offset, &b, 1));
    b ^= 0x5A;
    ASSERT_TRUE(pelmo_test::WriteBytes(image, offset, &b, 1));
}

TEST_F(HostileTable, GptWithFailingChecksumsFallsBackToItsBackupOrHasNoPartitions) {
    const uint64_t bytes = 16 * MiB;
    const uint64_t backupHeader = bytes - 512;
    const uint64_t backupEntries = bytes - 33 * 512;
    struct Case {
        const char* what;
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
        for (uint64_t at : c.flips) FlipByte(m_image, at);
        Answer a = AskLayout();
        if (c.backupUsed)
            ExpectEntries(a, {{2048, 4096, 1}, {8192, 2048, 2}});
        else
            ExpectEntries(a, {});
    }
}

uint32_t Crc32(const BYTE* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Sets the first and last sector of primary GPT entries and makes both
// checksums of the primary table right again.
struct EntryEdit {
    int index;
    uint64_t first;
    uint64_t last;
};
void EditGptEntries(const std::string& image, const std::vector<EntryEdit>& edits) {
    std::vector<BYTE> header = pelmo_test::ReadBytes(image, kPrimaryHeader, 512);
    std::vector<BYTE> entries = pelmo_test::ReadBytes(image, kPrimaryEntries, 128 * 128);
    ASSERT_EQ(entries.size(), 128u * 128u);
    for (const EntryEdit& e : edits) {
        memcpy(&entries[128 * e.index + 32], &e.first, 8);
        memcpy(&entries[128 * e.index + 40], &e.last, 8);
    }
    uint32_t crc = Crc32(entries.data(), entries.size());
    memcpy(&header[88], &crc, 4);
    memset(&header[kHeaderCrc], 0, 4);
    crc = Crc32(header.data(), 92);
    memcpy(&header[kHeaderCrc], &crc, 4);
    ASSERT_TRUE(pelmo_test::WriteBytes(image, kPrimaryEntries, entries.data(), entries.size()));
    ASSERT_TRUE(pelmo_test::WriteBytes(image, kPrimaryHeader, header.data(), 92));
}

TEST_F(HostileTable, GptEntriesOfZeroLengthOrPastTheEndAreNotInvented) {
    struct Case {
        const char* what;
        std::vector<EntryEdit> edits;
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
        EditGptEntries(m_image, c.edits);
        Answer a = AskLayout();
        ExpectEntries(a, c.want);
    }
}

TEST_F(HostileTable, MoreEntriesThanTheLayoutBufferHoldsFailTheRequestWholly) {
    // 63 entries fill 2024 of discovery's 2048 bytes; 64 need 2056.
    for (int n : {63, 64, 128}) {
        SCOPED_TRACE(n);
        Make(160 * MiB);
        std::string script = "label: gpt\n";
        if (n > 128) script += "table-length: " + std::to_string(n) + "\n";
        for (int i = 0; i < n; ++i) script += ",1M,L\n";
        ASSERT_TRUE(pelmo_test::RunSfdisk(m_image, script));
        Answer a = AskLayout();
        if (n <= 63) {
            ASSERT_TRUE(a.ok);
            EXPECT_EQ(a.entries.size(), static_cast<size_t>(n));
        } else {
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
        m_plan->ReportSectorSize(size);
        HANDLE h = OpenDrive(kDrive0, GENERIC_READ, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DISK_GEOMETRY g;
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g,
                                    &bytes, nullptr));
        EXPECT_EQ(g.BytesPerSector, size);
        EXPECT_EQ(g.Cylinders.QuadPart, static_cast<LONGLONG>(16 * MiB / (255 * 63 * 512)));
        ASSERT_TRUE(CloseHandle(h));
        Answer a = AskLayout();
        ExpectEntries(a, {{2048, 8192, 1}});
        // Hidden sectors count in the reported unit; with none, in 512 bytes.
        EXPECT_EQ(a.entries[0].HiddenSectors, size ? 2048u * 512 / size : 2048u);
    }
}

}  // namespace
}  // namespace kernel_test
