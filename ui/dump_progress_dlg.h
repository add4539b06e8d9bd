// The modeless progress window of a batch of dumps: the current dump's
// labels, its fine, job and overall bars, and Cancel, which asks what to
// cancel and signals the matching named event.
#pragma once

#include "platform/gui/framework.h"

class CDumpProgressDlg : public CDialog {
  public:
    CDumpProgressDlg(UINT nJobCount, const char* pszCancelEvent, const char* pszCancelAllEvent,
                     CWnd* pParent = nullptr);
    ~CDumpProgressDlg() override;

    BOOL Create();
    void SetDetails(const char* pszSource, DWORD nSourcePart, const char* pszDest, DWORD nDestPart,
                    const char* pszType, const char* pszSize);
    void SetFinePos(int nPos);
    void SetJobPos(int nPos);
    void SetOverallPos(int nPos);

    void DoDataExchange(CDataExchange* pDX) override;
    void PostNcDestroy() override;
    // Destroys the window, after which the object deletes itself; an object
    // whose window was never created deletes itself at once.
    BOOL DestroyWindow() override;
    void OnCancel() override;

    // For the tests.
    const CString& GetOverallText() const { return m_strOverall; }
    const CString& GetSourceText() const { return m_strSource; }
    const CString& GetDestText() const { return m_strDest; }
    const CString& GetTypeText() const { return m_strType; }
    CProgressCtrl* GetJobBar() const { return m_pJobBar; }
    CProgressCtrl* GetFineBar() const { return m_pFineBar; }
    CProgressCtrl* GetOverallBar() const { return m_pOverallBar; }

  private:
    CString m_strOverall;
    CString m_strDest;
    CString m_strType;
    CString m_strSize;
    CString m_strSource;
    UINT m_nJobCount;
    UINT m_nJobIndex;
    UINT m_nTemplateId;
    HANDLE m_hCancelEvent;
    HANDLE m_hCancelAllEvent;
    CWnd* m_pParent;
    CProgressCtrl* m_pJobBar;
    CProgressCtrl* m_pFineBar;
    CProgressCtrl* m_pOverallBar;
};
