// One queued dump: the raw copy of a source partition onto a destination
// partition, from its checks and the planning of its sector-aligned window,
// through the copy in the dump's transfer pattern, to its progress figures.
#pragma once

#include <memory>
#include <vector>

#include "disk/disk_record.h"
#include "platform/kernel/kernel.h"

// The result of a job step and the reason for finishing a job. Only
// DumpComplete counts as a completed dump.
enum DumpStatus {
    DumpContinue = 0,
    DumpAbort = 1,
    DumpPending = 2,
    DumpCancelled = 3,
    DumpCancelledAll = 4,
    DumpComplete = 5,
};

// How a dump moves its bytes. The window's pattern (depth 1): one window of
// at most kBufferBytes read synchronously, then written by one overlapped
// write, and the next read only once that write was accepted. Any greater
// depth: pieces of `pieceBytes` read and written overlapped through the
// kernel's rings, up to `depth` of them in flight at once, the source read
// ahead while earlier pieces are written, from a pool of depth x pieceBytes
// set aside when the job is opened.
struct TransferPattern {
    DWORD pieceBytes;
    DWORD depth;
};

class CDumpJob {
  public:
    static constexpr DWORD kBufferBytes = 32768;
    static constexpr TransferPattern kWindowPattern = {kBufferBytes, 1};
    // The terminal's: the pieces and the depth at which dumps between image
    // files and between loop devices ran fastest here, 16 MiB of buffers.
    static constexpr TransferPattern kStreamPattern = {2u << 20, 8};
    // The most memory a pattern may set aside for its pieces.
    static constexpr DWORD kMaxPoolBytes = 64u << 20;

    CDumpJob(CDiskRecord* pSrcDisk, PARTITION_INFORMATION* pSrcPart, CDiskRecord* pDstDisk,
             PARTITION_INFORMATION* pDstPart);
    ~CDumpJob();
    CDumpJob(const CDumpJob&) = delete;
    CDumpJob& operator=(const CDumpJob&) = delete;

    // Set-up: 0 = success, 1 = failure (already reported to the user).
    int Prepare();
    int PlanBuffer(BYTE* pArea, DWORD nLength);
    int CheckLength(DWORD nSectorSize);  // 1 = the user chose to abandon
    // A source longer than the destination: asks, unless its file system is
    // known to end within the destination. 1 = the user chose to abandon.
    int CheckLongerSource();
    int Open(const char* pszOverlapEvent, const char* pszSyncEvent);
    void Close();

    // The transfer pattern, chosen before the job is opened; the window's
    // unless set. A pattern beyond kMaxPoolBytes or kMaxTransferDepth is cut
    // down to them.
    void SetPattern(const TransferPattern& pattern);
    const TransferPattern& GetPattern() const { return m_pattern; }

    // Transfer.
    DumpStatus Step();
    DumpStatus CompleteWrite();
    DumpStatus CheckWritten(DWORD nWritten);

    // Figures, in percent.
    int GetPercent() const;
    int GetFinePercent() const;
    int GetOverallPercent(int nPercent) const;
    void SetRange(int nStart, int nEnd);
    LONGLONG GetTotal() const { return m_nTotal; }
    // The bytes of the partition that are known to be on the destination in
    // order from its start: those of every write checked, and those of a
    // write that has ended well and was not checked yet (one that a close or
    // the end of the process waited for).
    LONGLONG GetWrittenInOrder() const;

    CDiskRecord* GetSrcDisk() const { return m_pSrcDisk; }
    PARTITION_INFORMATION* GetSrcPart() const { return m_pSrcPart; }
    CDiskRecord* GetDstDisk() const { return m_pDstDisk; }
    PARTITION_INFORMATION* GetDstPart() const { return m_pDstPart; }

    // Read-only views for the tests and the benchmark.
    LONGLONG GetDone() const { return m_nDone; }
    DWORD GetChunk() const { return m_nChunk; }
    LONGLONG GetOnePercent() const { return m_nOnePercent; }
    DWORD GetWindowLength() const { return m_nWindow; }
    const BYTE* GetWindow() const { return m_pWindow; }
    const BYTE* GetBuffer() const { return m_buffer; }
    const OVERLAPPED& GetOverlapped() const { return m_overlapped; }
    LONGLONG GetDstPosition() const;
    int GetRangeStart() const { return m_nRangeStart; }
    int GetRangeEnd() const { return m_nRangeEnd; }
    HANDLE GetSrcHandle() const { return m_hSrc; }
    HANDLE GetDstHandle() const { return m_hDst; }
    HANDLE GetSyncWriteEvent() const { return m_hSyncWriteEvent; }

  private:
    // One piece of a pattern deeper than one: its share of the pool and the
    // record of its transfer in flight.
    struct Piece {
        enum State { Free, Reading, Read, Writing, Written, Failed };
        BYTE* data = nullptr;
        OVERLAPPED ov{};
        State state = Free;
        LONGLONG at = 0;          // where its bytes lie in the partitions
        DWORD chunk = 0;          // the bytes of the copy it carries
        DWORD write = 0;          // the bytes handed to its write
        DWORD got = 0;            // the bytes its read brought
        bool readFailed = false;  // its read ended in an error
    };
    struct FreeDeleter {
        void operator()(BYTE* p) const;
    };

    void ReportShortRead(LONGLONG nAt, DWORD nGot, DWORD nAsked) const;
    bool PadLastSector();
    bool PadLastSector(BYTE* pData, DWORD nChunk, LONGLONG nDstAt, DWORD* pWrite);
    void CloseDevice(HANDLE& hDevice);
    void CloseEvent(HANDLE& hEvent);

    // The pieces' pattern: the step, the collection of ended transfers,
    // and what they share.
    bool Streaming() const { return !m_pieces.empty(); }
    bool SetUpPieces();
    DumpStatus StepPieces();
    DumpStatus CollectPieces();
    DumpStatus SubmitPieces();
    DumpStatus EndPiece(Piece& piece, BOOL ok, DWORD nCount);
    DumpStatus FailPieces(const char* pszText);
    void DrainPieces(bool bCancelReads);
    void AdvanceInOrder();
    bool AnyPieceInFlight() const;
    Piece& PieceAt(LONGLONG nAt) {
        return m_pieces[static_cast<size_t>(nAt / m_nPiece) % m_pieces.size()];
    }

    PARTITION_INFORMATION* m_pDstPart;
    PARTITION_INFORMATION* m_pSrcPart;
    CDiskRecord* m_pDstDisk;
    CDiskRecord* m_pSrcDisk;
    HANDLE m_hSrc;
    HANDLE m_hDst;
    HANDLE m_hSyncWriteEvent;
    LONGLONG m_nDone;
    LONGLONG m_nTotal;
    DWORD m_nChunk;
    // The bytes handed to the current write: m_nChunk, or more when the
    // chunk ends inside a destination sector and the write covers it whole.
    DWORD m_nWrite;
    LONGLONG m_nOnePercent;
    OVERLAPPED m_overlapped;
    // Page-aligned, so that the window planned inside it is the whole buffer
    // for every sector size up to 4096 and each direct write covers whole
    // memory pages.
    alignas(4096) BYTE m_buffer[kBufferBytes];
    DWORD m_nWindow;
    BYTE* m_pWindow;
    int m_nRangeStart;
    int m_nRangeEnd;
    TransferPattern m_pattern;
    // The pieces' pattern, set up by Open: the pool, the pieces in the
    // order of their bytes (the piece of byte b is b / m_nPiece modulo
    // their count), the next byte to read, and the bytes written in order.
    std::unique_ptr<BYTE, FreeDeleter> m_pool;
    std::vector<Piece> m_pieces;
    DWORD m_nPiece;
    LONGLONG m_nNextRead;
    LONGLONG m_nInOrder;
    LONGLONG m_nFirstFailed;  // the destination byte where the first failed write began, or -1
    int m_nFailedWrites;
};
