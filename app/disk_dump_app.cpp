#include "app/disk_dump_app.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "app/sleep_inhibitor.h"
#include "disk/disk_discovery.h"
#include "disk/shared_bytes.h"
#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/exit.h"
#include "platform/kernel/file_systems.h"
#include "platform/kernel/other_writers.h"
#include "platform/kernel/report.h"
#include "platform/kernel/shared_identity.h"
#include "ui/disk_dump_dlg.h"
#include "ui/dump_progress_dlg.h"

const char* const kEventNames[EventSlotCount] = {
    "PelmostartDumpOperation",   "Pelmocancel", "PelmocancelAll", "PelmosyncWriteComplete",
    "PelmooverlapWriteComplete",
};

namespace {

const char kShortFarewell[] =
    "Thank you for using Pelmo!\n\nPlease restart your PC to access\nyour new partition data.";
const char kLongFarewell[] =
    "Thank you for using Pelmo!\n\nPlease restart your PC to access\nyour new partition "
    "data.\n\nFor best results, restart using\nyour RESET button.\n\nWindows shutdown may "
    "modify\nfresh NTFS disk dumps, but\nRESET bypasses this problem.\n\nThis issue will be "
    "addressed in future\nversions of Pelmo.";
const char kPrimeFailed[] =
    "Unable to prime Disk Dump.\n\nPlease ensure that disks are\naccessible with Admin rights.";
const char kEventsMissing[] = "Unable to create event flags.\n\nAbandoning Disk Dumps.";

// The warning after a batch whose copies now share their file system's
// identity with other attached partitions: which ones, what may follow, and
// what gives each copy an identity of its own.
std::string SharedIdentityText(const std::vector<platform::SharedIdentity>& pairs) {
    const bool one = pairs.size() == 1;
    std::string text =
        one ? "A dumped partition now has the same\nidentity as another partition:\n\n"
            : "Dumped partitions now have the same\nidentity as other partitions:\n\n";
    std::vector<std::string> commands;
    for (const platform::SharedIdentity& p : pairs) {
        text += p.copy + " and " + p.other + "\nshare the " + p.kind + " " + p.value + "\n\n";
        const std::string command =
            p.command.empty() ? "the tools of " + p.fsType + " for " + p.copy : p.command;
        if (std::find(commands.begin(), commands.end(), command) == commands.end())
            commands.push_back(command);
    }
    text += "With both disks attached, your PC may\nmount either one in place of the other.\n\n";
    text += one ? "To give the copy a new identity, use:\n"
                : "To give the copies new identities, use:\n";
    for (const std::string& c : commands) text += "\n" + c;
    return text;
}

CString SignalName(int nSignal) {
    return platform::EndSignalName(nSignal).c_str();
}

}  // namespace

CDiskDumpApp::CDiskDumpApp()
    : CWinApp(nullptr),
      m_nRunState(Selecting),
      m_pQueue(nullptr),
      m_pInventory(nullptr),
      m_pCurrentJob(nullptr),
      m_phEvents(nullptr),
      m_pProgressDlg(nullptr),
      m_nDumpsDone(0),
      m_nNtfsDumpsDone(0),
      m_pMainDlg(nullptr),
      m_nEndSignal(0),
      m_nExitStatus(0),
      m_pBatchView(nullptr) {}

CDiskDumpApp::~CDiskDumpApp() {
    if (m_pCurrentJob) {
        delete m_pCurrentJob;
        m_pCurrentJob = nullptr;
    }
    delete m_pQueue;
    m_pQueue = nullptr;
    if (m_pInventory) {
        delete m_pInventory;
        m_pInventory = nullptr;
    }
    if (m_phEvents) {
        for (int slot = 0; slot < EventSlotCount; ++slot) {
            if (m_phEvents[slot]) {
                CloseHandle(m_phEvents[slot]);
                m_phEvents[slot] = nullptr;
            }
        }
        delete[] m_phEvents;
        m_phEvents = nullptr;
    }
    delete m_pMainWnd;
    m_pMainWnd = nullptr;
}

BOOL CDiskDumpApp::InitInstance() {
    m_pCurrentJob = nullptr;
    m_pQueue = new COwnedList<CDumpJob>;
    m_pInventory = nullptr;
    m_phEvents = new HANDLE[EventSlotCount];
    for (int slot = 0; slot < EventSlotCount; ++slot)
        m_phEvents[slot] = CreateEventA(nullptr, FALSE, FALSE, kEventNames[slot]);
    // A window that is never created: it keeps the main loop alive while none
    // of the program's own windows is open.
    m_pMainWnd = new CWnd;
    return TRUE;
}

BOOL CDiskDumpApp::OnIdle(LONG lCount) {
    switch (m_nRunState) {
        case Selecting: {
            CDiskDumpDlg* dlg = new CDiskDumpDlg(this, nullptr);
            m_pMainDlg = dlg;
            dlg->DoModal();
            m_pMainDlg = nullptr;
            delete dlg;
            return 1;
        }
        case Dumping:
            return Pump(lCount);
        case Exiting:
            if (!m_pMainWnd) return 0;  // already left; the loop is ending
            // A program ended by a signal leaves without a farewell.
            if (m_nDumpsDone != 0 && m_nEndSignal == 0) ShowFarewell(m_nNtfsDumpsDone);
            // Destroying the main window ends the main loop; the process then
            // leaves with status 0 and this object is destroyed on the way out.
            m_pMainWnd->DestroyWindow();
            delete m_pMainWnd;
            m_pMainWnd = nullptr;
            return 0;
    }
    return 0;
}

int CDiskDumpApp::ExitInstance() {
    return m_nExitStatus;
}

// ---- Ending from outside ------------------------------------------------------------

void CDiskDumpApp::OnEndSignal(int nSignal) {
    const CString why = SignalName(nSignal);
    // A second signal while the first one's ending is under way.
    if (m_nEndSignal != 0) LeaveNow(why.c_str(), m_nExitStatus);
    m_nEndSignal = nSignal;
    switch (m_nRunState) {
        case Dumping:
            m_nExitStatus = 128 + nSignal;
            // A message box or dialog is up: its loop runs above code that
            // waits for its answer, which must not run on.
            if (ModalLoopDepth() != 0) LeaveNow(why.c_str(), m_nExitStatus);
            // In the main loop no step of the batch is under way: end it as
            // Cancel All does, and leave instead of showing the main window.
            CloseCurrentJob(DumpCancelledAll);
            ReportStop(why.c_str());
            delete m_pCurrentJob;
            m_pCurrentJob = nullptr;
            m_pQueue->RemoveAll();
            if (m_pProgressDlg) m_pProgressDlg->DestroyWindow();
            m_pProgressDlg = nullptr;
            SetRunState(Exiting);
            return;
        case Selecting:
            m_nExitStatus = 0;
            if (ModalLoopDepth() == 0) {
                SetRunState(Exiting);  // the main window is not up yet
                return;
            }
            if (ModalLoopDepth() == 1 && m_pMainDlg && m_pMainDlg->IsWindow()) {
                // Only the main window: leave as Exit does, without its question.
                SetRunState(Exiting);
                m_pMainDlg->EndDialog(IDCANCEL);
                return;
            }
            LeaveNow(why.c_str(), 0);
        case Exiting:
            m_nExitStatus = 0;
            // Leaving already; a farewell that is up is not waited for.
            if (ModalLoopDepth() != 0) LeaveNow(why.c_str(), 0);
            return;
    }
}

void CDiskDumpApp::OnDisplayLost() {
    platform::FlushWritesForExit();
    if (m_nRunState == Dumping) ReportStop("lost the display");
}

void CDiskDumpApp::LeaveNow(const char* why, int nStatus) {
    platform::FlushWritesForExit();
    if (m_nRunState == Dumping) ReportStop(why);
    _exit(nStatus);
}

void CDiskDumpApp::ReportStop(const char* why, bool bRestDropped) const {
    const int queued = m_pQueue && bRestDropped ? m_pQueue->GetCount() : 0;
    const CString rest = queued == 0 ? CString()
                                     : FormatText("; %d more queued dump%s not started", queued,
                                                  queued == 1 ? " was" : "s were");
    const CDumpJob* job = m_pCurrentJob;
    if (!job) {
        platform::ReportNote(
            "%s: stopped the batch with no dump under way; no destination is "
            "partly written%s",
            why, rest.c_str());
        return;
    }
    const LONGLONG at = job->GetWrittenInOrder();
    const LONGLONG total = job->GetTotal();
    const char* state = at == 0       ? "the destination is unchanged"
                        : at >= total ? "the destination holds the whole copy, not counted complete"
                                      : "the destination holds a partial copy";
    platform::ReportNote(
        "%s: stopped the dump of %s partition %u onto %s partition %u at byte "
        "%lld of %lld; %s%s",
        why, job->GetSrcDisk()->GetDisplayName(), job->GetSrcPart()->PartitionNumber,
        job->GetDstDisk()->GetDisplayName(), job->GetDstPart()->PartitionNumber,
        static_cast<long long>(at), static_cast<long long>(total), state, rest.c_str());
}

void CDiskDumpApp::ShowFarewell(int nNtfsDumps) {
    AfxMessageBox(nNtfsDumps != 0 ? kLongFarewell : kShortFarewell, MB_ICONINFORMATION);
}

void CDiskDumpApp::RestartInventory() {
    m_pQueue->RemoveAll();
    if (m_pInventory) delete m_pInventory;
    m_pInventory = nullptr;
    // The disks are looked for anew, so that one attached, removed or
    // repartitioned since is seen. The rebuilt table may give a drive number
    // to another disk; that is safe only here, after the queue and the
    // inventory are gone: no job or record is left that refers to a number
    // of the old table, and so no dump can land on a disk other than the
    // one it was queued for.
    platform::RebuildDriveTable();
    m_pInventory = DiscoverDisks();
}

void CDiskDumpApp::QueueJob(CDiskRecord* pSrcDisk, PARTITION_INFORMATION* pSrcPart,
                            CDiskRecord* pDstDisk, PARTITION_INFORMATION* pDstPart) {
    // A job needs both ends; a click that hit no row has none to give.
    if (!pSrcDisk || !pSrcPart || !pDstDisk || !pDstPart) return;
    // The destination list offers only what may be queued; any other
    // caller is refused here too, with the reason on standard error.
    if (!MayQueue(pSrcDisk, pSrcPart, pDstDisk, pDstPart)) return;
    CDumpJob* job = new CDumpJob(pSrcDisk, pSrcPart, pDstDisk, pDstPart);
    if (job->Prepare() == 0)
        m_pQueue->AddTail(job);
    else
        delete job;
}

bool CDiskDumpApp::MayQueue(const CDiskRecord* pSrcDisk, const PARTITION_INFORMATION* pSrcPart,
                            const CDiskRecord* pDstDisk,
                            const PARTITION_INFORMATION* pDstPart) const {
    const unsigned number = pDstPart->PartitionNumber;
    const char* drive = pDstDisk->GetDisplayName();
    const unsigned srcNumber = pSrcPart->PartitionNumber;
    const char* srcDrive = pSrcDisk->GetDisplayName();
    // A dump copies a partition onto one of its own type only.
    if (!pDstDisk->CanReceive(pSrcDisk, pSrcPart, pDstPart)) {
        if (IsContainerType(pSrcPart->PartitionType) || IsContainerType(pDstPart->PartitionType))
            platform::ReportReason(
                "partition %u of %s not queued as a destination for partition %u of %s: an "
                "extended container holds no data of its own to copy or to overwrite",
                number, drive, srcNumber, srcDrive);
        else
            platform::ReportReason(
                "partition %u of %s not queued as a destination for partition %u of %s: its "
                "type (%s) does not pair with the source's (%s)",
                number, drive, srcNumber, srcDrive, pDstDisk->GetPartitionTypeName(pDstPart),
                pSrcDisk->GetPartitionTypeName(pSrcPart));
        return false;
    }
    // A destination that shares bytes with its source, under whatever
    // names, would overwrite what the dump has still to read.
    const SharedBytes shared = FindSharedBytes(pSrcDisk, pSrcPart, pDstDisk, pDstPart);
    if (shared.kind != SharedBytes::None) {
        const char* what = shared.kind == SharedBytes::SamePartition
                               ? "the source and the destination are the same partition"
                           : shared.kind == SharedBytes::Overlap
                               ? "it shares bytes with the source"
                               : "it may share bytes with the source";
        platform::ReportReason(
            "partition %u of %s not queued as a destination for partition %u of %s: %s: %s", number,
            drive, srcNumber, srcDrive, what, DescribeSharedBytes(shared).c_str());
        return false;
    }
    // Writing a partition that overlaps the table's own sectors or another
    // partition would destroy them; one whose place rests on a guessed
    // sector size may lie anywhere.
    const DestinationConflict conflict = pDstDisk->FindDestinationConflict(pDstPart);
    const long long last = static_cast<long long>(conflict.end) - 1;
    switch (conflict.kind) {
        case DestinationConflict::None:
            return true;
        case DestinationConflict::GuessedSectors:
            platform::ReportReason("partition %u of %s not queued as a destination: %s", number,
                                   drive, ExplainGuessedSectorSize(pDstDisk).c_str());
            break;
        case DestinationConflict::Partition:
            platform::ReportReason(
                "partition %u of %s not queued as a destination: it overlaps partition %u "
                "(disk bytes %lld to %lld)",
                number, drive, conflict.partition->PartitionNumber,
                static_cast<long long>(conflict.start), last);
            break;
        case DestinationConflict::TableArea:
            platform::ReportReason(
                "partition %u of %s not queued as a destination: it overlaps the partition "
                "table's own sectors (disk bytes %lld to %lld)",
                number, drive, static_cast<long long>(conflict.start), last);
            break;
        case DestinationConflict::BadRange:
            platform::ReportReason(
                "partition %u of %s not queued as a destination: its start (%lld) or length "
                "(%lld bytes) is not a range of the disk",
                number, drive, static_cast<long long>(pDstPart->StartingOffset.QuadPart),
                static_cast<long long>(pDstPart->PartitionLength.QuadPart));
            break;
    }
    return false;
}

void CDiskDumpApp::Undo() {
    m_pQueue->DeleteTail();
}

COwnedList<CDiskRecord>* CDiskDumpApp::DiscoverDisks() {
    COwnedList<CDiskRecord>* inventory = ::DiscoverDisks();
    // A disk that lists no partition would just be missing from the lists:
    // say why, in the words of what libblkid finds on it.
    for (auto* node = inventory->GetHead(); node; node = inventory->GetNext(node)) {
        const CDiskRecord* disk = node->GetPayload();
        bool listed = false;
        for (DWORD i = 0; i < disk->GetPartitionCount() && !listed; ++i)
            listed = IsListable(disk->GetPartition(i));
        unsigned number = 0;
        const platform::DriveEntry* entry = platform::ParseDriveName(disk->GetPath(), &number)
                                                ? platform::LookupDrive(number)
                                                : nullptr;
        // Its partitions are listed where a guessed sector size puts them:
        // they are read as sources, never written.
        if (listed && disk->IsSectorSizeGuessed())
            platform::ReportNote("%s: offered as a source only: %s", disk->GetDisplayName(),
                                 ExplainGuessedSectorSize(disk).c_str());
        if (listed || !entry) continue;
        const platform::DiskContents contents = platform::ProbeDiskContents(entry->path);
        const std::string what = platform::DescribeFileSystem(contents.wholeDisk);
        if (!contents.tableType.empty())
            platform::ReportReason("%s (%s): its %s partition table holds no partition to list",
                                   disk->GetDisplayName(), entry->path.c_str(),
                                   contents.tableType.c_str());
        else if (!what.empty())
            platform::ReportReason(
                "%s (%s): no partition table; libblkid finds %s on the whole disk; nothing to "
                "list",
                disk->GetDisplayName(), entry->path.c_str(), what.c_str());
        else
            platform::ReportReason(
                "%s (%s): no partition table, and nothing on it that libblkid recognises; "
                "nothing to list",
                disk->GetDisplayName(), entry->path.c_str());
    }
    return inventory;
}

CDiskRecord* CDiskDumpApp::FindDiskByName(const char* pszName) const {
    return ::FindDiskByName(m_pInventory, pszName);
}

std::vector<std::string> CDiskDumpApp::FindSourcesInUse() const {
    std::vector<std::string> found;
    for (auto* node = m_pQueue->GetHead(); node; node = m_pQueue->GetNext(node)) {
        const CDumpJob* job = node->GetPayload();
        const CDiskRecord* disk = job->GetSrcDisk();
        const PARTITION_INFORMATION* part = job->GetSrcPart();
        unsigned number = 0;
        if (!platform::ParseDriveName(disk->GetPath(), &number)) continue;
        const platform::DriveEntry* entry = platform::LookupDrive(number);
        if (!entry) continue;
        const uint64_t start = static_cast<uint64_t>(part->StartingOffset.QuadPart);
        const uint64_t end = start + static_cast<uint64_t>(part->PartitionLength.QuadPart);
        const std::vector<std::string> uses = platform::ReadWriteUsesOf(entry->path, start, end);
        // Another program that writes the source (a dd, a virtual machine)
        // is found as the destination's writers are, and named.
        const std::vector<platform::OtherWriter> writers =
            platform::FindOtherWritersOf(entry->path, start, end);
        if (uses.empty() && writers.empty()) continue;
        char name[64];
        std::snprintf(name, sizeof name, "%s Partition %u", disk->GetDisplayName(),
                      static_cast<unsigned>(part->PartitionNumber));
        std::string text;
        for (const std::string& use : uses) text += (text.empty() ? "" : "; ") + use;
        if (!writers.empty())
            text += (text.empty() ? "" : "; ") + platform::DescribeOtherWriters(writers);
        std::string line = name;
        if (!uses.empty()) {
            const bool swap = text.find("active swap") != std::string::npos;
            line += swap ? " (active swap)" : " (mounted read-write)";
        } else {
            // "(written by dd)", "(locked by qemu-system-x86)".
            std::string programs;
            bool writing = false;
            for (const platform::OtherWriter& w : writers) {
                writing = writing || w.writing;
                const std::string who = w.pid > 0 ? w.program : "an unseen process";
                if (programs.find(who) == std::string::npos)
                    programs += (programs.empty() ? "" : ", ") + who;
            }
            line += std::string(writing ? " (written by " : " (locked by ") + programs + ")";
        }
        if (std::find(found.begin(), found.end(), line) != found.end()) continue;
        found.push_back(line);
        platform::ReportReason("source %s (%s) is in use: %s; its copy may not be consistent", name,
                               entry->path.c_str(), text.c_str());
    }
    return found;
}

// ---- The pump ---------------------------------------------------------------------

BOOL CDiskDumpApp::Execute() {
    // The start and cancel events must exist for the whole batch: without
    // them the batch could not start, or its writes would never be seen
    // (the poll stops at the first missing slot). Make up for a failed
    // creation at start-up, or refuse to start. The write events are made
    // afresh for every dump.
    for (int slot = EventStart; slot <= EventCancelAll; ++slot) {
        if (!m_phEvents[slot])
            m_phEvents[slot] = CreateEventA(nullptr, FALSE, FALSE, kEventNames[slot]);
        if (!m_phEvents[slot]) {
            AfxMessageBox(kEventsMissing, MB_ICONERROR);
            return 1;
        }
    }
    // A cancel left over from an earlier batch must not cancel this one.
    ResetEvent(m_phEvents[EventCancel]);
    ResetEvent(m_phEvents[EventCancelAll]);

    PlanRanges();
    HoldSleepInhibitor(*m_pQueue);
    SetRunState(Dumping);
    SetEvent(m_phEvents[EventStart]);
    return Pump(0);
}

void CDiskDumpApp::PlanRanges() {
    if (m_pQueue->GetCount() == 0) return;
    LONGLONG total = 0;
    for (auto* node = m_pQueue->GetHead(); node; node = m_pQueue->GetNext(node))
        total += node->GetPayload()->GetTotal();
    int start = 0;
    for (auto* node = m_pQueue->GetHead(); node; node = m_pQueue->GetNext(node)) {
        CDumpJob* job = node->GetPayload();
        int end;
        if (!node->GetNext()) {
            end = 100;
        } else {
            const int share = total > 0 ? static_cast<int>(job->GetTotal() * 100 / total) : 0;
            end = start + share;
            if (end > 100) end = 100;
        }
        job->SetRange(start, end);
        start = end;
    }
}

BOOL CDiskDumpApp::Pump(LONG /*lCount*/) {
    DWORD count = 0;
    while (count < EventSlotCount && m_phEvents[count]) ++count;
    const DWORD result = WaitForMultipleObjects(count, m_phEvents, FALSE, 0);
    if (result > 4) return 1;

    switch (static_cast<EventSlot>(result)) {
        case EventStart:
            StartNextDump();
            break;
        case EventCancel:
            FinishCurrentJob(DumpCancelled);
            break;
        case EventCancelAll:
            FinishCurrentJob(DumpCancelledAll);
            m_pQueue->RemoveAll();
            break;
        case EventSyncWrite:
        case EventOverlapWrite:
            ContinueAfterWrite(static_cast<EventSlot>(result));
            break;
        default:
            break;
    }
    return 1;
}

void CDiskDumpApp::StartNextDump() {
    const UINT n = static_cast<UINT>(m_pQueue->GetCount());
    auto* node = m_pQueue->RemoveHead();
    if (!node) {
        if (m_pProgressDlg) m_pProgressDlg->DestroyWindow();
        m_pProgressDlg = nullptr;
        ReleaseSleepInhibitor();
        WarnOfSharedIdentities();
        SetRunState(Selecting);
        return;
    }
    m_pCurrentJob = node->DetachPayload();
    delete node;
    if (m_pBatchView) m_pBatchView->DumpStarting(*m_pCurrentJob);
    if (PrimeCurrentJob() != 0) {
        AfxMessageBox(kPrimeFailed, MB_ICONERROR);
        FinishCurrentJob(DumpAbort);
        return;
    }
    const DumpStatus status = m_pCurrentJob->Step();
    if (status != DumpContinue && status != DumpPending) {
        FinishCurrentJob(status);
        return;
    }
    if (m_pBatchView) return;
    if (!m_pProgressDlg) {
        m_pProgressDlg =
            new CDumpProgressDlg(n, kEventNames[EventCancel], kEventNames[EventCancelAll], nullptr);
        m_pProgressDlg->Create();
    }
    LabelProgress();
}

void CDiskDumpApp::LabelProgress() {
    CDumpJob* job = m_pCurrentJob;
    // The smaller of the two partitions; the destination's when they are equal.
    char* size =
        job->GetDstPart()->PartitionLength.QuadPart <= job->GetSrcPart()->PartitionLength.QuadPart
            ? job->GetDstDisk()->FormatPartitionSize(job->GetDstPart())
            : job->GetSrcDisk()->FormatPartitionSize(job->GetSrcPart());
    m_pProgressDlg->SetDetails(
        job->GetSrcDisk()->GetDisplayName(), job->GetSrcPart()->PartitionNumber,
        job->GetDstDisk()->GetDisplayName(), job->GetDstPart()->PartitionNumber,
        job->GetSrcDisk()->GetPartitionTypeName(job->GetSrcPart()), size);
    delete[] size;
}

void CDiskDumpApp::ContinueAfterWrite(EventSlot slot) {
    if (!m_pCurrentJob) return;
    const int p = m_pCurrentJob->GetPercent();
    const int o = m_pCurrentJob->GetOverallPercent(p);
    const int f = m_pCurrentJob->GetFinePercent();
    if (m_pProgressDlg) {
        m_pProgressDlg->SetFinePos(f);
        m_pProgressDlg->SetJobPos(p);
        m_pProgressDlg->SetOverallPos(o);
    }
    if (m_pBatchView) m_pBatchView->DumpProgress(*m_pCurrentJob);
    DumpStatus r = DumpContinue;
    if (slot == EventOverlapWrite) r = m_pCurrentJob->CompleteWrite();
    if (slot == EventSyncWrite || r == DumpContinue) r = m_pCurrentJob->Step();
    if (r != DumpContinue && r != DumpPending) FinishCurrentJob(r);
}

int CDiskDumpApp::PrimeCurrentJob() {
    if (m_phEvents[EventOverlapWrite]) CloseEventSlot(EventOverlapWrite);
    m_phEvents[EventOverlapWrite] =
        CreateEventA(nullptr, TRUE, FALSE, kEventNames[EventOverlapWrite]);
    if (m_phEvents[EventSyncWrite]) CloseEventSlot(EventSyncWrite);
    m_phEvents[EventSyncWrite] = CreateEventA(nullptr, FALSE, FALSE, kEventNames[EventSyncWrite]);
    return m_pCurrentJob->Open(kEventNames[EventOverlapWrite], kEventNames[EventSyncWrite]);
}

void CDiskDumpApp::FinishCurrentJob(DumpStatus reason) {
    if (!m_pCurrentJob) return;
    CloseCurrentJob(reason);
    // The destination of a cancelled dump holds part new, part old bytes:
    // say where it stopped, as for a signal. Closed first, so that a write
    // still in flight has landed and is counted.
    if (reason == DumpCancelled) ReportStop("cancelled by the user", false);
    if (reason == DumpCancelledAll) ReportStop("cancelled by the user (Cancel All)");
    delete m_pCurrentJob;
    m_pCurrentJob = nullptr;
    SetEvent(m_phEvents[EventStart]);
}

void CDiskDumpApp::CloseCurrentJob(DumpStatus reason) {
    if (!m_pCurrentJob) return;
    if (reason == DumpComplete) {
        ++m_nDumpsDone;
        if (m_pCurrentJob->GetSrcPart()->PartitionType == 7) ++m_nNtfsDumpsDone;
        const CDiskRecord* disk = m_pCurrentJob->GetDstDisk();
        const PARTITION_INFORMATION* part = m_pCurrentJob->GetDstPart();
        unsigned number = 0;
        const platform::DriveEntry* entry = platform::ParseDriveName(disk->GetPath(), &number)
                                                ? platform::LookupDrive(number)
                                                : nullptr;
        if (entry) {
            const uint64_t start = static_cast<uint64_t>(part->StartingOffset.QuadPart);
            m_written.push_back(
                {std::string(FormatText("%s Partition %u", disk->GetDisplayName(),
                                        static_cast<unsigned>(part->PartitionNumber))),
                 entry->path, start,
                 start + static_cast<uint64_t>(part->PartitionLength.QuadPart)});
        }
        OnDumpCounted();
    }
    CloseEventSlot(EventOverlapWrite);
    CloseEventSlot(EventSyncWrite);
    // Closing waits for a write still in flight, so the job's buffer is no
    // longer in use when it is deleted, and flushes the destination.
    m_pCurrentJob->Close();
    if (m_pBatchView) m_pBatchView->DumpFinished(*m_pCurrentJob, reason);
}

void CDiskDumpApp::WarnOfSharedIdentities() {
    std::vector<platform::SharedIdentity> all;
    for (const WrittenPartition& w : m_written) {
        for (const platform::SharedIdentity& p :
             platform::FindSharedIdentities(w.path, w.start, w.end)) {
            // The box says as much itself: the line goes to standard error
            // and the journal, not beneath it.
            platform::ReportNote(
                "%s (%s) now has the same file system %s %s as %s; with both attached, the "
                "system may mount either one; to give the copy a new one: %s",
                w.name.c_str(), p.copy.c_str(), p.kind.c_str(), p.value.c_str(), p.other.c_str(),
                p.command.empty() ? ("the tools of " + p.fsType).c_str() : p.command.c_str());
            all.push_back(p);
        }
    }
    m_written.clear();
    if (!all.empty()) AfxMessageBox(SharedIdentityText(all).c_str(), MB_ICONWARNING);
}

void CDiskDumpApp::CloseEventSlot(EventSlot slot) {
    CloseHandle(m_phEvents[slot]);
    m_phEvents[slot] = nullptr;
}
