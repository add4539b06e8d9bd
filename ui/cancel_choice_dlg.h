// The question asked when a dump is cancelled while others follow it:
// "Current" (1), "All" (0) or "Do Not Cancel" (IDCANCEL).
#pragma once

#include "platform/framework.h"

class CCancelChoiceDlg : public CDialog {
  public:
    CCancelChoiceDlg();
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;
    BOOL OnCommand(UINT nID) override;
    void OnCurrent();
    void OnAll();
};
