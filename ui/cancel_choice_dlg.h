// The question asked when a dump is cancelled while others follow it:
// cancel the current dump, all of them, or none.
#pragma once

#include "platform/gui/framework.h"

// The dialog's result, as DoModal returns it.
enum CancelChoice {
    CancelAll = 0,
    CancelCurrent = 1,
    CancelNothing = IDCANCEL,  // "Do Not Cancel", Escape or the close box
};

class CCancelChoiceDlg : public CDialog {
  public:
    CCancelChoiceDlg();
    BOOL OnInitDialog() override;
    void OnCancel() override;
    BOOL OnCommand(UINT nID) override;
    void OnCurrent();
    void OnAll();
};
