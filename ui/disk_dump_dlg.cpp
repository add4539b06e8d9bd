// The main window: the source, destination and queue lists, the commands
// and the rules that enable Execute and Undo.
#include "ui/disk_dump_dlg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/shared_bytes.h"
#include "platform/gui/icons.h"
#include "platform/kernel/drive_info.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"
#include "ui/about_dlg.h"
#include "ui/execute_questions.h"
#include "ui/resource_ids.h"

namespace {

// Size of the icon drawn into the minimised window: the system's icon size.
constexpr int kIconSize = 32;

// Image indices in both image lists, by the disk's media type.
constexpr int kImageFixed = 0;
// The numbers must follow the order in which OnInitDialog adds the icons: fixed, removable,
// unknown. AddPartitionRow passes them on unchecked, so a different Add order would put the wrong
// picture on a row without any error.
constexpr int kImageRemovable = 1;
constexpr int kImageUnknown = 2;

// Display names are at most this long when read back from a row.
constexpr size_t kMaxNameChars = 63;

constexpr const char* kNoSourceText =
    "No source devices found!\n\nSource device must:\n- Contain at least one visible NTFS,\n  "
    "FAT, FAT32 or Linux ext2/3 partition.\n- Be accessible with Admin rights.\n\nPlease "
    "ensure all devices are accessible\nand Re-Start Pelmo.";
// Shown only while a source is selected. An empty destination list without a selection is the
// normal resting state and raises no message.
constexpr const char* kNoDestText =
    "No suitable destination partitions!\n\nDestination partition must be:\n- Distinct from "
    "source.\n- Same file system as source\n\nPlease select another source partition.";

// Painting reaches OnPaint through the framework's virtual call, not here.
const MessageMapEntry<CDiskDumpDlg> kMessageMap[] = {
    {WM_NOTIFY, NM_CLICK, IDC_SOURCE_LIST, nullptr, &CDiskDumpDlg::OnClickSourceList},
    {WM_NOTIFY, NM_CLICK, IDC_DEST_LIST, nullptr, &CDiskDumpDlg::OnClickDestList},
    {WM_COMMAND, 0, IDC_UNDO, &CDiskDumpDlg::OnUndo, nullptr},
    {WM_COMMAND, 0, IDC_RESTART, &CDiskDumpDlg::OnRestart, nullptr},
    {WM_COMMAND, 0, ID_HELP_ABOUT, &CDiskDumpDlg::OnAbout, nullptr},
    {WM_COMMAND, 0, ID_DUMP_EXECUTE, &CDiskDumpDlg::OnExecute, nullptr},
    {WM_COMMAND, 0, IDCANCEL, &CDiskDumpDlg::OnExit, nullptr},
    {WM_COMMAND, 0, ID_FILE_RESTART, &CDiskDumpDlg::OnRestart, nullptr},
    {WM_COMMAND, 0, ID_FILE_EXIT, &CDiskDumpDlg::OnExit, nullptr},
    {WM_COMMAND, 0, ID_DUMP_UNDO, &CDiskDumpDlg::OnUndo, nullptr},
};

// True when the source is the smaller partition (or both are equal): its size
// is the length a dump copies.
bool SourceIsSmaller(const PARTITION_INFORMATION* src, const PARTITION_INFORMATION* dst) {
    // A 10 GB source and a 20 GB destination give true, so the queue row shows the source's size;
    // with the sizes swapped it shows the destination's. Equal lengths count as true.
    return src->PartitionLength.QuadPart <= dst->PartitionLength.QuadPart;
}

}  // namespace

// The host is borrowed, not owned, and the handlers use it without a null test, so it must be
// valid and outlive the dialog. The image lists stay null until OnInitDialog creates them.
CDiskDumpDlg::CDiskDumpDlg(CQueueHost* pHost, CWnd* pParent)
    : CDialog(IDD_DISKDUMP_DIALOG, pParent),
      m_hIcon(LoadIconResource(IDR_MAINFRAME)),
      m_pHost(pHost),
      m_pSelDisk(nullptr),
      m_pSelPart(nullptr),
      m_pLargeImages(nullptr),
      m_pSmallImages(nullptr) {}

// The image lists belong to the dialog and are shared by both partition lists, so they are freed
// here once. If the window never opened they are still null, which delete accepts. The host and
// the selected disk and partition are borrowed and are not freed.
CDiskDumpDlg::~CDiskDumpDlg() {
    delete m_pSmallImages;
    delete m_pLargeImages;
    m_pSmallImages = nullptr;
    m_pLargeImages = nullptr;
    m_pSelDisk = nullptr;
    m_pSelPart = nullptr;
}

void CDiskDumpDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_QUEUE_LIST, m_listQueue);
    DDX_Control(pDX, IDC_DEST_LIST, m_listDest);
    DDX_Control(pDX, IDC_SOURCE_LIST, m_listSource);
}

// The order matters: the base call comes first so that the list members are bound to their
// controls, then the images are built, then the columns that use them, and only then are rows
// filled in.
BOOL CDiskDumpDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    m_pLargeImages = new CImageList;
    m_pLargeImages->Create(32, 32, ILC_COLOR4 | ILC_MASK, 1, 1);
    // The positions given by these three calls are the kImage values 0, 1 and 2. The small list
    // below must use the same order, since a row has one index for both lists.
    m_pLargeImages->Add(LoadIconResource(IDI_FIXED_32));
    m_pLargeImages->Add(LoadIconResource(IDI_REMOVABLE_32));
    m_pLargeImages->Add(LoadIconResource(IDI_UNKNOWN_32));

    m_pSmallImages = new CImageList;
    m_pSmallImages->Create(16, 16, ILC_COLOR4 | ILC_MASK, 1, 1);
    m_pSmallImages->Add(LoadIconResource(IDI_FIXED_16));
    m_pSmallImages->Add(LoadIconResource(IDI_REMOVABLE_16));
    m_pSmallImages->Add(LoadIconResource(IDI_UNKNOWN_16));

    InitPartitionList(m_listSource, m_pLargeImages, m_pSmallImages, true);
    InitPartitionList(m_listDest, m_pLargeImages, m_pSmallImages, false);
    InitQueueList(m_listQueue);

    // The first fill is the same as a restart, so the start-up state of lists, buttons and menu
    // has one definition.
    OnRestart();
    return TRUE;
}

// The map is tried first and the base class gets what it does not list. IDOK, the id of the
// Execute button, has no entry and so takes the base route, while the menu's ID_DUMP_EXECUTE
// reaches OnOK through OnExecute.
BOOL CDiskDumpDlg::OnCommand(UINT nID) {
    if (DispatchCommand(this, kMessageMap, nID)) return TRUE;
    return CDialog::OnCommand(nID);
}

BOOL CDiskDumpDlg::OnNotify(UINT nID, UINT nCode, LRESULT* pResult) {
    if (DispatchNotify(this, kMessageMap, nID, nCode, pResult)) return TRUE;
    return CDialog::OnNotify(nID, nCode, pResult);
}

// ---- Lists ------------------------------------------------------------------------

void CDiskDumpDlg::InitPartitionList(CListCtrl& list, CImageList* pLarge, CImageList* pSmall,
                                     bool bSource) {
    list.SetImageList(pSmall, LVSIL_SMALL);
    list.SetImageList(pLarge, LVSIL_NORMAL);
    list.InsertColumn(0, bSource ? "Source" : "Destination", LVCFMT_LEFT, 70);
    list.InsertColumn(1, "Partition", LVCFMT_LEFT, 50);
    list.InsertColumn(2, "Type", LVCFMT_LEFT, 80);
    list.InsertColumn(3, "Size", LVCFMT_RIGHT, 80);
    // Which disk is which: a row's details say what it stands for on the machine.
    list.SetRowDetails([this, &list](int row) { return DescribeRow(list, row); });
}

void CDiskDumpDlg::InitQueueList(CListCtrl& list) {
    list.InsertColumn(0, "Dump Details", LVCFMT_LEFT, 190);
    list.InsertColumn(1, "Type", LVCFMT_LEFT, 80);
    list.InsertColumn(2, "Size", LVCFMT_RIGHT, 80);
}

// The row keeps no pointer to its disk or partition. ReadRow finds them again from the texts of
// columns 0 and 1, so a change to what is written there must be matched in ReadRow.
void CDiskDumpDlg::AddPartitionRow(CListCtrl& list, CDiskRecord* pDisk,
                                   PARTITION_INFORMATION* pEntry) {
    const int row = list.GetItemCount();
    int image = kImageUnknown;
    if (pDisk->GetMediaType() == FixedMedia)
        image = kImageFixed;
    else if (pDisk->GetMediaType() == RemovableMedia)
        image = kImageRemovable;

    list.InsertItem(row, pDisk->GetDisplayName(), image);
    // The number and size texts are arrays handed over to the caller, hence the delete[] calls at
    // the end, after the list has received them. The display name and type name are not handed
    // over and must not be freed.
    char* number = pDisk->FormatPartitionNumber(pEntry);
    list.SetItemText(row, 1, number);
    list.SetItemText(row, 2, pDisk->GetPartitionTypeName(pEntry));
    char* size = pDisk->FormatPartitionSize(pEntry);
    list.SetItemText(row, 3, size);
    delete[] number;
    delete[] size;
}

// A missing inventory is treated like an empty one: the list stays empty, the user gets the
// message and the control is disabled.
void CDiskDumpDlg::FillSourceList() {
    m_listSource.DeleteAllItems();
    COwnedList<CDiskRecord>* inventory = m_pHost->GetInventory();
    if (inventory) {
        for (auto* node = inventory->GetHead(); node; node = inventory->GetNext(node)) {
            CDiskRecord* disk = node->GetPayload();
            if (!disk) continue;
            for (DWORD i = 0; i < disk->GetPartitionCount(); ++i) {
                PARTITION_INFORMATION* entry = disk->GetPartition(i);
                if (IsListable(entry)) AddPartitionRow(m_listSource, disk, entry);
            }
        }
    }
    if (m_listSource.GetItemCount() == 0) AfxMessageBox(kNoSourceText, MB_ICONERROR);
    m_listSource.EnableWindow(m_listSource.GetItemCount() > 0);
}

bool CDiskDumpDlg::OffersDestination(const CDiskRecord* disk, const PARTITION_INFORMATION* entry,
                                     std::vector<std::string>* leftOut) const {
    char head[96];
    std::snprintf(head, sizeof head, "partition %u of %s not offered as a destination: ",
                  static_cast<unsigned>(entry->PartitionNumber), disk->GetDisplayName());
    // The source itself, under any name, or a partition that shares bytes
    // with it: the dump would overwrite what it has still to read.
    const SharedBytes shared = FindSharedBytes(m_pSelDisk, m_pSelPart, disk, entry);
    if (shared.kind != SharedBytes::None) {
        const bool itself = disk == m_pSelDisk && entry == m_pSelPart;
        if (!itself)
            leftOut->push_back(head +
                               std::string(shared.kind == SharedBytes::SamePartition
                                               ? "it is the source under another name: "
                                           : shared.kind == SharedBytes::Overlap
                                               ? "it shares bytes with the source: "
                                               : "it may share bytes with the source: ") +
                               DescribeSharedBytes(shared));
        return false;
    }
    // Writing it would destroy the table or a neighbour, or land where a
    // guessed sector size put it; the last holds for the whole disk, and is
    // said once.
    const DestinationConflict conflict = disk->FindDestinationConflict(entry);
    if (conflict.kind == DestinationConflict::GuessedSectors) {
        const std::string why = std::string("no partition of ") + disk->GetDisplayName() +
                                " is offered as a destination: " + ExplainGuessedSectorSize(disk);
        if (std::find(leftOut->begin(), leftOut->end(), why) == leftOut->end())
            leftOut->push_back(why);
    }
    return conflict.kind == DestinationConflict::None;
}

void CDiskDumpDlg::FillDestList() {
    m_listDest.DeleteAllItems();
    std::vector<std::string> leftOut;
    if (m_pSelDisk && m_pSelPart) {
        COwnedList<CDiskRecord>* inventory = m_pHost->GetInventory();
        if (inventory) {
            for (auto* node = inventory->GetHead(); node; node = inventory->GetNext(node)) {
                CDiskRecord* disk = node->GetPayload();
                if (!disk) continue;
                for (DWORD i = 0; i < disk->GetPartitionCount(); ++i) {
                    PARTITION_INFORMATION* entry = disk->GetPartition(i);
                    if (!IsListable(entry)) continue;
                    // The same type: the pairing rule of the records.
                    if (!disk->CanReceive(m_pSelDisk, m_pSelPart, entry)) continue;
                    if (!OffersDestination(disk, entry, &leftOut)) continue;
                    AddPartitionRow(m_listDest, disk, entry);
                }
            }
        }
        if (m_listDest.GetItemCount() == 0) {
            m_listDest.EnableWindow(FALSE);
            // Beneath the box: the partitions of the source's type that an
            // administrator would look for, and why they are not offered.
            for (const std::string& why : leftOut) platform::ReportReason("%s", why.c_str());
            AfxMessageBox(kNoDestText, MB_ICONERROR);
        }
    }
    m_listDest.EnableWindow(m_listDest.GetItemCount() > 0);
}

// Rebuilds every row from the host's queue instead of patching the list, so the "n of total" texts
// are right again after a job is added or removed. With three jobs the first row begins "1 of 3:".
void CDiskDumpDlg::FillQueueList() {
    m_listQueue.DeleteAllItems();
    COwnedList<CDumpJob>* queue = m_pHost->GetQueue();
    if (!queue) return;
    const unsigned total = static_cast<unsigned>(queue->GetCount());
    unsigned counter = 0;
    for (auto* node = queue->GetHead(); node; node = queue->GetNext(node)) {
        CDumpJob* job = node->GetPayload();
        if (!job) continue;
        CDiskRecord* srcDisk = job->GetSrcDisk();
        PARTITION_INFORMATION* srcPart = job->GetSrcPart();
        CDiskRecord* dstDisk = job->GetDstDisk();
        PARTITION_INFORMATION* dstPart = job->GetDstPart();

        const CString details = FormatText("%u of %u: %s [%u] --> %s [%u]", counter + 1, total,
                                           srcDisk->GetDisplayName(), srcPart->PartitionNumber,
                                           dstDisk->GetDisplayName(), dstPart->PartitionNumber);
        const int row = m_listQueue.GetItemCount();
        m_listQueue.InsertItem(row, details.c_str());
        m_listQueue.SetItemText(row, 1, srcDisk->GetPartitionTypeName(srcPart));
        // Each branch returns a new array, so the one delete[] below fits both. The type column
        // needs no such choice, because FillDestList offers only destinations that pass the
        // pairing rule.
        char* size = SourceIsSmaller(srcPart, dstPart) ? srcDisk->FormatPartitionSize(srcPart)
                                                       : dstDisk->FormatPartitionSize(dstPart);
        m_listQueue.SetItemText(row, 2, size);
        delete[] size;
        ++counter;
    }
    // The dump added last is in view, whatever the number queued before it.
    if (m_listQueue.GetItemCount() > 0) m_listQueue.EnsureVisible(m_listQueue.GetItemCount() - 1);
}

// Returns the lowest selected row, or -1 for none. The source and destination lists are
// single-selection, so there the first is also the only one.
int CDiskDumpDlg::GetFirstSelected(CListCtrl& list) {
    const int count = list.GetItemCount();
    for (int i = 0; i < count; ++i) {
        if (list.GetItemState(i, LVIS_SELECTED) & LVIS_SELECTED) return i;
    }
    return -1;
}

void CDiskDumpDlg::ReadSelection(CListCtrl& list, CDiskRecord** ppDisk,
                                 PARTITION_INFORMATION** ppEntry) {
    *ppDisk = nullptr;
    *ppEntry = nullptr;
    const int row = GetFirstSelected(list);
    // Both results are already null here, which is how callers learn that the click hit no row.
    if (row < 0) return;
    ReadRow(list, row, ppDisk, ppEntry);
}

// Looks the disk up by name and then the partition by number within it. The disk can be found
// while the entry stays null, so callers must test both.
void CDiskDumpDlg::ReadRow(CListCtrl& list, int row, CDiskRecord** ppDisk,
                           PARTITION_INFORMATION** ppEntry) {
    *ppDisk = nullptr;
    *ppEntry = nullptr;
    const CString name = list.GetItemText(row, 0).substr(0, kMaxNameChars);
    *ppDisk = m_pHost->FindDiskByName(name.c_str());
    if (!*ppDisk) return;
    const CString number = list.GetItemText(row, 1);
    *ppEntry = (*ppDisk)->FindPartition(static_cast<DWORD>(std::atoi(number.c_str())));
}

// Gives an empty text when the row has no disk or the disk's path does not parse as a drive name.
// Otherwise the drive is described, with the partition's byte range added when it is usable.
CString CDiskDumpDlg::DescribeRow(CListCtrl& list, int row) {
    CDiskRecord* disk = nullptr;
    PARTITION_INFORMATION* entry = nullptr;
    ReadRow(list, row, &disk, &entry);
    unsigned number = 0;
    if (!disk || !platform::ParseDriveName(disk->GetPath(), &number)) return CString();
    platform::PartitionBytes bytes;
    // The fields are signed, and a negative value cast to uint64_t would become a huge offset or
    // length. Offset 0 is accepted but length 0 is not; if the test fails, the drive is described
    // without a range.
    const bool ranged =
        entry && entry->StartingOffset.QuadPart >= 0 && entry->PartitionLength.QuadPart > 0;
    if (ranged) {
        bytes.offset = static_cast<uint64_t>(entry->StartingOffset.QuadPart);
        bytes.length = static_cast<uint64_t>(entry->PartitionLength.QuadPart);
    }
    CString text;
    // The newline goes in front of each line except the first, so two lines "A" and "B" give
    // "A\nB" with no trailing break.
    for (const std::string& line : platform::DescribeDrive(number, ranged ? &bytes : nullptr))
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

void CDiskDumpDlg::OnClickSourceList(LRESULT* pResult) {
    ReadSelection(m_listSource, &m_pSelDisk, &m_pSelPart);
    FillDestList();
    UpdateButtons();
    UpdateMenu();
    if (pResult) *pResult = 0;
}

// A click on a destination queues the job at once. The source selection is then dropped, so the
// next job starts with a new click in the source list.
void CDiskDumpDlg::OnClickDestList(LRESULT* pResult) {
    CDiskRecord* dstDisk = nullptr;
    PARTITION_INFORMATION* dstPart = nullptr;
    ReadSelection(m_listDest, &dstDisk, &dstPart);
    // A click beside the rows selects nothing: no job without both ends.
    if (m_pSelDisk && m_pSelPart && dstDisk && dstPart)
        m_pHost->QueueJob(m_pSelDisk, m_pSelPart, dstDisk, dstPart);
    m_pSelDisk = nullptr;
    m_pSelPart = nullptr;
    // These calls come after QueueJob because they read the queue count: the first job queued is
    // what enables Execute and Undo.
    UpdateButtons();
    UpdateMenu();
    FillDestList();
    FillQueueList();
    if (pResult) *pResult = 0;
}

// ---- Commands and control states --------------------------------------------------

void CDiskDumpDlg::UpdateButtons() {
    const BOOL queued = m_pHost->GetQueueCount() != 0;
    if (CWnd* undo = GetDlgItem(IDC_UNDO)) undo->EnableWindow(queued);
    if (CWnd* execute = GetDlgItem(IDOK)) execute->EnableWindow(queued);
}

void CDiskDumpDlg::UpdateMenu() {
    // The same test as in UpdateButtons, so menu and buttons agree. Handlers that change the queue
    // call both.
    const UINT state = m_pHost->GetQueueCount() == 0 ? MF_GRAYED : MF_ENABLED;
    CMenu* menu = GetMenu();
    if (!menu) return;
    menu->EnableMenuItem(ID_DUMP_UNDO, MF_BYCOMMAND | state);
    menu->EnableMenuItem(ID_DUMP_EXECUTE, MF_BYCOMMAND | state);
}

// The selection is cleared right after the inventory is rebuilt and before any list is filled,
// because the old pointers refer to records from before the rebuild and FillDestList would read
// them.
void CDiskDumpDlg::OnRestart() {
    m_pHost->RestartInventory();
    m_pSelDisk = nullptr;
    m_pSelPart = nullptr;
    FillSourceList();
    FillDestList();
    FillQueueList();
    UpdateButtons();
    UpdateMenu();
}

// Undo also drops the current source selection, so the destination list empties and the user picks
// a source again.
void CDiskDumpDlg::OnUndo() {
    m_pHost->Undo();
    m_pSelDisk = nullptr;
    m_pSelPart = nullptr;
    FillDestList();
    UpdateButtons();
    UpdateMenu();
    FillQueueList();
}

void CDiskDumpDlg::OnExecute() {
    OnOK();
}

void CDiskDumpDlg::OnExit() {
    OnCancel();
}

void CDiskDumpDlg::OnOK() {
    if (!ConfirmExecute(*m_pHost)) return;
    m_pHost->Execute();
    CDialog::OnOK();
}

// With an empty queue the program exits without asking. Otherwise "No" keeps the window and the
// queue; the host is told of the exit only once it is settled.
void CDiskDumpDlg::OnCancel() {
    const int count = m_pHost->GetQueueCount();
    if (count != 0) {
        const char* question =
            count == 1 ? "Abandon Disk Dump and exit?" : "Abandon Disk Dumps and exit?";
        if (AfxMessageBox(question, MB_ICONQUESTION | MB_YESNO) != IDYES) return;
    }
    m_pHost->RequestExit();
    CDialog::OnCancel();
}

void CDiskDumpDlg::OnAbout() {
    CAboutDlg about;
    about.DoModal();
}

void CDiskDumpDlg::OnPaint() {
    // Only the minimised window is painted here, with the application icon
    // in the middle of its client area; otherwise the toolkit paints.
    if (!IsIconic()) return;
    int cx = 0;
    int cy = 0;
    if (!GetClientSize(*this, &cx, &cy)) return;
    // Centres the icon, rounding an odd gap up: a client width of 36 gives (36 - 32 + 1) / 2 = 2,
    // and 37 gives 3. In a client area much smaller than the icon the position turns negative and
    // the edges are cut evenly.
    const int x = (cx - kIconSize + 1) / 2;
    const int y = (cy - kIconSize + 1) / 2;
    DrawIcon(*this, x, y, m_hIcon, kIconSize, kIconSize);
}
