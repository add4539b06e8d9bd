#include "dump/dump_job.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "disk/shared_bytes.h"
#include "platform/gui/message_box.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/file_systems.h"
#include "platform/kernel/report.h"

namespace {

const char kNoSectorSize[] = "Device Sector Size is not reported.\n\nAbandoning Disk Dump.";
const char kSectorAboveBuffer[] =
    "Device Sector Size exceeds max buffer size.\n\nAbandoning Disk Dump.";
const char kSectorAboveWindow[] =
    "Device Sector Size exceeds sector-aligned\nbuffer size.\n\nAbandoning Disk Dump.";
const char kPartialSector[] =
    "Dump does not a comprise a whole\nnumber of Source/Destination Sectors.\n\nDestination "
    "Disk corruption may result.\n\nAbandon Disk Dump?";
// A source longer than its destination is cut at the destination's end.
// Asked only when what is cut may matter: when the source's file system is
// known to end within the destination, nothing is lost that it uses.
const char kLongerSourceNoFit[] =
    "Source Partition is longer than Destination\nPartition: its last %s will not be copied.\n\n"
    "Its File System does not fit in Destination\nPartition: the copy will not be usable\nas it "
    "is.\n\nAbandon Disk Dump?";
const char kLongerSourceUnknown[] =
    "Source Partition is longer than Destination\nPartition: its last %s will not be copied.\n\n"
    "Destination Disk may not hold a usable copy.\n\nAbandon Disk Dump?";
const char kNoSource[] = "Unable to access Source Device.\n\nAbandoning Disk Dump.";
const char kNoSourcePosition[] = "Unable to location Source Partition.\n\nAbandoning Disk Dump.";
const char kNoDestination[] = "Unable to access Destination Device.\n\nAbandoning Disk Dump.";
const char kNoEvents[] = "Unable to access event flags.\n\nAbandoning Disk Dump.";
const char kReadFailed[] = "Unable to read from Source Disk.\n\nAbandoning Disk Dump.";
const char kShortRead[] =
    "Unable to read a full buffer of information.\n\nDestination Disk corruption may "
    "result.\n\nAbandon current Disk Dump?";
const char kWriteFailed[] = "Unable to write to Destination Disk.\n\nAbandoning Disk Dump.";
const char kCompletionFailed[] =
    "Unable to complete asynchronous write operation.\n\nAbandoning Disk Dump.";
const char kShortWrite[] =
    "Unable to write a full buffer of information.\n\nDestination Disk corruption may "
    "result.\n\nAbandon current Disk Dump?";

// The device or image file behind a drive name, for reasons on standard
// error.
std::string DevicePath(const char* pszDrive) {
    unsigned nDrive = 0;
    const platform::DriveEntry* entry =
        platform::ParseDriveName(pszDrive, &nDrive) ? platform::LookupDrive(nDrive) : nullptr;
    return entry ? entry->path : pszDrive;
}

constexpr UINT kErrorBox = MB_ICONERROR;
constexpr UINT kErrorQuestion = MB_ICONERROR | MB_YESNO;
constexpr UINT kWarningQuestion = MB_ICONWARNING | MB_YESNO;

}  // namespace

CDumpJob::CDumpJob(CDiskRecord* pSrcDisk, PARTITION_INFORMATION* pSrcPart, CDiskRecord* pDstDisk,
                   PARTITION_INFORMATION* pDstPart)
    : m_pDstPart(pDstPart),
      m_pSrcPart(pSrcPart),
      m_pDstDisk(pDstDisk),
      m_pSrcDisk(pSrcDisk),
      m_hSrc(INVALID_HANDLE_VALUE),
      m_hDst(INVALID_HANDLE_VALUE),
      m_hSyncWriteEvent(nullptr),
      m_nDone(0),
      // Until Prepare has run the job has nothing to copy and no window, so
      // a stray Step completes at once instead of reading into nowhere.
      m_nTotal(0),
      m_nChunk(0),
      m_nWrite(0),
      m_nOnePercent(0),
      m_overlapped(),
      m_nWindow(0),
      m_pWindow(nullptr),
      m_nRangeStart(0),
      m_nRangeEnd(100),
      m_pattern(kWindowPattern),
      m_nPiece(0),
      m_nNextRead(0),
      m_nInOrder(0),
      m_nFirstFailed(-1),
      m_nFailedWrites(0) {}

CDumpJob::~CDumpJob() {
    Close();
}

int CDumpJob::Prepare() {
    return PlanBuffer(m_buffer, kBufferBytes);
}

int CDumpJob::PlanBuffer(BYTE* pArea, DWORD nLength) {
    DWORD nSector = m_pSrcDisk->GetSectorSize();
    if (nSector < m_pDstDisk->GetSectorSize()) nSector = m_pDstDisk->GetSectorSize();

    bool failed = false;
    if (nSector == 0) {
        // Neither disk says how large its sectors are: there is nothing to
        // align the window or the length to.
        AfxMessageBox(kNoSectorSize, kErrorBox);
        failed = true;
    } else if (nLength < nSector) {
        AfxMessageBox(kSectorAboveBuffer, kErrorBox);
        failed = true;
    } else if (CheckLength(nSector) == 1) {
        failed = true;
    } else {
        const uintptr_t nMisalign = reinterpret_cast<uintptr_t>(pArea) % nSector;
        const DWORD nLeadIn = nMisalign == 0 ? 0 : nSector - static_cast<DWORD>(nMisalign);
        m_pWindow = pArea + nLeadIn;
        m_nWindow = nLength - nLeadIn;
        m_nWindow -= m_nWindow % nSector;
        if (m_nWindow < nSector) {
            AfxMessageBox(kSectorAboveWindow, kErrorBox);
            failed = true;
        }
    }

    if (failed) {
        m_nWindow = 0;
        m_pWindow = nullptr;
        m_nOnePercent = 0;
        return 1;
    }
    m_nOnePercent = m_nTotal / 100;
    return 0;
}

int CDumpJob::CheckLength(DWORD nSectorSize) {
    m_nTotal = m_pSrcPart->PartitionLength.QuadPart;
    if (m_nTotal > m_pDstPart->PartitionLength.QuadPart) {
        m_nTotal = m_pDstPart->PartitionLength.QuadPart;
        if (CheckLongerSource() == 1) return 1;
    }
    if (m_nTotal % static_cast<LONGLONG>(nSectorSize) != 0) {
        if (AfxMessageBox(kPartialSector, kWarningQuestion) == IDYES) return 1;
    }
    return 0;
}

int CDumpJob::CheckLongerSource() {
    const LONGLONG nSrc = m_pSrcPart->PartitionLength.QuadPart;
    const LONGLONG nDst = m_pDstPart->PartitionLength.QuadPart;
    const LONGLONG nCut = nSrc - nDst;
    const platform::FileSystemFacts fs = platform::ProbeFileSystem(
        DevicePath(m_pSrcDisk->GetPath()),
        static_cast<uint64_t>(m_pSrcPart->StartingOffset.QuadPart), static_cast<uint64_t>(nSrc));
    if (fs.bytes != 0 && fs.bytes <= static_cast<uint64_t>(nDst)) return 0;

    const std::string what = platform::DescribeFileSystem(fs);
    std::string holds;
    if (fs.bytes != 0)
        holds = "its " + what.substr(what.find(' ') + 1) + " is " + std::to_string(fs.bytes) +
                " bytes long and reaches past the destination's end";
    else if (!what.empty())
        holds = "it holds " + what + ", whose length is not read here";
    else
        holds = "libblkid recognises no file system on it";
    platform::ReportReason(
        "partition %u of %s (%lld bytes) is longer than partition %u of %s (%lld bytes): its "
        "last %lld bytes will not be copied; %s",
        m_pSrcPart->PartitionNumber, m_pSrcDisk->GetDisplayName(), static_cast<long long>(nSrc),
        m_pDstPart->PartitionNumber, m_pDstDisk->GetDisplayName(), static_cast<long long>(nDst),
        static_cast<long long>(nCut), holds.c_str());

    char cut[32];
    if (nCut >= (1 << 20))
        std::snprintf(cut, sizeof cut, "%lld MB", static_cast<long long>(nCut >> 20));
    else
        std::snprintf(cut, sizeof cut, "%lld bytes", static_cast<long long>(nCut));
    char question[400];
    std::snprintf(question, sizeof question,
                  fs.bytes != 0 ? kLongerSourceNoFit : kLongerSourceUnknown, cut);
    return AfxMessageBox(question, kWarningQuestion) == IDYES ? 1 : 0;
}

int CDumpJob::Open(const char* pszOverlapEvent, const char* pszSyncEvent) {
    // The pieces' pattern reads the source overlapped and direct, at each
    // piece's own offset; the window's reads it synchronously at its file
    // position.
    const DWORD nSrcFlags = m_pattern.depth > 1 ? FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OVERLAPPED |
                                                      FILE_FLAG_NO_BUFFERING
                                                : FILE_FLAG_SEQUENTIAL_SCAN;
    m_hSrc = CreateFileA(m_pSrcDisk->GetPath(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, nSrcFlags, nullptr);
    if (m_hSrc == INVALID_HANDLE_VALUE) {
        AfxMessageBox(kNoSource, kErrorBox);
        return 1;
    }

    // The positioning is judged by the last-error code alone, so start it
    // from a clean code: an error left over from an earlier call must not
    // count against a positioning that succeeded.
    LONG nHigh = m_pSrcPart->StartingOffset.u.HighPart;
    SetLastError(ERROR_SUCCESS);
    SetFilePointer(m_hSrc, static_cast<LONG>(m_pSrcPart->StartingOffset.u.LowPart), &nHigh,
                   FILE_BEGIN);
    if (GetLastError() != ERROR_SUCCESS) {
        AfxMessageBox(kNoSourcePosition, kErrorBox);
        return 1;
    }

    // The drives as the system maps them now, not as they were when the
    // dump was queued: a loop device set up again since may have put the
    // destination's bytes onto the source's.
    const SharedBytes shared = FindSharedBytes(m_pSrcDisk, m_pSrcPart, m_pDstDisk, m_pDstPart);
    if (shared.kind != SharedBytes::None) {
        platform::ReportReason(
            "not writing partition %u of %s, the destination of partition %u "
            "of %s: %s: %s",
            m_pDstPart->PartitionNumber, m_pDstDisk->GetDisplayName(), m_pSrcPart->PartitionNumber,
            m_pSrcDisk->GetDisplayName(),
            shared.kind == SharedBytes::Unknown ? "it may share bytes with the source"
                                                : "it shares bytes with the source",
            DescribeSharedBytes(shared).c_str());
        AfxMessageBox(kNoDestination, kErrorBox);
        return 1;
    }

    // Read access too: a copy that ends inside a destination sector reads the
    // rest of that sector, so that the last write can cover it whole.
    m_hDst = CreateFileA(m_pDstDisk->GetPath(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (m_hDst == INVALID_HANDLE_VALUE) {
        AfxMessageBox(kNoDestination, kErrorBox);
        return 1;
    }

    m_overlapped.Offset = m_pDstPart->StartingOffset.u.LowPart;
    m_overlapped.OffsetHigh = static_cast<DWORD>(m_pDstPart->StartingOffset.u.HighPart);

    m_overlapped.hEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, pszOverlapEvent);
    m_hSyncWriteEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, pszSyncEvent);
    if (!m_overlapped.hEvent || !m_hSyncWriteEvent) {
        AfxMessageBox(kNoEvents, kErrorBox);
        return 1;
    }
    if (m_pattern.depth > 1 && !SetUpPieces()) m_pattern = kWindowPattern;
    return 0;
}

void CDumpJob::SetPattern(const TransferPattern& pattern) {
    m_pattern = pattern;
    if (m_pattern.depth < 1) m_pattern.depth = 1;
    if (m_pattern.depth > kMaxTransferDepth) m_pattern.depth = kMaxTransferDepth;
    if (m_pattern.depth == 1) m_pattern = kWindowPattern;
    if (m_pattern.pieceBytes > kMaxPoolBytes / m_pattern.depth)
        m_pattern.pieceBytes = kMaxPoolBytes / m_pattern.depth;
}

void CDumpJob::FreeDeleter::operator()(BYTE* p) const {
    std::free(p);
}

void CDumpJob::Close() {
    // Pieces in flight end first: the reads cancelled, the writes waited
    // for, so that what landed counts and nothing of this job lands on the
    // destination after it was closed.
    if (Streaming()) DrainPieces(true);
    CloseDevice(m_hDst);
    CloseDevice(m_hSrc);
    CloseEvent(m_hSyncWriteEvent);
    CloseEvent(m_overlapped.hEvent);
}

void CDumpJob::CloseDevice(HANDLE& hDevice) {
    if (hDevice == INVALID_HANDLE_VALUE) return;
    CancelIo(hDevice);
    if (&hDevice == &m_hDst && m_overlapped.Internal == STATUS_PENDING) {
        // A cancelled write may still be under way: the system reads the
        // window and fills in m_overlapped until it ends, and both go away
        // with the job. Wait for its end so that nothing of this job lands
        // on the destination after it was closed.
        DWORD nIgnored = 0;
        GetOverlappedResult(hDevice, &m_overlapped, &nIgnored, TRUE);
    }
    CloseHandle(hDevice);
    hDevice = INVALID_HANDLE_VALUE;
}

void CDumpJob::CloseEvent(HANDLE& hEvent) {
    if (!hEvent) return;
    CloseHandle(hEvent);
    hEvent = nullptr;
}

// No error, only fewer bytes: the source ends before its partition does,
// as an image file cut short since it was listed. `nAt` is the byte of the
// partition where the read began.
void CDumpJob::ReportShortRead(LONGLONG nAt, DWORD nGot, DWORD nAsked) const {
    // No error, only fewer bytes: the source ends before its partition
    // does, as an image file cut short since it was listed.
    const LONGLONG nStart = m_pSrcPart->StartingOffset.QuadPart;
    const std::string drive = m_pSrcDisk->GetDisplayName();
    platform::ReportReason(
        "reading %s (%s) at %s gave %u of the %u bytes asked, without an error: it ends "
        "there, before its partition's end at %s",
        drive.c_str(), DevicePath(m_pSrcDisk->GetPath()).c_str(),
        platform::PartitionByte(nAt, nStart, drive).c_str(), nGot, nAsked,
        platform::DriveByte(nStart + m_pSrcPart->PartitionLength.QuadPart, drive).c_str());
}

DumpStatus CDumpJob::Step() {
    if (Streaming()) return StepPieces();
    if (m_nDone >= m_nTotal) {
        // A dump counts as complete only once its bytes are on the medium.
        if (m_nDone > 0 && !FlushFileBuffers(m_hDst)) {
            AfxMessageBox(kWriteFailed, kErrorBox);
            return DumpAbort;
        }
        return DumpComplete;
    }

    m_nChunk = m_nWindow;
    const LONGLONG nRemaining = m_nTotal - m_nDone;
    if (nRemaining < static_cast<LONGLONG>(m_nWindow)) m_nChunk = static_cast<DWORD>(nRemaining);

    DWORD nRead = 0;
    if (!ReadFile(m_hSrc, m_pWindow, m_nChunk, &nRead, nullptr)) {
        AfxMessageBox(kReadFailed, kErrorBox);
        return DumpAbort;
    }
    if (nRead < m_nChunk) {
        ReportShortRead(m_nDone, nRead, m_nChunk);
        if (AfxMessageBox(kShortRead, kErrorQuestion) == IDYES) return DumpAbort;
    }

    DumpStatus status;
    DWORD nWritten = 0;
    m_nWrite = nRead;
    if (nRead == m_nChunk && !PadLastSector()) {
        AfxMessageBox(kWriteFailed, kErrorBox);
        status = DumpAbort;
    } else if (WriteFile(m_hDst, m_pWindow, m_nWrite, &nWritten, &m_overlapped)) {
        status = CheckWritten(nWritten);
        SetEvent(m_hSyncWriteEvent);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        status = DumpPending;
    } else {
        AfxMessageBox(kWriteFailed, kErrorBox);
        status = DumpAbort;
    }
    m_nDone += m_nChunk;
    return status;
}

DumpStatus CDumpJob::CompleteWrite() {
    if (Streaming()) return CollectPieces();
    DumpStatus status;
    DWORD nWritten = 0;
    if (GetOverlappedResult(m_hDst, &m_overlapped, &nWritten, FALSE)) {
        status = CheckWritten(nWritten);
    } else {
        AfxMessageBox(kCompletionFailed, kErrorBox);
        status = DumpAbort;
    }
    ResetEvent(m_overlapped.hEvent);
    return status;
}

// Unbuffered writes cover whole destination sectors. A chunk that ends
// inside one (the last chunk of a length that is not a whole number of
// them) is completed with the rest of that sector as the destination holds
// it now, read into the window just after the chunk, so that the write
// leaves those bytes as they were. The window has room: it is a whole
// number of the job's sector size, which is at least the destination's.
// False when that sector cannot be written whole (the failure has been
// reported on standard error; the caller shows the write failure).
bool CDumpJob::PadLastSector() {
    m_nWrite = m_nChunk;
    return PadLastSector(m_pWindow, m_nChunk, GetDstPosition(), &m_nWrite);
}

// The same for any chunk: `pData` holds `nChunk` bytes for the destination
// byte `nDstAt`, with room for the rest of a sector after them; *pWrite
// becomes the bytes to write.
bool CDumpJob::PadLastSector(BYTE* pData, DWORD nChunk, LONGLONG nDstAt, DWORD* pWrite) {
    const DWORD nSector = m_pDstDisk->GetSectorSize();
    const DWORD nTail = nSector == 0 ? 0 : (nSector - nChunk % nSector) % nSector;
    if (nTail == 0) return true;
    const LONGLONG nStart = m_pDstPart->StartingOffset.QuadPart;
    const LONGLONG nAt = nDstAt + nChunk;
    const LONGLONG nEnd = nStart + m_pDstPart->PartitionLength.QuadPart;
    const std::string drive = m_pDstDisk->GetDisplayName();
    if (nAt + nTail > nEnd) {
        platform::ReportReason(
            "the copy onto %s (%s) ends inside a %u-byte sector at %s, and that sector passes "
            "the end of the partition at %s; nothing written there",
            drive.c_str(), DevicePath(m_pDstDisk->GetPath()).c_str(), nSector,
            platform::PartitionByte(nAt - nStart, nStart, drive).c_str(),
            platform::DriveByte(nEnd, drive).c_str());
        return false;
    }
    // An explicit offset and no event: the read is done at once and signals
    // nothing that the pump would take for a finished write.
    OVERLAPPED tail{};
    tail.Offset = static_cast<DWORD>(static_cast<uint64_t>(nAt));
    tail.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(nAt) >> 32);
    DWORD nRead = 0;
    if (!ReadFile(m_hDst, pData + nChunk, nTail, &nRead, &tail)) return false;
    if (nRead != nTail) {
        platform::ReportReason(
            "reading the rest of the last sector of %s (%s) at %s gave %u of %u bytes",
            drive.c_str(), DevicePath(m_pDstDisk->GetPath()).c_str(),
            platform::PartitionByte(nAt - nStart, nStart, drive).c_str(), nRead, nTail);
        return false;
    }
    *pWrite = nChunk + nTail;
    return true;
}

DumpStatus CDumpJob::CheckWritten(DWORD nWritten) {
    // A padded write that landed whole wrote the chunk and the sector's own
    // bytes after it.
    if (m_nWrite > m_nChunk && nWritten == m_nWrite) nWritten = m_nChunk;
    if (nWritten != m_nChunk) {
        if (AfxMessageBox(kShortWrite, kErrorQuestion) == IDYES) return DumpAbort;
    }
    const uint64_t nPosition = static_cast<uint64_t>(GetDstPosition()) + m_nChunk;
    m_overlapped.Offset = static_cast<DWORD>(nPosition);
    m_overlapped.OffsetHigh = static_cast<DWORD>(nPosition >> 32);
    return DumpContinue;
}

LONGLONG CDumpJob::GetDstPosition() const {
    return static_cast<LONGLONG>((static_cast<uint64_t>(m_overlapped.OffsetHigh) << 32) |
                                 m_overlapped.Offset);
}

int CDumpJob::GetPercent() const {
    // Nothing to copy means nothing remains: the job is as good as done.
    if (m_nTotal <= 0) return 100;
    return static_cast<int>(m_nDone * 100 / m_nTotal);
}

int CDumpJob::GetFinePercent() const {
    // Below 100 bytes a whole percent is less than a byte: nothing to refine.
    if (m_nOnePercent <= 0) return 0;
    return static_cast<int>(m_nDone % m_nOnePercent * 100 / m_nOnePercent);
}

int CDumpJob::GetOverallPercent(int nPercent) const {
    return m_nRangeStart + (m_nRangeEnd - m_nRangeStart) * nPercent / 100;
}

void CDumpJob::SetRange(int nStart, int nEnd) {
    m_nRangeStart = nStart;
    m_nRangeEnd = nEnd;
}

LONGLONG CDumpJob::GetWrittenInOrder() const {
    if (!Streaming()) {
        // Those of every write checked, and those of a last write that ended
        // well but was not checked yet.
        // A padded last write counts as its chunk: the rest of its sector
        // was the destination's own.
        LONGLONG at = GetDstPosition() - m_pDstPart->StartingOffset.QuadPart;
        if (at < 0) return 0;
        if (m_nDone > at && m_overlapped.Internal == 0) {
            const LONGLONG nLanded = static_cast<LONGLONG>(m_overlapped.InternalHigh);
            at += nLanded < m_nDone - at ? nLanded : m_nDone - at;
        }
        return at;
    }
    LONGLONG at = m_nInOrder;
    for (size_t n = 0; n < m_pieces.size() && at < m_nTotal; ++n) {
        const Piece& piece = m_pieces[static_cast<size_t>(at / m_nPiece) % m_pieces.size()];
        const bool landed = piece.state == Piece::Written ||
                            (piece.state == Piece::Writing && piece.ov.Internal == 0 &&
                             piece.ov.InternalHigh == piece.write && piece.write >= piece.chunk);
        if (piece.at != at || !landed) break;
        at += piece.chunk;
    }
    return at;
}

// ---- The pieces' pattern -------------------------------------------------------------
//
// The copy is cut into pieces of m_nPiece bytes (the last one shorter).
// Each piece is read from the source into its share of the pool and, once
// its read has ended, written to the destination at the same offset in the
// partition; as soon as it is written and every piece before it is too, its
// share takes the next piece to read. All transfers signal the job's
// overlapped-write event, so the pump comes back to CompleteWrite, which
// collects whatever ended, and to Step, which hands on what it can. Every
// box is shown with nothing in flight: the pieces under way are waited for
// first.

bool CDumpJob::SetUpPieces() {
    DWORD nSector = m_pSrcDisk->GetSectorSize();
    if (nSector < m_pDstDisk->GetSectorSize()) nSector = m_pDstDisk->GetSectorSize();
    if (nSector == 0) return false;
    m_nPiece = m_pattern.pieceBytes - m_pattern.pieceBytes % nSector;
    if (m_nPiece < nSector) return false;
    // A dump shorter than the pool needs fewer pieces.
    DWORD nDepth = m_pattern.depth;
    const LONGLONG nNeeded = (m_nTotal + m_nPiece - 1) / m_nPiece;
    if (nNeeded < static_cast<LONGLONG>(nDepth))
        nDepth = nNeeded < 2 ? 2 : static_cast<DWORD>(nNeeded);
    const size_t nBytes = static_cast<size_t>(m_nPiece) * nDepth + nSector;
    BYTE* pool = static_cast<BYTE*>(std::aligned_alloc(4096, (nBytes + 4095) / 4096 * 4096));
    if (!pool) {
        platform::ReportNote(
            "no memory for %zu bytes of transfer buffers; copying in windows of %u bytes", nBytes,
            kBufferBytes);
        return false;
    }
    DWORD nDepthIn = nDepth;
    if (!DeviceIoControl(m_hSrc, IOCTL_PELMO_SET_TRANSFER_DEPTH, &nDepthIn, sizeof nDepthIn,
                         nullptr, 0, nullptr, nullptr) ||
        !DeviceIoControl(m_hDst, IOCTL_PELMO_SET_TRANSFER_DEPTH, &nDepthIn, sizeof nDepthIn,
                         nullptr, 0, nullptr, nullptr)) {
        std::free(pool);
        return false;
    }
    m_pool.reset(pool);
    const uintptr_t nMisalign = reinterpret_cast<uintptr_t>(pool) % nSector;
    BYTE* pFirst = pool + (nMisalign == 0 ? 0 : nSector - nMisalign);
    m_pieces.resize(nDepth);
    for (DWORD i = 0; i < nDepth; ++i) {
        m_pieces[i].data = pFirst + static_cast<size_t>(i) * m_nPiece;
        m_pieces[i].ov.hEvent = m_overlapped.hEvent;
    }
    m_nNextRead = 0;
    m_nInOrder = 0;
    return true;
}

bool CDumpJob::AnyPieceInFlight() const {
    for (const Piece& piece : m_pieces)
        if (piece.state == Piece::Reading || piece.state == Piece::Writing) return true;
    return false;
}

void CDumpJob::AdvanceInOrder() {
    while (m_nInOrder < m_nTotal) {
        Piece& piece = PieceAt(m_nInOrder);
        if (piece.at != m_nInOrder || piece.state != Piece::Written) break;
        m_nInOrder += piece.chunk;
        piece.state = Piece::Free;
    }
    m_nDone = m_nInOrder;
}

DumpStatus CDumpJob::StepPieces() {
    AdvanceInOrder();
    if (m_nInOrder >= m_nTotal && !AnyPieceInFlight()) {
        // A dump counts as complete only once its bytes are on the medium.
        if (m_nTotal > 0 && !FlushFileBuffers(m_hDst)) {
            AfxMessageBox(kWriteFailed, kErrorBox);
            return DumpAbort;
        }
        return DumpComplete;
    }
    const DumpStatus status = SubmitPieces();
    if (status != DumpContinue) return status;
    // A transfer that ended inside the calls above may have had its signal
    // cleared by a later one as that began: the pump is to come back for it.
    bool bEnded = false;
    for (const Piece& piece : m_pieces)
        if ((piece.state == Piece::Reading || piece.state == Piece::Writing) &&
            piece.ov.Internal != STATUS_PENDING)
            bEnded = true;
    if (bEnded) SetEvent(m_overlapped.hEvent);
    if (AnyPieceInFlight()) return DumpPending;
    // Everything handed on ended at once: the next step comes through the
    // synchronous-write event, after the pump has looked at its events.
    SetEvent(m_hSyncWriteEvent);
    return DumpContinue;
}

// One pass: the pieces read are written, in the order of their bytes, then
// the free pieces take the next bytes to read.
DumpStatus CDumpJob::SubmitPieces() {
    for (size_t n = 0; n < m_pieces.size(); ++n) {
        Piece& piece = m_pieces[(static_cast<size_t>(m_nInOrder / m_nPiece) + n) % m_pieces.size()];
        // Writes are handed on in the order of their bytes, none past a
        // piece still being read: all that a stop waits for then lands as
        // one run from the start.
        if (piece.state == Piece::Reading || piece.state == Piece::Free) break;
        if (piece.state != Piece::Read) continue;
        if (piece.readFailed) return FailPieces(kReadFailed);
        if (piece.got < piece.chunk) {
            // A short read is asked about once every byte before it is
            // written, as the window's copy asks it.
            if (piece.at != m_nInOrder) break;
            DrainPieces(false);
            ReportShortRead(piece.at, piece.got, piece.chunk);
            if (AfxMessageBox(kShortRead, kErrorQuestion) == IDYES) return DumpAbort;
        }
        const LONGLONG nDstAt = m_pDstPart->StartingOffset.QuadPart + piece.at;
        piece.write = piece.got;
        if (piece.got == piece.chunk &&
            !PadLastSector(piece.data, piece.chunk, nDstAt, &piece.write))
            return FailPieces(kWriteFailed);
        piece.ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(nDstAt));
        piece.ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(nDstAt) >> 32);
        DWORD nWritten = 0;
        piece.state = Piece::Writing;
        if (WriteFile(m_hDst, piece.data, piece.write, &nWritten, &piece.ov)) {
            const DumpStatus status = EndPiece(piece, TRUE, nWritten);
            if (status != DumpContinue) return status;
        } else if (GetLastError() != ERROR_IO_PENDING) {
            piece.state = Piece::Failed;
            return FailPieces(kWriteFailed);
        }
    }
    AdvanceInOrder();
    while (m_nNextRead < m_nTotal) {
        Piece& piece = PieceAt(m_nNextRead);
        if (piece.state != Piece::Free) break;
        const LONGLONG nRemaining = m_nTotal - m_nNextRead;
        piece.at = m_nNextRead;
        piece.chunk = nRemaining < m_nPiece ? static_cast<DWORD>(nRemaining) : m_nPiece;
        piece.got = 0;
        piece.readFailed = false;
        const LONGLONG nSrcAt = m_pSrcPart->StartingOffset.QuadPart + piece.at;
        piece.ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(nSrcAt));
        piece.ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(nSrcAt) >> 32);
        m_nNextRead += piece.chunk;
        piece.state = Piece::Reading;
        DWORD nRead = 0;
        if (ReadFile(m_hSrc, piece.data, piece.chunk, &nRead, &piece.ov)) {
            const DumpStatus status = EndPiece(piece, TRUE, nRead);
            if (status != DumpContinue) return status;
        } else if (GetLastError() != ERROR_IO_PENDING) {
            piece.state = Piece::Free;
            return FailPieces(kReadFailed);
        }
    }
    return DumpContinue;
}

DumpStatus CDumpJob::CollectPieces() {
    // Cleared first: what ends from here on signals it again.
    ResetEvent(m_overlapped.hEvent);
    for (Piece& piece : m_pieces) {
        if (piece.state != Piece::Reading && piece.state != Piece::Writing) continue;
        if (piece.ov.Internal == STATUS_PENDING) continue;
        DWORD nCount = 0;
        const BOOL ok = GetOverlappedResult(piece.state == Piece::Reading ? m_hSrc : m_hDst,
                                            &piece.ov, &nCount, FALSE);
        if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) continue;
        const DumpStatus status = EndPiece(piece, ok, nCount);
        if (status != DumpContinue) return status;
    }
    AdvanceInOrder();
    return DumpContinue;
}

// A piece's transfer ended with `ok` and `nCount` bytes.
DumpStatus CDumpJob::EndPiece(Piece& piece, BOOL ok, DWORD nCount) {
    if (piece.state == Piece::Reading) {
        if (!ok) {
            piece.state = Piece::Free;
            return FailPieces(kReadFailed);
        }
        piece.got = nCount;
        piece.state = Piece::Read;
        return DumpContinue;
    }
    if (!ok) {
        piece.state = Piece::Failed;
        const LONGLONG nAt = m_pDstPart->StartingOffset.QuadPart + piece.at;
        if (m_nFirstFailed < 0 || nAt < m_nFirstFailed) m_nFirstFailed = nAt;
        ++m_nFailedWrites;
        return FailPieces(kCompletionFailed);
    }
    // A padded write that landed whole wrote the chunk and the sector's own
    // bytes after it; anything less is a short write.
    if (nCount != piece.write || piece.write < piece.chunk) {
        DrainPieces(false);
        if (AfxMessageBox(kShortWrite, kErrorQuestion) == IDYES) {
            piece.state = Piece::Failed;
            return DumpAbort;
        }
    }
    piece.state = Piece::Written;
    return DumpContinue;
}

// A failure ends the dump: the pieces under way end first (reads
// cancelled, writes waited for), then its box is shown. When more than one
// write failed, the reason names where the first of them began.
DumpStatus CDumpJob::FailPieces(const char* pszText) {
    DrainPieces(true);
    if (m_nFailedWrites > 1)
        platform::ReportReason(
            "the first write that failed on %s (%s) began at %s", m_pDstDisk->GetDisplayName(),
            DevicePath(m_pDstDisk->GetPath()).c_str(),
            platform::PartitionByte(m_nFirstFailed - m_pDstPart->StartingOffset.QuadPart,
                                    m_pDstPart->StartingOffset.QuadPart,
                                    m_pDstDisk->GetDisplayName())
                .c_str());
    AfxMessageBox(pszText, kErrorBox);
    return DumpAbort;
}

// Waits until no piece is in flight, and takes in how each ended: the
// writes that landed count. A dump that ends (`bCancelReads`) reads
// nothing more; one that goes on writes what its reads brought, or gives
// up on a failed read when its write is due.
void CDumpJob::DrainPieces(bool bCancelReads) {
    if (bCancelReads && m_hSrc != INVALID_HANDLE_VALUE) CancelIo(m_hSrc);
    for (Piece& piece : m_pieces) {
        if (piece.state != Piece::Reading && piece.state != Piece::Writing) continue;
        const bool bReading = piece.state == Piece::Reading;
        DWORD nCount = 0;
        const BOOL ok = GetOverlappedResult(bReading ? m_hSrc : m_hDst, &piece.ov, &nCount, TRUE);
        if (bReading) {
            piece.got = nCount;
            piece.readFailed = !ok;
            piece.state = bCancelReads ? Piece::Free : Piece::Read;
        } else if (ok && nCount == piece.write && piece.write >= piece.chunk) {
            piece.state = Piece::Written;
        } else {
            piece.state = Piece::Failed;
            if (!ok) {
                const LONGLONG nAt = m_pDstPart->StartingOffset.QuadPart + piece.at;
                if (m_nFirstFailed < 0 || nAt < m_nFirstFailed) m_nFirstFailed = nAt;
                ++m_nFailedWrites;
            }
        }
    }
    ResetEvent(m_overlapped.hEvent);
    AdvanceInOrder();
}
