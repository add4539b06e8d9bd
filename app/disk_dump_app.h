// The application object: its run states, the services the main window uses
// to build the queue, and the idle-time pump that runs a batch of dumps
// through a table of named events.
#pragma once

#include <string>
#include <vector>

#include "app/batch_view.h"
#include "disk/disk_record.h"
#include "disk/owned_list.h"
#include "dump/dump_job.h"
#include "platform/gui/framework.h"
#include "ui/queue_host.h"

class CDumpProgressDlg;

enum RunState {
    Selecting = 0,
    Dumping = 1,
    Exiting = 2,
};

// The five named events, in the order in which the pump serves them.
enum EventSlot {
    EventStart = 0,
    EventCancel = 1,
    EventCancelAll = 2,
    EventSyncWrite = 3,
    EventOverlapWrite = 4,
    EventSlotCount = 5,
};

extern const char* const kEventNames[EventSlotCount];

class CDiskDumpApp : public CWinApp, public CQueueHost {
  public:
    CDiskDumpApp();
    ~CDiskDumpApp() override;

    BOOL InitInstance() override;
    BOOL OnIdle(LONG lCount) override;
    // The exit status: 0, or 128 + the number of the signal that ended the
    // program.
    int ExitInstance() override;

    // Ending from outside. A signal ends the program without a question or
    // a farewell. With no batch running it leaves as Exit does, status 0.
    // During a batch it ends the batch as Cancel All does, the write in
    // flight ended and the destination flushed, says on standard error which
    // dump stopped where, and leaves with status 128 + the signal number.
    // Where that cannot be done in order (a modal loop runs: a message box
    // or a dialog is up), every destination is flushed and the process ends
    // at once, with the same line and status.
    void OnEndSignal(int nSignal) override;
    // The display is gone: flushes every destination and, during a batch,
    // says on standard error which dump stopped where.
    void OnDisplayLost() override;

    // Services for the main window.
    void RestartInventory() override;
    void QueueJob(CDiskRecord* pSrcDisk, PARTITION_INFORMATION* pSrcPart, CDiskRecord* pDstDisk,
                  PARTITION_INFORMATION* pDstPart) override;
    // True when a dump of the source partition onto the destination may be
    // queued: their types pair, they share no byte of the medium beneath
    // them under any name, and the destination may be written (its sector
    // size known, no table sector or other partition in its bytes).
    // Otherwise the reason is reported (report.h) and false returned.
    bool MayQueue(const CDiskRecord* pSrcDisk, const PARTITION_INFORMATION* pSrcPart,
                  const CDiskRecord* pDstDisk, const PARTITION_INFORMATION* pDstPart) const;
    void Undo() override;
    int GetQueueCount() const override { return m_pQueue ? m_pQueue->GetCount() : 0; }
    COwnedList<CDumpJob>* GetQueue() const override { return m_pQueue; }
    COwnedList<CDiskRecord>* GetInventory() const override { return m_pInventory; }
    CDiskRecord* FindDiskByName(const char* pszName) const override;
    // Leaving switches to Exiting, which ends the program at the next idle
    // call after the main window has closed.
    void RequestExit() override { SetRunState(Exiting); }
    void SetRunState(RunState state) { m_nRunState = state; }
    RunState GetRunState() const { return m_nRunState; }

    // The queued sources that the system is using read-write (mounted or
    // active swap), one text for each ("Drive0 Partition 1: mounted at
    // /mnt (read-write)"); the details also go to standard error.
    std::vector<std::string> FindSourcesInUse() const override;

    // The pump.
    BOOL Execute() override;
    BOOL Pump(LONG lCount);
    void PlanRanges();
    int PrimeCurrentJob();
    void FinishCurrentJob(DumpStatus reason);
    void CloseEventSlot(EventSlot slot);

    // Disk discovery (disk/disk_discovery.h): a new list of every drive 0 to
    // 19 that answers the geometry and layout requests; never null.
    static COwnedList<CDiskRecord>* DiscoverDisks();

    // A run without windows: the view shows the batch, and no progress
    // window is opened. Null (the default) for the window's own runs.
    void SetBatchView(CBatchView* pView) { m_pBatchView = pView; }

    // The farewell shown on leaving after at least one completed dump.
    void ShowFarewell(int nNtfsDumps);

    // Read-only views for the tests and the benchmark.
    int GetDumpsDone() const { return m_nDumpsDone; }
    int GetNtfsDumpsDone() const { return m_nNtfsDumpsDone; }
    CDumpJob* GetCurrentJob() const { return m_pCurrentJob; }
    CDumpProgressDlg* GetProgressDlg() const { return m_pProgressDlg; }
    HANDLE GetEvent(EventSlot slot) const { return m_phEvents ? m_phEvents[slot] : nullptr; }

  protected:
    // Called as a completed dump is counted, before its job is closed; a
    // subclass may watch the moment (the durability test marks it in a
    // trace of system calls, after the destination's flush).
    virtual void OnDumpCounted() {}

  private:
    // The pump's reactions: the start event (the next queued dump, or the
    // end of the batch), and a finished write of the current dump.
    void StartNextDump();
    void ContinueAfterWrite(EventSlot slot);
    // The progress window's labels for the current dump.
    void LabelProgress();
    // The closing of the current job, without the job's deletion and the
    // start of the next one.
    void CloseCurrentJob(DumpStatus reason);
    // At the end of a batch: one warning when a completed dump left its
    // destination with the same file system identity as another attached
    // partition, and one reason line for each such pair.
    void WarnOfSharedIdentities();
    // The line on standard error and in the journal for a dump stopped
    // before its end, by a signal or by the user: which dump stopped where.
    // `why` names the cause ("SIGTERM"); with `bRestDropped`, the dumps
    // still queued are counted as not started.
    void ReportStop(const char* why, bool bRestDropped = true) const;
    // Flushes every destination, reports the stop of a batch, and ends the
    // process at once with the status.
    [[noreturn]] void LeaveNow(const char* why, int nStatus);

    RunState m_nRunState;
    COwnedList<CDumpJob>* m_pQueue;
    COwnedList<CDiskRecord>* m_pInventory;
    CDumpJob* m_pCurrentJob;
    HANDLE* m_phEvents;
    CDumpProgressDlg* m_pProgressDlg;
    int m_nDumpsDone;
    int m_nNtfsDumpsDone;
    CDialog* m_pMainDlg;  // the main window while it runs
    int m_nEndSignal;     // the signal that ends the program, or 0
    int m_nExitStatus;
    CBatchView* m_pBatchView;
    // The destinations of the dumps of this batch that completed.
    struct WrittenPartition {
        std::string name;  // "Drive1 Partition 1"
        std::string path;  // the drive's disk or disk-image file
        uint64_t start;
        uint64_t end;
    };
    std::vector<WrittenPartition> m_written;
};
