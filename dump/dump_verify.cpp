#include "dump/dump_verify.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "disk/shared_bytes.h"
#include "platform/kernel/caches.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"

namespace {

// The size of one comparison piece and how many are read at once: large
// enough that the cost of a read call vanishes beside its transfer and that
// both drives always have reads queued, small enough that a stop is served
// within a few milliseconds. Two buffers of each, 32 MiB in all.
constexpr DWORD kPieceBytes = 4u << 20;
constexpr int kPieces = 4;

struct AlignedFree {
    void operator()(BYTE* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<BYTE, AlignedFree>;

Buffer NewBuffer() {
    return Buffer(static_cast<BYTE*>(std::aligned_alloc(4096, kPieceBytes)));
}

// A handle that reads the device direct, several reads in flight, each
// with an event of its own; closed with the object, which waits for the
// reads still in flight.
class DirectReader {
  public:
    explicit DirectReader(const char* path)
        : m_h(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr)) {
        DWORD depth = kPieces;
        if (m_h != INVALID_HANDLE_VALUE)
            DeviceIoControl(m_h, IOCTL_PELMO_SET_TRANSFER_DEPTH, &depth, sizeof depth, nullptr, 0,
                            nullptr, nullptr);
        for (OVERLAPPED& ov : m_ov) ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~DirectReader() {
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
        for (OVERLAPPED& ov : m_ov)
            if (ov.hEvent) CloseHandle(ov.hEvent);
    }
    DirectReader(const DirectReader&) = delete;
    DirectReader& operator=(const DirectReader&) = delete;
    bool Ok() const {
        for (const OVERLAPPED& ov : m_ov)
            if (!ov.hEvent) return false;
        return m_h != INVALID_HANDLE_VALUE;
    }

    // Starts reading `count` bytes at the disk byte `at` into `buffer`, as
    // read number `slot`; false when the read could not begin.
    bool Start(int slot, LONGLONG at, BYTE* buffer, DWORD count) {
        OVERLAPPED& ov = m_ov[slot];
        ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(at));
        ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
        m_count[slot] = count;
        DWORD got = 0;
        m_started[slot] = true;
        if (ReadFile(m_h, buffer, count, &got, &ov) || GetLastError() == ERROR_IO_PENDING)
            return true;
        m_started[slot] = false;
        return false;
    }
    // Waits for read number `slot`; false unless all its bytes arrived.
    bool Finish(int slot) {
        if (!m_started[slot]) return false;
        m_started[slot] = false;
        DWORD got = 0;
        return GetOverlappedResult(m_h, &m_ov[slot], &got, TRUE) && got == m_count[slot];
    }

  private:
    HANDLE m_h;
    OVERLAPPED m_ov[kPieces] = {};
    DWORD m_count[kPieces] = {};
    bool m_started[kPieces] = {};
};

// The pages the kernel caches of a drive, dropped, so that the reads that
// follow come from its medium even where a cache lies beneath the device
// (a loop device's backing file).
void DropCaches(const CDiskRecord* disk) {
    unsigned number = 0;
    if (!platform::ParseDriveName(disk->GetPath(), &number)) return;
    if (const platform::DriveEntry* entry = platform::LookupDrive(number))
        platform::DropCachedPages(entry->path);
}

}  // namespace

VerifyResult VerifyDump(const CDumpJob& job, const std::function<bool()>& stop) {
    VerifyResult result;
    const CDiskRecord* srcDisk = job.GetSrcDisk();
    const CDiskRecord* dstDisk = job.GetDstDisk();
    const LONGLONG srcStart = job.GetSrcPart()->StartingOffset.QuadPart;
    const LONGLONG dstStart = job.GetDstPart()->StartingOffset.QuadPart;
    const LONGLONG total = job.GetTotal();
    const char* srcName = srcDisk->GetDisplayName();
    const char* dstName = dstDisk->GetDisplayName();
    const unsigned srcNumber = job.GetSrcPart()->PartitionNumber;
    const unsigned dstNumber = job.GetDstPart()->PartitionNumber;

    // Bytes that the dump wrote would read back as the source's: a source
    // that shares any with its destination proves nothing.
    const SharedBytes shared =
        FindSharedBytes(srcDisk, job.GetSrcPart(), dstDisk, job.GetDstPart());
    if (shared.kind != SharedBytes::None) {
        platform::ReportReason(
            "partition %u of %s cannot be verified against partition %u of %s: they %s bytes: %s",
            dstNumber, dstName, srcNumber, srcName,
            shared.kind == SharedBytes::Unknown ? "may share" : "share",
            DescribeSharedBytes(shared).c_str());
        result.kind = VerifyResult::ReadFailed;
        return result;
    }

    DropCaches(dstDisk);
    DropCaches(srcDisk);
    // The buffers outlive the readers, which wait for their reads on closing.
    Buffer a[kPieces];
    Buffer b[kPieces];
    bool buffers = true;
    for (int i = 0; i < kPieces; ++i) {
        a[i] = NewBuffer();
        b[i] = NewBuffer();
        buffers = buffers && a[i] && b[i];
    }
    DirectReader src(srcDisk->GetPath());
    DirectReader dst(dstDisk->GetPath());
    if (!src.Ok() || !dst.Ok() || !buffers) {
        platform::ReportReason(
            "verifying the dump of %s partition %u onto %s partition %u: cannot "
            "open the %s for reading",
            srcName, srcNumber, dstName, dstNumber,
            !src.Ok()   ? "source"
            : !dst.Ok() ? "destination"
                        : "buffers");
        result.kind = VerifyResult::ReadFailed;
        return result;
    }
    // Piece k is read into the buffers of slot k modulo kPieces, both drives
    // at once, kPieces pieces ahead of the comparison.
    auto countAt = [total](LONGLONG at) {
        return total - at < kPieceBytes ? static_cast<DWORD>(total - at) : kPieceBytes;
    };
    bool srcStarted[kPieces] = {};
    bool dstStarted[kPieces] = {};
    auto start = [&](LONGLONG at) {
        const int slot = static_cast<int>(at / kPieceBytes % kPieces);
        srcStarted[slot] = src.Start(slot, srcStart + at, a[slot].get(), countAt(at));
        dstStarted[slot] = dst.Start(slot, dstStart + at, b[slot].get(), countAt(at));
    };
    for (LONGLONG at = 0; at < total && at < LONGLONG(kPieces) * kPieceBytes; at += kPieceBytes)
        start(at);
    for (LONGLONG done = 0; done < total;) {
        if (stop && stop()) {
            result.kind = VerifyResult::Stopped;
            result.at = done;
            return result;
        }
        const int slot = static_cast<int>(done / kPieceBytes % kPieces);
        const DWORD count = countAt(done);
        const bool srcRead = srcStarted[slot] && src.Finish(slot);
        const bool dstRead = dstStarted[slot] && dst.Finish(slot);
        if (!srcRead || !dstRead) {
            platform::ReportReason(
                "verifying the dump of %s partition %u onto %s partition %u: cannot read the %s "
                "at %s",
                srcName, srcNumber, dstName, dstNumber, srcRead ? "destination" : "source",
                platform::PartitionByte(done, srcRead ? dstStart : srcStart,
                                        srcRead ? dstName : srcName)
                    .c_str());
            result.kind = VerifyResult::ReadFailed;
            result.at = done;
            return result;
        }
        const BYTE* pa = a[slot].get();
        const BYTE* pb = b[slot].get();
        if (std::memcmp(pa, pb, count) != 0) {
            DWORD i = 0;
            while (pa[i] == pb[i]) ++i;
            result.kind = VerifyResult::Differs;
            result.at = done + i;
            result.source = pa[i];
            result.destination = pb[i];
            platform::ReportReason(
                "verifying the dump of %s partition %u onto %s partition %u: %s differs: the "
                "source holds 0x%02x, the destination reads back 0x%02x",
                srcName, srcNumber, dstName, dstNumber,
                platform::PartitionByte(result.at, dstStart, dstName).c_str(), result.source,
                result.destination);
            return result;
        }
        done += count;
        const LONGLONG next = done + LONGLONG(kPieces - 1) * kPieceBytes;
        if (next < total) start(next);
    }
    return result;
}
