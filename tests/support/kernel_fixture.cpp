/*
 * Runs reads and drive requests against the kernel layer and checks both the answers and the
 * memory around them. AskLayout builds on AskDrive0, which opens drive 0 for a single request, and
 * ImageTable::Make installs the image that such requests then reach. The checks are GoogleTest
 * assertions, so a failure is recorded in the running test; a fatal one leaves only the function
 * it is in.
 */
#include "tests/support/kernel_fixture.h"

namespace kernel_test {

void ExpectReadsReturnTheBytesBeneath(HANDLE h, const std::string& backing, uint64_t deviceSize,
                                      uint32_t sector) {
    struct Case {
        const char* what;
        uint64_t offset;
        size_t shift;  // of the buffer from a page boundary
        DWORD length;
        bool explicitOffset;  // an OVERLAPPED record instead of the position
    };
    const uint64_t end = deviceSize;
    // The last case starts a sector and 300 bytes before the end and asks for two sectors: with
    // 512-byte sectors, 812 of 1024 bytes come back.
    const Case cases[] = {
        {"whole sectors into an aligned buffer", 8ull * sector, 0, 8 * sector, false},
        {"a buffer off its alignment", 8ull * sector, 1, 4 * sector, false},
        {"an offset inside a sector", 3ull * sector + 100, 0, 2 * sector, false},
        {"a partial last sector", 16ull * sector, 0, 4 * sector + 100, false},
        {"512 bytes, 512 bytes into a sector", 5ull * sector + 512, 0, 512, true},
        {"unaligned, longer than the bounce buffer", sector + 7ull, 3, 200000, false},
        {"into the end of the device", end - sector - 300, 5, 2 * sector, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DWORD expected =
            c.offset + c.length > end ? static_cast<DWORD>(end - c.offset) : c.length;
        // The spare 4096 bytes and the shift leave patterned bytes after and before the target,
        // which the last two checks compare.
        AlignedBuffer buf(c.length + 4096 + c.shift, 1);
        DWORD n = 0;
        if (c.explicitOffset) {
            OVERLAPPED ov{};
            SetOffset(&ov, c.offset);
            ASSERT_TRUE(ReadFile(h, buf.data() + c.shift, c.length, &n, &ov));
            EXPECT_EQ(ov.InternalHigh, expected);
        } else {
            // The offset is split in two: the low half is passed by value, the high half through
            // the pointer.
            LONG high = static_cast<LONG>(c.offset >> 32);
            SetFilePointer(h, static_cast<LONG>(c.offset), &high, FILE_BEGIN);
            ASSERT_TRUE(ReadFile(h, buf.data() + c.shift, c.length, &n, nullptr));
            // Without a high pointer only the low 32 bits of the position are returned, so the
            // expected value is cut to a DWORD as well.
            EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT),
                      static_cast<DWORD>(c.offset + expected));
        }
        ASSERT_EQ(n, expected);
        const std::vector<uint8_t> want = pelmo_test::ReadBytes(backing, c.offset, expected);
        const std::vector<uint8_t> got(buf.data() + c.shift, buf.data() + c.shift + n);
        EXPECT_TRUE(got == want);
        // Nothing lands around the requested bytes.
        const std::vector<uint8_t> fill = pelmo_test::Pattern(buf.size(), 1);
        EXPECT_TRUE(std::equal(buf.data() + c.shift + n, buf.data() + buf.size(),
                               fill.begin() + c.shift + n));
        EXPECT_TRUE(std::equal(buf.data(), buf.data() + c.shift, fill.begin()));
    }
}

DriveAnswer AskDrive0(DWORD code, DWORD bufferSize, DWORD access, DWORD flags) {
    DriveAnswer a;
    HANDLE h = OpenDrive(kDrive0, access, flags);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE) return a;
    // The request is told of bufferSize bytes only; the 64 marker bytes behind them show a write
    // past the end and are cut off afterwards.
    std::vector<BYTE> buf(bufferSize + 64, 0xEE);
    a.ok = DeviceIoControl(h, code, nullptr, 0, buf.data(), bufferSize, &a.bytes, nullptr);
    // Taken before CloseHandle, which could replace the error code.
    a.error = GetLastError();
    EXPECT_TRUE(CloseHandle(h));
    for (DWORD i = bufferSize; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "past the buffer";
    buf.resize(bufferSize);
    a.data = std::move(buf);
    return a;
}

// The answer is the count, the signature at byte 4, then 32-byte entries from byte 8, so four
// entries make 136 bytes. A refused request returns early with no entries.
LayoutAnswer AskLayout(DWORD bufferSize, DWORD access, DWORD flags) {
    const DriveAnswer a = AskDrive0(IOCTL_DISK_GET_DRIVE_LAYOUT, bufferSize, access, flags);
    LayoutAnswer l;
    l.ok = a.ok;
    l.error = a.error;
    l.bytes = a.bytes;
    if (!l.ok) return l;
    std::memcpy(&l.count, a.data.data(), 4);
    std::memcpy(&l.signature, a.data.data() + 4, 4);
    EXPECT_EQ(l.bytes, 8 + 32 * l.count);
    l.entries.resize(l.count);
    if (l.count) std::memcpy(l.entries.data(), a.data.data() + 8, 32 * l.count);
    return l;
}

void ImageTable::Make(uint64_t bytes, const std::string& script,
                      std::shared_ptr<platform::FaultPlan> plan) {
    m_image = m_dir.File("disk.img");
    ASSERT_TRUE(pelmo_test::MakeImage(m_image, bytes));
    if (!script.empty()) {
        ASSERT_TRUE(pelmo_test::RunSfdisk(m_image, script));
    }
    // Installed last, so that drive 0 appears with its partition table already written.
    platform::SetDriveTable({platform::DriveEntry{m_image, std::move(plan)}});
}

}  // namespace kernel_test
