// Synchronous transfers: reads, direct where the handle reads direct (any
// buffer, offset and length, through a bounce buffer when they are not
// aligned) or through a page cache dropped first, plain positioned writes,
// and the file pointer that transfers without a record move.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/kernel/drive_identity.h"
#include "platform/kernel/fault_device.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/report.h"

namespace pelmo_kernel {

namespace {

// Reads until the request is met, the end is reached or an error occurs.
// Returns the errno that stopped it (0 at the end or when the request was
// met); *done counts the bytes that arrived either way.
int ReadAt(int fd, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    *done = 0;
    while (*done < length) {
        ssize_t n = pread(fd, static_cast<char*>(buffer) + *done, length - *done,
                          static_cast<off_t>(offset + *done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        *done += static_cast<uint32_t>(n);
    }
    return 0;
}

// A direct read. An aligned request goes straight into the caller's buffer;
// any other is read in whole aligned blocks into the handle's bounce buffer,
// and the requested bytes are copied out of it.
int ReadDirect(FileObject* f, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    const uint32_t align = f->readOffsetAlign;
    if (reinterpret_cast<uintptr_t>(buffer) % f->readMemAlign == 0 && offset % align == 0 &&
        length % align == 0)
        return ReadAt(f->readFd, buffer, length, offset, done);
    const uint32_t piece = (65536 + align - 1) / align * align;
    if (f->bounce.size() < piece + f->readMemAlign) f->bounce.resize(piece + f->readMemAlign);
    const uintptr_t raw = reinterpret_cast<uintptr_t>(f->bounce.data());
    auto* block =
        reinterpret_cast<uint8_t*>((raw + f->readMemAlign - 1) / f->readMemAlign * f->readMemAlign);
    *done = 0;
    while (*done < length) {
        const uint64_t at = offset + *done;
        const uint32_t lead = static_cast<uint32_t>(at % align);
        const uint64_t span =
            (static_cast<uint64_t>(lead) + (length - *done) + align - 1) / align * align;
        const uint32_t want = span < piece ? static_cast<uint32_t>(span) : piece;
        uint32_t got = 0;
        const int err = ReadAt(f->readFd, block, want, at - lead, &got);
        if (got > lead) {
            const uint32_t use = got - lead < length - *done ? got - lead : length - *done;
            memcpy(static_cast<uint8_t*>(buffer) + *done, block + lead, use);
            *done += use;
        }
        if (err || got < want) return err;  // an error, or the end
    }
    return 0;
}

// A read where direct I/O was refused: the cached pages are dropped first,
// so that the read fetches what the device holds now.
int ReadCached(FileObject* f, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    if (!f->refusalSaid) {
        f->refusalSaid = true;
        platform::ReportNote(
            "%s refuses direct reads (%s); reading it through the page cache, dropped before "
            "each read",
            f->path.c_str(), platform::ErrnoText(f->readRefusal).c_str());
    }
    if (f->block)
        ioctl(f->fd, BLKFLSBUF, 0);
    else
        posix_fadvise(f->fd, 0, 0, POSIX_FADV_DONTNEED);
    return ReadAt(f->fd, buffer, length, offset, done);
}

// Reads as the handle reads (direct, through a dropped cache, or through
// its own descriptor), after its planned faults: a failed read reads
// nothing, a short one less. Returns the errno that stopped it; *done counts
// the bytes that arrived either way.
int ReadPlanned(FileObject* f, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    *done = 0;
    if (f->faults) {
        f->faults->CountRead();
        const auto at = static_cast<int64_t>(offset);
        platform::Fault fault;
        if (f->faults->Match(platform::FaultKind::FailRead, at, length, &fault)) return EIO;
        if (f->faults->Match(platform::FaultKind::ShortRead, at, length, &fault))
            length = fault.count < length ? fault.count : length;
    }
    return ReadUnplanned(f, buffer, length, offset, done);
}

}  // namespace

int ReadUnplanned(FileObject* f, void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    if (f->readFd >= 0) return ReadDirect(f, buffer, length, offset, done);
    if (f->readRefusal) return ReadCached(f, buffer, length, offset, done);
    return ReadAt(f->fd, buffer, length, offset, done);
}

bool ReadFitsRing(const FileObject* f, const void* buffer, uint32_t length, uint64_t offset) {
    return f->readFd >= 0 && reinterpret_cast<uintptr_t>(buffer) % f->readMemAlign == 0 &&
           offset % f->readOffsetAlign == 0 && length % f->readOffsetAlign == 0;
}

// Opens the handle's descriptor for reads: the same file again, for direct
// I/O, with the alignment that direct I/O wants of it. A filesystem that
// refuses direct I/O leaves reads on the handle's own descriptor.
void OpenDirectReads(FileObject* f) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
    f->readFd = open(proc, O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (f->readFd < 0) {
        f->readRefusal = errno;
        return;
    }
    struct statx sx;
    memset(&sx, 0, sizeof sx);
    if (statx(f->readFd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 &&
        (sx.stx_mask & STATX_DIOALIGN) && sx.stx_dio_offset_align) {
        f->readMemAlign = sx.stx_dio_mem_align ? sx.stx_dio_mem_align : 1;
        f->readOffsetAlign = sx.stx_dio_offset_align;
    } else {
        // Not reported: a device's logical sector, or a page for a file,
        // which covers the sectors of any device beneath it.
        f->readMemAlign = f->readOffsetAlign = f->block ? f->sectorSize : 4096;
    }
    if (f->block && f->readOffsetAlign < f->sectorSize) f->readOffsetAlign = f->sectorSize;
}

DWORD WriteAt(int fd, const void* buffer, uint32_t length, uint64_t offset, uint32_t* done) {
    *done = 0;
    while (*done < length) {
        ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + *done, length - *done,
                           static_cast<off_t>(offset + *done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrorFromErrno(errno, Op::Write);
        if (n == 0) return ERROR_DISK_FULL;
        *done += static_cast<uint32_t>(n);
    }
    return ERROR_SUCCESS;
}

uint64_t TransferOffset(const FileObject* f, const OVERLAPPED* ov) {
    return ov ? (ov->Offset | static_cast<uint64_t>(ov->OffsetHigh) << 32)
              : static_cast<uint64_t>(f->position);
}

}  // namespace pelmo_kernel

using pelmo_kernel::BeginRecord;
using pelmo_kernel::CountReadIssued;
using pelmo_kernel::ErrorFromErrno;
using pelmo_kernel::EventObject;
using pelmo_kernel::EventState;
using pelmo_kernel::Fail;
using pelmo_kernel::FileObject;
using pelmo_kernel::FindEvent;
using pelmo_kernel::FindFile;
using pelmo_kernel::g_mutex;
using pelmo_kernel::Label;
using pelmo_kernel::Op;
using pelmo_kernel::PositionText;
using pelmo_kernel::ReadFitsRing;
using pelmo_kernel::ReadPlanned;
using pelmo_kernel::Signal;
using pelmo_kernel::StartRead;
using pelmo_kernel::StatusFromError;
using pelmo_kernel::TransferOffset;

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    std::lock_guard<std::mutex> lock(g_mutex);
    FileObject* f = FindFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    int64_t distance =
        lpDistanceToMoveHigh
            ? static_cast<int64_t>(
                  (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                  static_cast<uint32_t>(lDistanceToMove))
            : static_cast<int64_t>(lDistanceToMove);
    int64_t base = 0;
    switch (dwMoveMethod) {
        case FILE_BEGIN:
            base = 0;
            break;
        case FILE_CURRENT:
            base = f->position;
            break;
        case FILE_END:
            base = static_cast<int64_t>(f->size);
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, distance, &target))
        return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
    f->position = target;
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(target >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<uint64_t>(target));
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    FileObject* f = FindFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (DWORD refused = platform::CheckTransfer(&f->identity, lpOverlapped, f->position,
                                                nNumberOfBytesToRead, false))
        return Fail(refused, FALSE);
    if (!f->canRead) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (!lpBuffer && nNumberOfBytesToRead) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const uint64_t offset = TransferOffset(f, lpOverlapped);
    CountReadIssued(nNumberOfBytesToRead);
    // A handle that may have several transfers in flight hands a read with a
    // record and an event to its ring, where the read fits it (direct and
    // aligned) and no fault is planned for the drive.
    if (lpOverlapped && lpOverlapped->hEvent && f->overlapped && f->depth > 1 && !f->faults &&
        ReadFitsRing(f, lpBuffer, nNumberOfBytesToRead, offset)) {
        std::shared_ptr<EventState> event;
        const DWORD error = BeginRecord(f, lpOverlapped, &event);
        if (error != ERROR_SUCCESS) return Fail(error, FALSE);
        return StartRead(f, lpBuffer, nNumberOfBytesToRead, offset, lpOverlapped, event,
                         lpNumberOfBytesRead);
    }
    // Any other read with a record is done at its offset, at once.
    uint32_t done = 0;
    const int err = ReadPlanned(f, lpBuffer, nNumberOfBytesToRead, offset, &done);
    if (err)
        platform::ReportReason("reading %s at %s failed: %s", Label(f).c_str(),
                               PositionText(f, offset + done).c_str(),
                               platform::ErrnoText(err).c_str());
    // Bytes that arrived before an error still count; the error shows when
    // nothing did.
    const DWORD error = err && done == 0 ? ErrorFromErrno(err, Op::Read) : ERROR_SUCCESS;
    if (lpOverlapped) {
        lpOverlapped->Internal = StatusFromError(error);
        lpOverlapped->InternalHigh = done;
        if (EventObject* e = FindEvent(lpOverlapped->hEvent)) Signal(e->state);
    } else {
        f->position += done;
    }
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    return TRUE;
}
