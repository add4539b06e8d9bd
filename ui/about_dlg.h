// The About box: the icon and "Pelmo Version 1.0".
#pragma once

#include "platform/gui/framework.h"

class CAboutDlg : public CDialog {
  public:
    CAboutDlg();
    BOOL OnInitDialog() override;
};
