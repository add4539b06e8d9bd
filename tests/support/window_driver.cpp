#include "tests/support/window_driver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/gui/toolkit.h"

namespace pelmo_test {

CDialog* FindOpenDialog(UINT templateId) {
    CDialog* found = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<pelmo_wx::DialogWindow*>(window);
        if (!dialog || !dialog->GetOwner() || dialog->IsBeingDeleted()) continue;
        if (dialog->GetOwner()->GetTemplateId() == templateId) found = dialog->GetOwner();
    }
    return found;
}

void WhenIdle(std::function<void()> action) {
    wxTheApp->CallAfter(std::move(action));
}

namespace {

// Polls for the dialog from a timer, which fires inside modal loops too.
class OpenWatcher : public wxTimer {
  public:
    OpenWatcher(UINT id, std::function<void(CDialog*)> action, double seconds)
        : m_id(id),
          m_action(std::move(action)),
          m_deadline(std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(seconds * 1000))) {}
    void Notify() override {
        CDialog* dialog = FindOpenDialog(m_id);
        if (dialog && dialog->GetWx() && dialog->GetWx()->IsShown()) {
            Stop();
            auto action = std::move(m_action);
            wxTheApp->CallAfter([this] { delete this; });
            action(dialog);
            return;
        }
        if (std::chrono::steady_clock::now() > m_deadline) {
            Stop();
            wxTheApp->CallAfter([this] { delete this; });
        }
    }

  private:
    UINT m_id;
    std::function<void(CDialog*)> m_action;
    std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace

void WhenOpen(UINT templateId, std::function<void(CDialog*)> action, double seconds) {
    auto* watcher = new OpenWatcher(templateId, std::move(action), seconds);
    watcher->Start(10);
}

void ProcessEvents() {
    for (int i = 0; i < 3; ++i) {
        wxTheApp->ProcessPendingEvents();
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
        wxTheApp->Yield(true);
    }
}

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
        ProcessEvents();
        if (!done()) wxMilliSleep(5);
    }
    return done();
}

namespace {

template <typename T>
T LookUp(const char* name) {
    return reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
}

// The move and the click through XTest at once, flushed together.
bool ArriveAndClick(const wxPoint& screen) {
    const auto display = LookUp<void* (*)()>("gdk_x11_get_default_xdisplay");
    const auto motion =
        LookUp<int (*)(void*, int, int, int, unsigned long)>("XTestFakeMotionEvent");
    const auto button =
        LookUp<int (*)(void*, unsigned, int, unsigned long)>("XTestFakeButtonEvent");
    const auto flush = LookUp<int (*)(void*)>("XFlush");
    void* x = display ? display() : nullptr;
    if (!x || !motion || !button || !flush) return false;
    motion(x, -1, screen.x, screen.y, 0);
    button(x, 1, 1, 0);
    button(x, 1, 0, 0);
    flush(x);
    return true;
}

// One press and release of an X button where the pointer is.
bool PressButton(unsigned which) {
    const auto display = LookUp<void* (*)()>("gdk_x11_get_default_xdisplay");
    const auto button =
        LookUp<int (*)(void*, unsigned, int, unsigned long)>("XTestFakeButtonEvent");
    const auto flush = LookUp<int (*)(void*)>("XFlush");
    void* x = display ? display() : nullptr;
    if (!x || !button || !flush) return false;
    button(x, which, 1, 0);
    button(x, which, 0, 0);
    flush(x);
    return true;
}

// A click on the window at the point; `click` sends it.
void ClickWith(wxWindow* window, const wxPoint& where,
               const std::function<void(const wxPoint&)>& click) {
    const wxPoint screen = window->ClientToScreen(where);
    wxWindow* target = wxFindWindowAtPoint(screen);
    ASSERT_NE(target, nullptr);
    int releases = 0;
    const auto count = [&releases](wxMouseEvent& event) {
        ++releases;
        event.Skip();
    };
    target->Bind(wxEVT_LEFT_UP, count);
    click(screen);
    // The click may destroy the window it lands in.
    const wxWeakRef<wxWindow> alive(target);
    const bool seen = WaitFor([&] { return releases > 0 || !alive; });
    if (alive) alive->Unbind(wxEVT_LEFT_UP, count);
    ASSERT_TRUE(seen) << "the click never arrived";
    ProcessEvents();
}

}  // namespace

void ClickAt(wxWindow* window, const wxPoint& where) {
    ClickWith(window, where, [](const wxPoint& screen) {
        wxUIActionSimulator mouse;
        mouse.MouseMove(screen);
        mouse.MouseClick();
    });
}

void TurnWheel() {
    constexpr unsigned kWheelDown = 5;  // X's button for a turn of the wheel towards the user
    ASSERT_TRUE(PressButton(kWheelDown)) << "no XTest on this display";
    ProcessEvents();
}

void ClickOnArrival(wxWindow* window, const wxPoint& where) {
    ClickWith(window, where, [](const wxPoint& screen) {
        ASSERT_TRUE(ArriveAndClick(screen)) << "no XTest on this display";
    });
}

void ClickButton(CDialog& dlg, int id) {
    CWnd* button = dlg.GetDlgItem(id);
    ASSERT_NE(button, nullptr);
    const wxSize size = button->GetWx()->GetClientSize();
    ClickAt(button->GetWx(), wxPoint(size.x / 2, size.y / 2));
}

void ClickRow(CListCtrl& list, int row, int x) {
    auto* wx = static_cast<wxListCtrl*>(list.GetWx());
    wx->EnsureVisible(row);
    ProcessEvents();
    wxRect rect;
    ASSERT_TRUE(wx->GetItemRect(row, rect));
    ClickAt(wx, wxPoint(rect.x + x, rect.y + rect.height / 2));
}

wxPoint RowPoint(CListCtrl& list, int row, int x) {
    auto* wx = static_cast<wxListCtrl*>(list.GetWx());
    wxRect rect;
    EXPECT_TRUE(wx->GetItemRect(row, rect)) << "no row " << row;
    return wx->ClientToScreen(wxPoint(rect.x + x, rect.y + rect.height / 2));
}

void MoveTo(const wxPoint& screen) {
    wxUIActionSimulator mouse;
    mouse.MouseMove(screen - wxPoint(2, 1));
    ProcessEvents();
    mouse.MouseMove(screen);
}

void PointAt(CListCtrl& list, int row, int x) {
    static_cast<wxListCtrl*>(list.GetWx())->EnsureVisible(row);
    ProcessEvents();
    MoveTo(RowPoint(list, row, x));
}

void RestPointer() {
    // Three times the toolkit's usual hover delay of half a second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        ProcessEvents();
        wxMilliSleep(10);
    }
}

void PressKey(CDialog& dlg, int key) {
    dlg.GetWx()->Raise();
    ProcessEvents();
    wxUIActionSimulator keyboard;
    keyboard.Char(key);
}

void PressEscape(CDialog& dlg) {
    dlg.GetWx()->Raise();
    dlg.GetWx()->SetFocus();
    ProcessEvents();
    wxUIActionSimulator keyboard;
    keyboard.Char(WXK_ESCAPE);
}

std::vector<std::string> Rows(CListCtrl& list) {
    std::vector<std::string> rows;
    for (int row = 0; row < list.GetItemCount(); ++row) {
        std::string text;
        for (int col = 0; col < list.GetColumnCount(); ++col)
            text += (col ? "|" : "") + list.GetItemText(row, col);
        rows.push_back(text);
    }
    return rows;
}

}  // namespace pelmo_test
