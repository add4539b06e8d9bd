// The modeless progress window of a batch of dumps.
#include "ui/dump_progress_dlg.h"

#include "ui/cancel_choice_dlg.h"
#include "ui/resource_ids.h"

namespace {

// The bar with the id, as a progress bar, with its range 0 to 100 and its
// position at 0; null when the window has no such bar.
CProgressCtrl* PrepareBar(CWnd* window, int id) {
    auto* bar = dynamic_cast<CProgressCtrl*>(window->GetDlgItem(id));
    if (bar) {
        bar->SetRange(0, 100);
        bar->SetPos(0);
    }
    return bar;
}

void SignalEvent(HANDLE event) {
    if (event) SetEvent(event);
}

}  // namespace

CDumpProgressDlg::CDumpProgressDlg(UINT nJobCount, const char* pszCancelEvent,
                                   const char* pszCancelAllEvent, CWnd* pParent)
    : CDialog(IDD_PROGRESS, pParent),
      m_nJobCount(nJobCount),
      m_nJobIndex(0),
      m_nTemplateId(IDD_PROGRESS),
      m_hCancelEvent(OpenEventA(EVENT_ALL_ACCESS, FALSE, pszCancelEvent)),
      m_hCancelAllEvent(OpenEventA(EVENT_ALL_ACCESS, FALSE, pszCancelAllEvent)),
      m_pParent(pParent),
      m_pJobBar(nullptr),
      m_pFineBar(nullptr),
      m_pOverallBar(nullptr) {}

CDumpProgressDlg::~CDumpProgressDlg() {
    if (m_hCancelEvent) CloseHandle(m_hCancelEvent);
    m_hCancelEvent = nullptr;
    if (m_hCancelAllEvent) CloseHandle(m_hCancelAllEvent);
    m_hCancelAllEvent = nullptr;
}

BOOL CDumpProgressDlg::Create() {
    const BOOL created = CDialog::Create(m_nTemplateId, m_pParent);
    if (!created) return created;
    m_pJobBar = PrepareBar(this, IDC_JOB_BAR);
    m_pFineBar = PrepareBar(this, IDC_FINE_BAR);
    m_pOverallBar = PrepareBar(this, IDC_OVERALL_BAR);
    SetIcon(LoadIconResource(IDR_MAINFRAME), FALSE);
    return created;
}

void CDumpProgressDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_OVERALL_LABEL, m_strOverall);
    DDX_Text(pDX, IDC_DEST_LABEL, m_strDest);
    DDX_Text(pDX, IDC_TYPE_LABEL, m_strType);
    DDX_Text(pDX, IDC_SIZE_LABEL, m_strSize);
    DDX_Text(pDX, IDC_SOURCE_LABEL, m_strSource);
}

void CDumpProgressDlg::SetDetails(const char* pszSource, DWORD nSourcePart, const char* pszDest,
                                  DWORD nDestPart, const char* pszType, const char* pszSize) {
    ++m_nJobIndex;
    m_strSource = FormatText("%s [%u]", pszSource, nSourcePart);
    m_strDest = FormatText("%s [%u]", pszDest, nDestPart);
    m_strType = pszType;
    m_strSize = pszSize;
    m_strOverall = FormatText("Overall Progress (%u of %u):", m_nJobIndex, m_nJobCount);
    // Without a window the texts are kept for a window that never comes.
    if (IsWindow()) UpdateData(FALSE);
}

void CDumpProgressDlg::SetFinePos(int nPos) {
    if (m_pFineBar) m_pFineBar->SetPos(nPos);
}

void CDumpProgressDlg::SetJobPos(int nPos) {
    if (m_pJobBar) m_pJobBar->SetPos(nPos);
}

void CDumpProgressDlg::SetOverallPos(int nPos) {
    if (m_pOverallBar) m_pOverallBar->SetPos(nPos);
}

void CDumpProgressDlg::OnCancel() {
    // The window stays open whatever the answer: the pump closes it.
    if (m_nJobIndex != m_nJobCount) {
        CCancelChoiceDlg choice;
        const INT_PTR result = choice.DoModal();
        if (result == CancelCurrent)
            SignalEvent(m_hCancelEvent);
        else if (result == CancelAll)
            SignalEvent(m_hCancelAllEvent);
        return;
    }
    if (AfxMessageBox(
            "Caution: Cancelling a Disk Dump may\ncause disk errors.\n\nCancel Disk Dump?",
            MB_ICONWARNING | MB_YESNO) == IDYES)
        SignalEvent(m_hCancelEvent);
}

BOOL CDumpProgressDlg::DestroyWindow() {
    if (IsWindow()) return CDialog::DestroyWindow();
    // Create failed: nothing will ever destroy a window, so the caller's
    // request to be rid of the window is the end of the object.
    PostNcDestroy();
    return FALSE;
}

void CDumpProgressDlg::PostNcDestroy() {
    CDialog::PostNcDestroy();
    delete this;
}
