// One queued dump: the raw copy of a source partition onto a destination
// partition, from its checks and the planning of its sector-aligned window,
// through the chunked copy with synchronous reads and overlapped writes, to
// its progress figures.
#pragma once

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

class CDumpJob {
  public:
    static constexpr DWORD kBufferBytes = 32768;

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
    bool PadLastSector();
    void CloseDevice(HANDLE& hDevice);
    void CloseEvent(HANDLE& hEvent);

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
};
