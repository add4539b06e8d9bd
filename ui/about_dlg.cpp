// The About box.
#include "ui/about_dlg.h"

#include "ui/resource_ids.h"

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX, nullptr) {}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(LoadIconResource(IDR_MAINFRAME), FALSE);
    // TRUE leaves the initial focus to the framework, as none is set here.
    return TRUE;
}
