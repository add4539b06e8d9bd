// The toolkit side of the user-interface services, shared by the files that
// implement framework.h. Nothing outside platform/ includes this.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/gui/framework.h"
#include "platform/gui/list_view.h"

namespace pelmo_wx {

// UTF-8 texts of the program to and from toolkit strings.
inline wxString ToWx(const char* text) {
    return wxString::FromUTF8(text ? text : "");
}
inline wxString ToWx(const std::string& text) {
    return wxString::FromUTF8(text.c_str());
}
inline std::string FromWx(const wxString& text) {
    return std::string(text.utf8_str());
}

// The standard icon size of windows and icon statics.
constexpr int kIconSize = 32;
constexpr int kSmallIconSize = 16;

// Renders an icon at a size: the SVG of a registered icon, or the toolkit's
// picture for one of the system icons. An invalid bitmap for a null icon.
// With a `scale` above 1 the picture is drawn with that many pixels for each
// pixel of the size, for a screen that shows every pixel as scale x scale of
// its own: the bitmap keeps the size asked as its size in the program's
// pixels, and is crisp instead of blown up.
wxBitmap RenderIcon(HICON icon, int cx, int cy, double scale = 1.0);

// How many of the screen's pixels stand for one pixel of the program
// (GDK_SCALE): 1, or 2 on a high-resolution screen.
double ScreenScale();

// A modal loop run by the window: while one runs, the application's idle
// calls pause.
class ModalScope {
  public:
    explicit ModalScope(wxWindow* window);
    ~ModalScope();
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;
};

// A handler of the window is running.
class HandlerScope {
  public:
    explicit HandlerScope(wxWindow* window);
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

// Message boxes on the terminal (terminal.h): true once they are in use, and
// the box itself, written and asked there.
bool TerminalBoxesInUse();
int TerminalMessageBox(const char* text, UINT flags);

// The window a message box is owned by: the innermost shown window that runs
// a modal loop or a handler, else the active window.
wxWindow* MessageBoxOwner();
// True while the window runs a modal loop or a handler.
bool IsPossibleOwner(const wxWindow* window);
// True while a modal loop of another window runs: a box or a dialog is up
// over this one.
bool IsUnderModalLoop(const wxWindow* window);

// Menu command ids of the program as toolkit item ids and back: the toolkit
// takes only ids below 0x7FFF, larger ones get ids of its own.
int MenuItemId(UINT command);
UINT MenuCommand(int item);

// Called when a CWnd's window is destroyed: ends the main loop when that CWnd
// is the running application's main window.
void NoteWindowDestroyed(const CWnd* wnd);

// Ending from outside (signals_and_display_loss.cpp), for AfxWinMain: once
// the toolkit is up, SIGTERM, SIGINT and SIGHUP go to the application's
// OnEndSignal from whichever event loop runs, and a lost display to its
// OnDisplayLost before the toolkit ends the process. Removed again before
// the toolkit is cleaned up.
void InstallEndHandlers();
void RemoveEndHandlers();

// A static text laid out as the dialog's own: word-wrapped in its rectangle,
// or a single line centred vertically in it (SS_CENTERIMAGE).
class StaticLabel : public wxStaticText {
  public:
    StaticLabel(wxWindow* parent, wxWindowID id, const ControlTemplate& control,
                const wxRect& rect);
    void SetText(const std::string& text);
    const std::string& GetText() const { return m_text; }

  private:
    wxRect m_rect;
    DWORD m_style;
    std::string m_text;
};

// A smooth progress bar with a sunken border, drawn by the program so that
// it fills the rectangle of its template whatever the theme: the toolkit's
// own bar is a thin line of fixed height, which would make the fine bar and
// the others look alike.
class ProgressBar : public wxControl {
  public:
    ProgressBar(wxWindow* parent, wxWindowID id, const wxRect& rect);
    void SetRange(int range);
    int GetRange() const { return m_range; }
    // Repaints only when the filled width changes, and then within
    // kRepaintInterval, all changes of that time at once: a bar moved by every
    // write of a fast copy would otherwise be redrawn at the display's full
    // frame rate, and each frame costs the copy time.
    void SetValue(int value);
    int GetValue() const { return m_value; }
    static constexpr std::chrono::milliseconds kRepaintInterval{100};

  private:
    int FilledWidth() const;
    void OnPaint(wxPaintEvent& event);
    void RepaintChanged();
    wxSize DoGetBestSize() const override { return GetSize(); }
    bool AcceptsFocus() const override { return false; }
    int m_range = 100;
    int m_value = 0;
    wxRect m_changed;  // the part not yet repainted
    wxTimer m_repaintLater;
};

// One control of a dialog window.
struct ControlInfo {
    int id;
    ControlKind kind;
    DWORD style;
    wxWindow* window;
    CWnd* external = nullptr;                    // wrapper bound by DDX_Control
    CImageList* images[2] = {nullptr, nullptr};  // shared, not owned
};

// The toolkit window of a CDialog: a frame (so that it can carry a menu bar)
// holding a panel with the controls of the template, in template order.
class DialogWindow : public wxFrame {
  public:
    DialogWindow(CDialog* owner, const DialogTemplate& dialog, wxWindow* parent);
    ~DialogWindow() override;

    CDialog* GetOwner() const { return m_owner; }
    // A window that opens puts away the row details of the others.
    bool Show(bool show = true) override;
    // Cuts the window off from its CDialog: no handler reaches the object
    // any more, and every wrapper bound to a control lets go of it.
    void Disown();
    // True while one of the window's handlers runs (it must not be deleted then).
    bool InHandler() const { return m_handlerDepth > 0; }

    ControlInfo* FindControl(int id);
    ControlInfo* FindControl(const wxWindow* window);
    const std::vector<ControlInfo>& Controls() const { return m_controls; }
    void ForgetWrapper(const CWnd* wrapper);

    // Gives the focus to the first enabled control with WS_TABSTOP.
    void FocusFirstTabStop();
    void SetWindowIcon(HICON icon, bool big);
    // True while a menu of the window's menu bar is open: keys then belong
    // to the menu, not to the dialog.
    bool IsMenuOpen() const { return m_openMenus > 0; }

    // Converts a rectangle in dialog units to pixels, with the dialog's font.
    wxRect ToPixels(int x, int y, int cx, int cy) const;
    // A length the program gives in pixels (list columns, icons), for the
    // dialog's font: the pixels are those of the template's font at scale 1,
    // and grow as the dialog units grow with a larger font or screen scale.
    int ScalePixels(int pixels) const;

  private:
    template <class F>
    void Dispatch(F&& handler);
    void CreateControl(const ControlTemplate& control);
    void WatchListClicks(wxListCtrl* list, int id);
    void ListClicked(wxListCtrl* list, wxPoint where, int id);
    void OnButton(wxCommandEvent& event);
    void OnMenu(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnCharHook(wxKeyEvent& event);
    void OnMenuOpen(wxMenuEvent& event);
    void OnMenuClose(wxMenuEvent& event);

    CDialog* m_owner;
    int m_handlerDepth = 0;
    wxPanel* m_panel = nullptr;
    wxSize m_base;  // pixels per 4 horizontal and 8 vertical dialog units
    std::vector<ControlInfo> m_controls;
    int m_defaultId = 0;
    int m_openMenus = 0;  // menus of the bar shown now
    wxListCtrl* m_pressedList = nullptr;
    HICON m_icons[2] = {nullptr, nullptr};  // small, big
};

}  // namespace pelmo_wx
