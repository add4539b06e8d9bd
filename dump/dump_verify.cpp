#include "dump/dump_verify.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "disk/shared_bytes.h"
#include "platform/kernel/caches.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"

namespace {

// The size of one comparison piece: large enough that the cost of a read
// call vanishes beside its transfer, small enough that a stop is served
// within a few milliseconds.
constexpr DWORD kPieceBytes = 8u << 20;

struct AlignedFree {
    void operator()(BYTE* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<BYTE, AlignedFree>;

Buffer NewBuffer() {
    return Buffer(static_cast<BYTE*>(std::aligned_alloc(4096, kPieceBytes)));
}

// A handle that reads the device direct; closed with the object.
class DirectReader {
  public:
    explicit DirectReader(const char* path)
        : m_h(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr)) {}
    ~DirectReader() {
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    }
    DirectReader(const DirectReader&) = delete;
    DirectReader& operator=(const DirectReader&) = delete;
    bool Ok() const { return m_h != INVALID_HANDLE_VALUE; }

    // Reads `count` bytes at the disk byte `at`; false unless all arrived.
    bool Read(LONGLONG at, BYTE* buffer, DWORD count) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(at));
        ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
        DWORD got = 0;
        return ReadFile(m_h, buffer, count, &got, &ov) && got == count;
    }

  private:
    HANDLE m_h;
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
    DirectReader src(srcDisk->GetPath());
    DirectReader dst(dstDisk->GetPath());
    Buffer a = NewBuffer();
    Buffer b = NewBuffer();
    if (!src.Ok() || !dst.Ok() || !a || !b) {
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
    for (LONGLONG done = 0; done < total;) {
        if (stop && stop()) {
            result.kind = VerifyResult::Stopped;
            result.at = done;
            return result;
        }
        const DWORD count =
            total - done < kPieceBytes ? static_cast<DWORD>(total - done) : kPieceBytes;
        const bool srcRead = src.Read(srcStart + done, a.get(), count);
        if (!srcRead || !dst.Read(dstStart + done, b.get(), count)) {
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
        if (std::memcmp(a.get(), b.get(), count) != 0) {
            DWORD i = 0;
            while (a.get()[i] == b.get()[i]) ++i;
            result.kind = VerifyResult::Differs;
            result.at = done + i;
            result.source = a.get()[i];
            result.destination = b.get()[i];
            platform::ReportReason(
                "verifying the dump of %s partition %u onto %s partition %u: %s differs: the "
                "source holds 0x%02x, the destination reads back 0x%02x",
                srcName, srcNumber, dstName, dstNumber,
                platform::PartitionByte(result.at, dstStart, dstName).c_str(), result.source,
                result.destination);
            return result;
        }
        done += count;
    }
    return result;
}
