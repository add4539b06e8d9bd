// Drive names, geometry, positioning, synchronous reads and writes, and the
// guards on writes, over disk-image files.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/kernel/report.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/programs.h"

namespace kernel_test {
namespace {

using platform::Fault;
using platform::FaultKind;

// Parsing looks at the name's text alone, with no drive table set up: 19 resolves whether or not
// such a drive exists. The prefix matches in either case of letters, but the number must be plain
// decimal, so a leading zero, a sign, a trailing letter or no digits at all is refused, as is
// 99999999999, which is past what 32 bits hold (4294967295).
TEST(DriveNames, OnlyPhysicalDriveNamesWithADecimalNumberResolve) {
    struct Case {
        const char* name;
        bool ok;
        unsigned number;
    };
    const Case cases[] = {
        {"\\\\.\\PhysicalDrive0", true, 0},
        {"\\\\.\\PhysicalDrive19", true, 19},
        {"\\\\.\\physicaldrive3", true, 3},
        {"\\\\.\\PhysicalDrive", false, 0},
        {"\\\\.\\PhysicalDrive01", false, 0},
        {"\\\\.\\PhysicalDrive1x", false, 0},
        {"\\\\.\\PhysicalDrive-1", false, 0},
        {"\\\\.\\PhysicalDrive99999999999", false, 0},
        {"\\\\?\\PhysicalDrive0", false, 0},
        {"PhysicalDrive0", false, 0},
        {"/dev/sda", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A start value that no case expects: a parse that reports success without storing a
        // number would leave 12345 and fail the check below.
        unsigned n = 12345;
        EXPECT_EQ(platform::ParseDriveName(c.name, &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.number);
        }
    }
    // A null name is refused before either pointer is used.
    EXPECT_FALSE(platform::ParseDriveName(nullptr, nullptr));
}

// A name can fail to open in several ways that all give the same error: its table entry points at
// nothing (Drive0), its number is past the table's end (Drive2), or it is not a drive name at all.
// The image's own path belongs to the last kind, although the file exists and opens as Drive1.
TEST(DriveNames, CreateFileFindsOnlyDrivesOfTheTable) {
    pelmo_test::TempDir dir;
    std::string image = dir.File("a.img");
    ASSERT_TRUE(pelmo_test::MakeImage(image, 1 << 20));
    platform::SetDriveTable(std::vector<std::string>{dir.File("missing.img"), image});
    struct Case {
        const char* name;
        DWORD error;  // 0: opens
    };
    for (Case c :
         {Case{"\\\\.\\PhysicalDrive1", 0}, Case{"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},
          Case{"\\\\.\\PhysicalDrive2", ERROR_FILE_NOT_FOUND},
          Case{image.c_str(), ERROR_FILE_NOT_FOUND}, Case{"\\\\.\\C:", ERROR_FILE_NOT_FOUND}}) {
        SCOPED_TRACE(c.name);
        // Cleared in each pass, so that the code checked below comes from this open and not from
        // the case before it.
        SetLastError(0);
        HANDLE h = OpenDrive(c.name, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
        if (c.error == 0) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(CloseHandle(h));
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // Drive1 opened in the loop above, so its name is not what is refused here: a drive can only
    // be opened, not created.
    EXPECT_EQ(CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ, 0, nullptr, 1 /* CREATE_NEW */, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    // The table outlives the test, so it is emptied rather than left pointing at paths in this
    // test's directory.
    platform::SetDriveTable(std::vector<std::string>{});
}

// Holds the list against the running machine's /sys/block in both directions: what is listed must
// be a whole disk, and what is not listed must have a known reason. A machine without disks passes
// with an empty list.
TEST(DriveNames, DefaultDrivesAreTheWholeDisksInDriveOrder) {
    std::vector<std::string> paths = platform::DefaultDrivePaths();
    std::vector<std::string> names;
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        ASSERT_EQ(p.compare(0, 5, "/dev/"), 0);
        std::string name = p.substr(5);
        names.push_back(name);
        struct stat st;
        std::string sys = "/sys/block/" + name;
        // An entry directly in /sys/block is a whole device, and sysfs gives a "partition"
        // attribute only to partitions, so the two checks together rule partitions out.
        EXPECT_EQ(stat(sys.c_str(), &st), 0);
        EXPECT_NE(stat((sys + "/partition").c_str(), &st), 0);
        for (const char* prefix : {"ram", "zram", "sr"})
            EXPECT_NE(name.compare(0, strlen(prefix), prefix), 0);
        // A loop device is listed only while it has a backing file. Other
        // processes detach theirs at any moment, so one found without a file
        // now must have been let go since: a second listing leaves it out.
        if (name.compare(0, 4, "loop") == 0 &&
            stat((sys + "/loop/backing_file").c_str(), &st) != 0) {
            std::vector<std::string> again = platform::DefaultDrivePaths();
            EXPECT_EQ(std::find(again.begin(), again.end(), p), again.end())
                << p << " is listed without a backing file";
        }
        // These kinds can have a device node with nothing behind it, such as an nbd device that is
        // not connected. Their size then reads 0, and they must not be offered as drives.
        if (name.compare(0, 2, "md") == 0 || name.compare(0, 3, "dm-") == 0 ||
            name.compare(0, 3, "nbd") == 0) {
            std::ifstream sizeFile(sys + "/size");
            std::string size;
            std::getline(sizeFile, size);
            EXPECT_NE(size, "0");
        }
    }
    // Ordering a list that is already in drive order gives it back unchanged. This also shows that
    // no listed name is of a kind that the ordering drops, such as ram0 or sr0.
    EXPECT_EQ(platform::OrderDiskNames(names), names);
    // What is left out has its reason. Loop devices come and go with other
    // processes, so only the others are held to this.
    DIR* dir = opendir("/sys/block");
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] == '.' || name.compare(0, 4, "loop") == 0) continue;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        SCOPED_TRACE(name + " left out");
        const std::string sys = "/sys/block/" + name;
        // The size is one decimal number on a line of its own; getline takes the newline off, so
        // it can be compared with "0" as text.
        std::ifstream sizeFile(sys + "/size");
        std::string size;
        std::getline(sizeFile, size);
        struct stat st;
        // A size of 0 excuses only md, dm- and nbd devices. An sd device of size 0, such as a card
        // reader without a card, has no reason to be missing and fails the test if it is left out.
        const bool reason =
            name.compare(0, 3, "ram") == 0 || name.compare(0, 4, "zram") == 0 ||
            name.compare(0, 2, "sr") == 0 || stat((sys + "/partition").c_str(), &st) == 0 ||
            (size == "0" && (name.compare(0, 2, "md") == 0 || name.compare(0, 3, "dm-") == 0 ||
                             name.compare(0, 3, "nbd") == 0));
        EXPECT_TRUE(reason);
    }
    closedir(dir);
}

// Passes a buffer larger than the structure, then one a byte too small, then an unknown control
// code, to pin down both what is filled in and how each refusal is reported.
TEST_F(ImageDrive, GeometryOfAnImageHasItsSizeIn512ByteSectors) {
    HANDLE h = Open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE out[32];
    // The structure takes 24 bytes: 8 for the cylinders and 4 for each of the other four fields.
    // The fill value makes a write into the remaining 8 bytes visible at out[24].
    memset(out, 0xAA, sizeof out);
    DWORD bytes = 99;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, out, sizeof out,
                                &bytes, nullptr));
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(out[24], 0xAA);  // nothing past the structure
    DISK_GEOMETRY g;
    // Copied out instead of cast, as a plain byte array need not be aligned for the structure's
    // 64-bit member.
    memcpy(&g, out, sizeof g);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.MediaType, 0u);
    EXPECT_EQ(g.TracksPerCylinder, 255u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    // A cylinder is 255 * 63 sectors of 512 bytes, 8225280 bytes. The division rounds down, so a
    // last partial cylinder of the image is not counted.
    EXPECT_EQ(g.Cylinders.QuadPart, static_cast<LONGLONG>(kImageBytes / (255 * 63 * 512)));

    // One byte less than the structure needs: the call fails as a whole instead of filling in a
    // part.
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, out, 23, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(DeviceIoControl(h, 0x12345, nullptr, 0, out, sizeof out, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(h));
}

// The cases form one sequence on one handle: each FILE_CURRENT move starts where the case before
// it ended, so their order matters. After 4 GiB + 4096, going back 4096 and then 1 gives 4 GiB -
// 1, whose low half is 0xFFFFFFFF, the very value of INVALID_SET_FILE_POINTER. Only the last error
// tells that success from a failure, which is why a successful move has to clear it.
TEST_F(ImageDrive, SetFilePointerMovesIn64BitsAndClearsTheLastError) {
    HANDLE h = Open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        int64_t distance;
        bool useHigh;
        DWORD method;
        int64_t expected;  // -1: the move fails with ERROR_NEGATIVE_SEEK
    };
    // 4 GiB is 2 to the power 32, so this distance splits into a high half of 1 and a low half of
    // 4096.
    const int64_t big = (4ll << 30) + 4096;  // needs the high part
    const Case cases[] = {
        {big, true, FILE_BEGIN, big},
        {-4096, true, FILE_CURRENT, 4ll << 30},
        {-1, false, FILE_CURRENT, (4ll << 30) - 1},
        {-(5ll << 30), true, FILE_CURRENT, -1},  // before the start: position kept
        {0, true, FILE_CURRENT, (4ll << 30) - 1},
        {-512, true, FILE_END, static_cast<int64_t>(kImageBytes) - 512},
        {1 << 20, true, FILE_END, static_cast<int64_t>(kImageBytes) + (1 << 20)},
        {512, false, FILE_BEGIN, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.distance << " method " << c.method);
        // An error left over from earlier, so that the check for ERROR_SUCCESS proves that the
        // move cleared it.
        SetLastError(ERROR_INVALID_FUNCTION);
        // The shift keeps the sign: -4096 becomes a high half of -1 and a low half of 0xFFFFF000.
        // Without the high half, the low one is a signed 32-bit distance by itself, so -1 still
        // moves one byte back.
        LONG high = static_cast<LONG>(c.distance >> 32);
        DWORD low = SetFilePointer(h, static_cast<LONG>(c.distance & 0xFFFFFFFF),
                                   c.useHigh ? &high : nullptr, c.method);
        if (c.expected < 0) {
            EXPECT_EQ(low, INVALID_SET_FILE_POINTER);
            EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
            // No position can be read from a failed move; the next case, a move by 0, shows that
            // it is still 4 GiB - 1.
            continue;
        }
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(low, static_cast<DWORD>(c.expected));
        if (c.useHigh) {
            // The high half is output as well as input: it comes back as the upper 32 bits of the
            // new position, 1 after the first case.
            EXPECT_EQ(high, static_cast<LONG>(c.expected >> 32));
        }
    }
    EXPECT_TRUE(CloseHandle(h));
}

// The start lies beyond 4 GiB, so a position cut to 32 bits would read from byte 8192 instead and
// miss the pattern.
TEST_F(ImageDrive, ReadsAdvanceThePositionAndComeBackShortAtTheEnd) {
    const uint64_t start = (4ull << 30) + 8192;
    ASSERT_TRUE(pelmo_test::FillPattern(m_image, start, 16384, 7));
    ASSERT_TRUE(pelmo_test::FillPattern(m_image, kImageBytes - 1000, 1000, 8));
    std::vector<uint8_t> expected = pelmo_test::Pattern(16384, 7);

    HANDLE h = Open(GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG high = static_cast<LONG>(start >> 32);
    SetFilePointer(h, static_cast<LONG>(start), &high, FILE_BEGIN);
    std::vector<uint8_t> got(8192);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, got.data(), 8192, &n, nullptr));
    EXPECT_EQ(n, 8192u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    ASSERT_TRUE(ReadFile(h, got.data(), 8192, &n, nullptr));
    EXPECT_EQ(n, 8192u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 8192));

    // The last 1000 bytes of a 4096-byte request, then nothing.
    high = -1;
    // As a 64-bit distance, -1000 has a high half of -1. The value left in it by the earlier move,
    // 1, would have sent the position far past the end.
    SetFilePointer(h, -1000, &high, FILE_END);
    std::vector<uint8_t> tail(4096);
    ASSERT_TRUE(ReadFile(h, tail.data(), 4096, &n, nullptr));
    EXPECT_EQ(n, 1000u);
    std::vector<uint8_t> expectedTail = pelmo_test::Pattern(1000, 8);
    EXPECT_TRUE(std::equal(expectedTail.begin(), expectedTail.end(), tail.begin()));
    // Reading at the end is a success with a count of 0, not an error, so a caller has to look at
    // the count to see that the data is over.
    ASSERT_TRUE(ReadFile(h, tail.data(), 4096, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // Counts the read that returned nothing too: two at the start and two at the end.
    EXPECT_EQ(m_plan->Reads(), 4);
    EXPECT_TRUE(CloseHandle(h));
}

// Reads are direct, so their buffer, offset and length must be whole
// sectors for the device; requests that are not are served all the same.
// The job's destination handle (read and write, unbuffered, overlapped)
// reads the same way.
TEST_F(ImageDrive, ReadsOfAnyAlignmentReturnTheImagesBytes) {
    ASSERT_TRUE(pelmo_test::FillPattern(m_image, 0, 2 << 20, 5));
    // Another seed than at the start of the image, so that bytes fetched from the wrong end do not
    // pass for the right ones.
    ASSERT_TRUE(pelmo_test::FillPattern(m_image, kImageBytes - (2 << 20), 2 << 20, 6));
    for (DWORD access : {GENERIC_READ, GENERIC_READ | GENERIC_WRITE}) {
        SCOPED_TRACE(access == GENERIC_READ ? "reader" : "reader and writer");
        HANDLE h =
            Open(access, access == GENERIC_READ ? FILE_FLAG_SEQUENTIAL_SCAN
                                                : FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ExpectReadsReturnTheBytesBeneath(h, m_image, kImageBytes, 512);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(ImageDrive, ReadFaultsFailOrShortenTheMatchingReadOnly) {
    ASSERT_TRUE(pelmo_test::FillPattern(m_image, 0, 65536, 3));
    std::vector<uint8_t> expected = pelmo_test::Pattern(65536, 3);
    // A fault strikes a read whose range holds its offset. The last value limits it to one strike,
    // so a retry succeeds; the short read below is set to strike every time.
    m_plan->Add(Fault{FaultKind::FailRead, 5000, 0, true});
    m_plan->Add(Fault{FaultKind::ShortRead, 40000, 1000, false});
    std::vector<std::string> reasons;
    platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    HANDLE h = Open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> got(16384);
    // Neither 0 nor a possible result, so the check after the failed read proves that the count
    // was set to 0.
    DWORD n = 99;
    // [0, 16384) holds 5000: fails once, the position stays.
    EXPECT_FALSE(ReadFile(h, got.data(), 16384, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
    EXPECT_EQ(n, 0u);
    // The line names the byte at which the request starts, 0, and not the fault's offset of 5000.
    EXPECT_EQ(reasons,
              std::vector<std::string>{"reading Drive0 (" + m_image +
                                       ") at byte 0 of Drive0 failed: Input/output error"});
    // The same 16384 bytes again, with no move in between: they match the pattern's beginning only
    // because the failed read left the position at 0.
    ASSERT_TRUE(ReadFile(h, got.data(), 16384, &n, nullptr));
    EXPECT_EQ(n, 16384u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    // [32768, 49152) holds 40000: 1000 bytes, every time; the position moves by them.
    SetFilePointer(h, 32768, nullptr, FILE_BEGIN);
    // The first pass reads from 32768 and moves to 33768. The second asks for [33768, 50152),
    // which still holds 40000, so it is cut to 1000 bytes too and ends at 34768.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ReadFile(h, got.data(), 16384, &n, nullptr));
        EXPECT_EQ(n, 1000u);
        EXPECT_TRUE(
            std::equal(got.begin(), got.begin() + 1000, expected.begin() + 32768 + 1000 * i));
    }
    // [34768, 51152) still holds 40000.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 34768u);
    EXPECT_EQ(m_plan->Reads(), 4);
    EXPECT_EQ(reasons.size(), 1u);  // a short read is no failure
    EXPECT_TRUE(CloseHandle(h));
    // The sink refers to the local list of reasons, so it is removed before that list goes away.
    platform::SetReasonSink(nullptr);
}

// A filesystem without direct I/O (ramfs): an unbuffered handle reads
// through the page cache, dropped before each read, and says so once. A
// buffered handle of an image file reads through the file's one page cache
// anyway, which every writer of the file keeps current, and says nothing.
TEST(UnbufferedRefused, ReadsStillSeeTheFileAndTheHandleSaysSoOnce) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "mounting a ramfs needs root";
    pelmo_test::TempDir dir;
    // Mounted over the temporary directory before the image is made, so that the image lies on the
    // ramfs.
    ASSERT_EQ(pelmo_test::RunProgram({"mount", "-t", "ramfs", "ramfs", dir.Path()}), 0);
    const std::string image = dir.File("disk.img");
    std::vector<std::string> reasons;
    platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    // A failed ASSERT returns only from the function it stands in. Inside this lambda it ends the
    // checks, and the sink, the table and the mount are still put back below.
    [&] {
        ASSERT_TRUE(pelmo_test::MakeImage(image, 4 << 20));
        ASSERT_TRUE(pelmo_test::FillPattern(image, 0, 4 << 20, 9));
        platform::SetDriveTable(std::vector<std::string>{image});
        // The first pass is the unbuffered handle, which adds the one reason; the second is the
        // buffered one, after which the count must still be 1.
        for (int handle = 0; handle < 2; ++handle) {
            SCOPED_TRACE(handle);
            HANDLE h = OpenDrive(kDrive0, GENERIC_READ,
                                 handle == 0 ? FILE_FLAG_NO_BUFFERING : FILE_FLAG_SEQUENTIAL_SCAN);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            ExpectReadsReturnTheBytesBeneath(h, image, 4 << 20, 512);
            // Rewritten behind the handle's back, and seen.
            ASSERT_TRUE(pelmo_test::FillPattern(image, 1 << 20, 4096, 10 + handle));
            std::vector<uint8_t> got(4096);
            DWORD n = 0;
            SetFilePointer(h, 1 << 20, nullptr, FILE_BEGIN);
            ASSERT_TRUE(ReadFile(h, got.data(), 4096, &n, nullptr));
            // The seed differs from the first fill (9) and from the other pass, so data kept from
            // before the rewrite cannot match.
            EXPECT_EQ(got, pelmo_test::Pattern(4096, 10 + handle));
            EXPECT_TRUE(CloseHandle(h));
            ASSERT_EQ(reasons.size(), 1u);
            EXPECT_EQ(reasons.back(), image +
                                          " refuses direct reads (Invalid argument); reading it "
                                          "through the page cache, dropped before each read");
        }
    }();
    platform::SetReasonSink(nullptr);
    platform::SetDriveTable(std::vector<std::string>{});
    // A file system with an open file on it cannot be unmounted, so each pass closes its handle
    // first.
    EXPECT_EQ(pelmo_test::RunProgram({"umount", dir.Path()}), 0);
}

TEST_F(ImageDrive, SynchronousWritesLandAtThePositionAndNeverGrowTheImage) {
    HANDLE h = Open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> data = pelmo_test::Pattern(4096, 11);
    const uint64_t at = (4ull << 30) + 512;
    LONG high = static_cast<LONG>(at >> 32);
    SetFilePointer(h, static_cast<LONG>(at), &high, FILE_BEGIN);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), 4096, &n, nullptr));
    EXPECT_EQ(n, 4096u);
    // A move by 0 only asks for the position. Without a high half it returns the lower 32 bits: 4
    // GiB + 4608 comes back as 4608.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), static_cast<DWORD>(at + 4096));

    // Straddling the end, and wholly past it: refused, nothing written.
    for (int64_t back : {2048, 0, -4096}) {
        // Distances back from the end for a write of 4096 bytes: 2048 leaves room for half of it,
        // 0 starts right at the end, and -4096 starts beyond it.
        SCOPED_TRACE(back);
        high = static_cast<LONG>(-back >> 32);
        SetFilePointer(h, static_cast<LONG>(-back), &high, FILE_END);
        EXPECT_FALSE(WriteFile(h, data.data(), 4096, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        EXPECT_EQ(n, 0u);
    }
    EXPECT_TRUE(CloseHandle(h));
    struct stat st;
    ASSERT_EQ(stat(m_image.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kImageBytes);
    // The part of the straddling write that would have fitted was not written either: a write is
    // refused whole, not shortened.
    EXPECT_EQ(OnDisk(kImageBytes - 2048, 2048), Zeros(2048));
    EXPECT_EQ(OnDisk(at, 4096), data);
}

// The rights are those the handle was opened with: a reader cannot write and a writer cannot read,
// even where the request is otherwise well formed.
TEST_F(ImageDrive, AccessAndAlignmentAreChecked) {
    AlignedBuffer buf(8192, 1);
    DWORD n = 0;
    HANDLE reader = Open(GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(reader, buf.data(), 4096, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE writer = Open(GENERIC_WRITE, FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(writer, buf.data(), 4096, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Unbuffered writes take whole sectors from a sector-aligned address.
    struct Case {
        const char* what;
        size_t bufferShift;
        int64_t position;
        DWORD count;
    };
    // Each case breaks one of the three conditions and keeps the other two, so no refusal can be
    // put down to another cause. The 8192-byte buffer leaves room for the shifted address.
    for (Case c :
         {Case{"address", 1, 0, 4096}, Case{"position", 0, 100, 4096}, Case{"count", 0, 0, 1000}}) {
        SCOPED_TRACE(c.what);
        SetFilePointer(writer, static_cast<LONG>(c.position), nullptr, FILE_BEGIN);
        EXPECT_FALSE(WriteFile(writer, buf.data() + c.bufferShift, c.count, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A single sector at byte 512 is accepted: sectors are the unit, not pages of 4096 bytes.
    SetFilePointer(writer, 512, nullptr, FILE_BEGIN);
    EXPECT_TRUE(WriteFile(writer, buf.data(), 512, &n, nullptr));
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(CloseHandle(reader));
    // Two of the refused writes were aimed at byte 0; the zeros show that they left nothing there.
    EXPECT_EQ(OnDisk(0, 512), Zeros(512));
    EXPECT_EQ(OnDisk(512, 512), std::vector<uint8_t>(buf.data(), buf.data() + 512));
}

// Both handles may be open for writing at once; the clash comes with the write. The first holds
// [1048576, 1052672), and the second's attempt from 1050624 overlaps it by 2048 bytes. The claim
// lasts until the first handle is closed, not just while its write runs.
TEST_F(ImageDrive, TwoWritersOfOneImageCannotWriteTheSameBytes) {
    std::vector<uint8_t> a = pelmo_test::Pattern(4096, 1), b = pelmo_test::Pattern(4096, 2);
    HANDLE first = Open(GENERIC_WRITE);
    HANDLE second = Open(GENERIC_WRITE);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    SetFilePointer(first, 1 << 20, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(first, a.data(), 4096, &n, nullptr));
    SetFilePointer(second, (1 << 20) + 2048, nullptr, FILE_BEGIN);
    EXPECT_FALSE(WriteFile(second, b.data(), 4096, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Bytes that the first writer has not touched stay open to the second, so the claim covers
    // ranges and not the whole image.
    SetFilePointer(second, 2 << 20, nullptr, FILE_BEGIN);
    EXPECT_TRUE(WriteFile(second, b.data(), 4096, &n, nullptr));
    // Once the first writer has gone, its bytes are free again.
    EXPECT_TRUE(CloseHandle(first));
    SetFilePointer(second, 1 << 20, nullptr, FILE_BEGIN);
    EXPECT_TRUE(WriteFile(second, b.data(), 4096, &n, nullptr));
    EXPECT_TRUE(CloseHandle(second));
    // The second writer's data has replaced the first's at 1 MiB, so the last write really reached
    // the image.
    EXPECT_EQ(OnDisk(1 << 20, 4096), b);
    EXPECT_EQ(OnDisk(2 << 20, 4096), b);
}

TEST_F(ImageDrive, EveryCallRejectsAHandleThatIsNotALiveDevice) {
    // Created before the device handle is opened and closed, so both are live at once and the
    // event cannot share the closed handle's value.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE closed = Open(GENERIC_READ);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    int notAHandle = 0;
    BYTE buf[512];
    DWORD n = 0;
    OVERLAPPED ov{};
    // Besides null and the invalid value, the list has a handle that was valid once, a live one of
    // another kind, and the address of something that was never a handle.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, closed, event,
                       static_cast<HANDLE>(&notAHandle)}) {
        SCOPED_TRACE(bad);
        // Takes the outcome as a bool because the calls report failure differently: SetFilePointer
        // by a special value, the others by returning false.
        auto check = [](bool failed) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        };
        check(!ReadFile(bad, buf, sizeof buf, &n, nullptr));
        check(!WriteFile(bad, buf, sizeof buf, &n, nullptr));
        // Given an OVERLAPPED, the write takes the asynchronous form, which must refuse the handle
        // at once and not leave an operation pending.
        check(!WriteFile(bad, buf, sizeof buf, &n, &ov));
        check(!GetOverlappedResult(bad, &ov, &n, FALSE));
        check(!CancelIo(bad));
        check(SetFilePointer(bad, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER);
        check(!DeviceIoControl(bad, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, buf, sizeof buf, &n,
                               nullptr));
    }
    // Being refused as a device did the event no harm: it is still a live handle and closes
    // normally.
    EXPECT_TRUE(CloseHandle(event));
}

}  // namespace
}  // namespace kernel_test
