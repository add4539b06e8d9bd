// User-interface services for the system's own code: an application object
// with an idle-driven main loop, dialogs built from templates held as data,
// list, progress-bar, button and static controls, image lists, menus, icons
// and the modal message box. Built on wxWidgets (GTK 3); the classes keep
// the names and calling conventions the rest of the program is written
// against, and hide the toolkit behind them.
#pragma once

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/message_box.h"
#include "platform/gui/resources.h"
#include "platform/kernel/kernel.h"

class wxWindow;
class wxMenuBar;
class wxImageList;
class wxEventLoopBase;

using CString = std::string;
using INT_PTR = intptr_t;
using LRESULT = intptr_t;

// printf-style formatting into a new text.
CString FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Icons, menus ------------------------------------------------------------------
// An icon is a registered resource (resources.h) rendered at the size asked.
// An icon without SVG data (svg == nullptr) stands for one of the system's
// icons below, drawn by the toolkit in its own style.
using HICON = const IconResource*;
constexpr UINT IDI_ERROR = 32513;        // the system's error icon
constexpr UINT IDI_QUESTION = 32514;     // the system's question icon
constexpr UINT IDI_WARNING = 32515;      // the system's warning icon
constexpr UINT IDI_INFORMATION = 32516;  // the system's information icon
// A registered icon, else one of the system's icons; null for any other id.
HICON LoadIconResource(UINT id);

constexpr UINT MF_BYCOMMAND = 0x0000u;
constexpr UINT MF_ENABLED = 0x0000u;
constexpr UINT MF_GRAYED = 0x0001u;
constexpr UINT MF_DISABLED = 0x0002u;

class CMenu {
  public:
    explicit CMenu(wxMenuBar* bar) : m_pBar(bar) {}
    // Grays or enables the item with the command id; returns the previous
    // state (MF_ENABLED or MF_GRAYED), or 0xFFFFFFFF when there is no such item.
    UINT EnableMenuItem(UINT id, UINT flags);
    UINT GetMenuState(UINT id, UINT flags) const;
    wxMenuBar* GetWx() const { return m_pBar; }

  private:
    wxMenuBar* m_pBar;
};

// ---- Windows -------------------------------------------------------------------------
class CDialog;

// Arguments of CWnd::ShowWindow.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

class CWnd {
  public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Destroys the window when there is one. Destroying the application's
    // main window (CWinApp::m_pMainWnd) ends the main loop.
    virtual BOOL DestroyWindow();

    wxWindow* GetWx() const { return m_pWx; }
    BOOL IsWindow() const { return m_pWx != nullptr; }

    // The control with the id inside this window, as the wrapper matching its
    // kind (CListCtrl, CProgressCtrl, CButton, CStatic); null when absent.
    CWnd* GetDlgItem(int id) const;

    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetWindowText(const char* text);
    CString GetWindowText() const;
    void SetIcon(HICON icon, BOOL bBigIcon);
    BOOL IsIconic() const;
    BOOL ShowWindow(int nCmdShow);
    CMenu* GetMenu();

    // Used by the framework to connect a wrapper to its toolkit window.
    void Attach(wxWindow* window);
    void Detach();

  protected:
    wxWindow* m_pWx = nullptr;
    std::unique_ptr<CMenu> m_pMenu;
};

class CButton : public CWnd {};
class CStatic : public CWnd {
  public:
    // For an icon static: shows the icon at the control's size.
    void SetIcon(HICON icon);
};

// ---- List view ---------------------------------------------------------------------
constexpr int LVCFMT_LEFT = 0x0000;
constexpr int LVCFMT_RIGHT = 0x0001;
constexpr int LVCFMT_CENTER = 0x0002;
constexpr UINT LVIS_FOCUSED = 0x0001u;
constexpr UINT LVIS_SELECTED = 0x0002u;
constexpr int LVSIL_NORMAL = 0;
constexpr int LVSIL_SMALL = 1;
constexpr UINT NM_CLICK = static_cast<UINT>(-2);

constexpr UINT ILC_MASK = 0x0001u;
constexpr UINT ILC_COLOR4 = 0x0004u;

class CImageList {
  public:
    CImageList();
    ~CImageList();
    BOOL Create(int cx, int cy, UINT flags, int nInitial, int nGrow);
    // Appends the icon rendered at the list's size; returns its index or -1.
    int Add(HICON icon);
    int GetImageCount() const;
    int GetWidth() const { return m_cx; }
    wxImageList* GetWx() const { return m_pList.get(); }

  private:
    std::unique_ptr<wxImageList> m_pList;
    int m_cx = 0;
    int m_cy = 0;
};

class CListCtrl : public CWnd {
  public:
    int InsertColumn(int nCol, const char* heading, int format = LVCFMT_LEFT, int width = -1);
    int GetColumnCount() const;
    CString GetColumnHeading(int nCol) const;
    int GetColumnWidth(int nCol) const;
    int GetColumnFormat(int nCol) const;
    // Inserts a row at the index with its first column's text and image;
    // returns the row index or -1.
    int InsertItem(int nItem, const char* text, int nImage = -1);
    BOOL SetItemText(int nItem, int nSubItem, const char* text);
    CString GetItemText(int nItem, int nSubItem) const;
    int GetItemImage(int nItem) const;
    int GetItemCount() const;
    UINT GetItemState(int nItem, UINT mask) const;
    BOOL SetItemState(int nItem, UINT state, UINT mask);
    BOOL DeleteAllItems();
    // Scrolls the list so that the row is wholly in view.
    BOOL EnsureVisible(int nItem, BOOL bPartialOK = FALSE);
    // Shares the image list; the list control never deletes it.
    CImageList* SetImageList(CImageList* list, int nImageList);

    // Row details: the text that `details` gives for a row shows as the
    // row's tooltip while the pointer rests on it; an empty text shows none.
    // `details` is asked each time the pointer comes onto a row and after a
    // click, so the text is fresh; a change of the rows puts away details
    // shown. An empty function ends them. The list keeps the function until
    // its dialog lets go of its window.
    void SetRowDetails(std::function<CString(int nItem)> details);
    // The details of this list on screen now; empty when none show.
    CString GetShownDetails() const;
};

// ---- Progress bar ----------------------------------------------------------------
class CProgressCtrl : public CWnd {
  public:
    void SetRange(int nLower, int nUpper);
    void GetRange(int& nLower, int& nUpper) const;
    int SetPos(int nPos);  // returns the previous position
    int GetPos() const;

  private:
    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nPos = 0;
};

// ---- Dialogs -----------------------------------------------------------------------
class CDataExchange {
  public:
    CDataExchange(CDialog* dialog, BOOL save) : m_pDlgWnd(dialog), m_bSaveAndValidate(save) {}
    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// Binds a text to a control: pushed into the control when saving is false,
// read back from it otherwise.
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
// Connects a control wrapper (CListCtrl, CProgressCtrl ...) to the control.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control);

class CDialog : public CWnd {
  public:
    // The template is looked up by id among the registered dialog templates.
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Runs the dialog modally; returns the code given to EndDialog, or -1
    // when the window could not be created.
    virtual INT_PTR DoModal();
    // Creates the dialog as a modeless window; non-zero on success.
    BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    BOOL DestroyWindow() override;
    void EndDialog(int nResult);

    virtual BOOL OnInitDialog();  // runs DoDataExchange towards the controls
    virtual void OnOK();          // ends a modal dialog with IDOK
    virtual void OnCancel();      // ends a modal dialog with IDCANCEL
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void PostNcDestroy();  // runs last, after the window is gone
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    // Message routing. A command from a push button or a menu item arrives in
    // OnCommand: IDOK goes to OnOK, IDCANCEL (also the Escape key and the
    // close box) to OnCancel, any other id to the derived class. A click on
    // a list view arrives in OnNotify with NM_CLICK, after the list has
    // updated its selection. Both return TRUE when they handled the message.
    virtual BOOL OnCommand(UINT nID);
    virtual BOOL OnNotify(UINT nID, UINT nCode, LRESULT* pResult);
    // Painting while minimised; the default does nothing.
    virtual void OnPaint();

    UINT GetTemplateId() const { return m_nIDTemplate; }

    // Called by the toolkit glue.
    void HandleCommand(UINT nID);
    void HandleNotify(UINT nID, UINT nCode);
    void HandleDestroyed();

  protected:
    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

  private:
    BOOL BuildWindow(CWnd* pParentWnd, bool modal);
    CWnd* WrapperFor(int id) const;
    // Cuts the object off from its toolkit window and disposes of the window.
    void ReleaseWindow();
    friend class CWnd;

    bool m_bModal = false;
    bool m_bEnding = false;
    int m_nModalResult = -1;
    wxEventLoopBase* m_pModalLoop = nullptr;
    mutable std::map<int, std::unique_ptr<CWnd>> m_wrappers;
};

// A message map: a table of (message, control id, handler) rows for one
// dialog class, searched in order. `Dispatch` calls the first matching row.
constexpr UINT WM_COMMAND = 0x0111u;
constexpr UINT WM_NOTIFY = 0x004Eu;

template <class T>
struct MessageMapEntry {
    UINT message;  // WM_COMMAND or WM_NOTIFY
    UINT code;     // notification code for WM_NOTIFY (NM_CLICK), 0 for WM_COMMAND
    UINT id;       // control or command id
    void (T::*command)();
    void (T::*notify)(LRESULT* pResult);
};

template <class T, size_t N>
BOOL DispatchCommand(T* self, const MessageMapEntry<T> (&map)[N], UINT id) {
    for (const auto& row : map) {
        if (row.message == WM_COMMAND && row.id == id && row.command) {
            (self->*row.command)();
            return TRUE;
        }
    }
    return FALSE;
}

template <class T, size_t N>
BOOL DispatchNotify(T* self, const MessageMapEntry<T> (&map)[N], UINT id, UINT code,
                    LRESULT* pResult) {
    for (const auto& row : map) {
        if (row.message == WM_NOTIFY && row.id == id && row.code == code && row.notify) {
            (self->*row.notify)(pResult);
            return TRUE;
        }
    }
    return FALSE;
}

// ---- Application ---------------------------------------------------------------------
class CWinApp {
  public:
    explicit CWinApp(const char* lpszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance();
    // Called whenever no message is waiting, again and again while it returns
    // non-zero; never while a modal dialog or message box runs its own loop.
    virtual BOOL OnIdle(LONG lCount);
    virtual int ExitInstance();

    // Ending from outside. Both run on the user-interface thread, and only
    // in a program started through AfxWinMain.
    //
    // SIGTERM, SIGINT or SIGHUP arrived. Called from whichever event loop
    // runs, between two of its events: from the main loop (ModalLoopDepth()
    // is 0), where no idle call or handler is under way, or from a modal
    // loop, below which the code that opened it waits for its end. A signal
    // the program was started with ignored stays ignored. The default
    // flushes every destination (platform::FlushWritesForExit) and ends the
    // process at once with status 128 + the signal number.
    virtual void OnEndSignal(int nSignal);
    // The connection to the display is lost: the toolkit cannot go on, and
    // the process ends as soon as this returns. Nothing of the toolkit may
    // be used here. The default flushes every destination.
    virtual void OnDisplayLost();

    const char* m_pszAppName;
    CWnd* m_pMainWnd = nullptr;
};

// The application object in charge: the most recently constructed CWinApp
// that has not been destroyed.
CWinApp* AfxGetApp();

// Runs the application: initialises the toolkit, calls InitInstance and,
// when that returns TRUE, runs the main loop until the main window is
// destroyed or none was set. Returns the process exit status.
int AfxWinMain(int argc, char** argv);

// Runs an application's main loop on a toolkit that is already initialised
// (tests): InitInstance, then the loop, as AfxWinMain does.
int RunApplication(CWinApp* app);

// True while a modal dialog or message box runs its own loop.
bool IsModalLoopRunning();
// How many modal loops run, one inside the other (0 in the main loop).
int ModalLoopDepth();

// Whether the message loop sleeps after an idle call that found nothing to
// do until a message arrives or a kernel event is set (the default), or
// calls OnIdle back to back all the same. The benchmark compares the two.
void SetIdleSleep(bool enabled);
