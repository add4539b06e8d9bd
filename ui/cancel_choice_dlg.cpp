// Asks what to cancel while further dumps follow the current one.
#include "ui/cancel_choice_dlg.h"

#include "ui/resource_ids.h"

namespace {

const MessageMapEntry<CCancelChoiceDlg> kMessageMap[] = {
    {WM_COMMAND, 0, IDC_CANCEL_CURRENT, &CCancelChoiceDlg::OnCurrent, nullptr},
    {WM_COMMAND, 0, IDC_CANCEL_ALL, &CCancelChoiceDlg::OnAll, nullptr},
};

}  // namespace

CCancelChoiceDlg::CCancelChoiceDlg() : CDialog(IDD_CANCEL_CHOICE, nullptr) {}

BOOL CCancelChoiceDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(nullptr, FALSE);
    if (auto* icon = dynamic_cast<CStatic*>(GetDlgItem(IDC_WARNING_ICON)))
        icon->SetIcon(LoadIconResource(IDI_WARNING));
    // The first tab stop, "All", takes the focus.
    return TRUE;
}

BOOL CCancelChoiceDlg::OnCommand(UINT nID) {
    if (DispatchCommand(this, kMessageMap, nID)) return TRUE;
    return CDialog::OnCommand(nID);
}

void CCancelChoiceDlg::OnCancel() {
    EndDialog(CancelNothing);
}

void CCancelChoiceDlg::OnCurrent() {
    EndDialog(CancelCurrent);
}

void CCancelChoiceDlg::OnAll() {
    EndDialog(CancelAll);
}
