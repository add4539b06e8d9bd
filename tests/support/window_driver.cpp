#include "tests/support/window_driver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>

// After the box it completes.
#include <wx/generic/msgdlgg.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/toolkit.h"
#include "tests/support/programs.h"

namespace pelmo_test {

CDialog* FindOpenDialog(UINT templateId) {
    CDialog* found = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<pelmo_wx::DialogWindow*>(window);
        // A closed dialog can stay in the list until the toolkit deletes it, so those being
        // deleted are passed over.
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
            // The action may run a nested event loop, in which the posted delete destroys this
            // watcher. Moving the action to a local keeps it alive until it returns, and no member
            // is touched afterwards.
            auto action = std::move(m_action);
            wxTheApp->CallAfter([this] { delete this; });
            action(dialog);
            return;
        }
        if (std::chrono::steady_clock::now() > m_deadline) {
            // When time runs out the action is dropped without a test failure; a caller that
            // depends on it must check that it ran.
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
    // The watcher owns itself: Notify posts its deletion once the dialog is found or the deadline
    // has passed.
    auto* watcher = new OpenWatcher(templateId, std::move(action), seconds);
    watcher->Start(10);
}

void ProcessEvents() {
    // Handling one event may post others, so the queue is worked through three times.
    for (int i = 0; i < 3; ++i) {
        wxTheApp->ProcessPendingEvents();
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
        // With true, a Yield called while another is in progress returns quietly instead of
        // raising an error.
        wxTheApp->Yield(true);
    }
}

bool WaitFor(const std::function<bool()>& done) {
    // The pauses add up to two seconds (400 times 5 ms), plus the time spent on events. The
    // condition is tested repeatedly, so it should have no side effects.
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
    // Takes the focus off the dialog's controls, which PressKey leaves where it is.
    dlg.GetWx()->SetFocus();
    ProcessEvents();
    wxUIActionSimulator keyboard;
    keyboard.Char(WXK_ESCAPE);
}

std::vector<std::string> Rows(CListCtrl& list) {
    std::vector<std::string> rows;
    for (int row = 0; row < list.GetItemCount(); ++row) {
        std::string text;
        // The separator goes before each column but the first, so "a" and an empty cell give "a|".
        for (int col = 0; col < list.GetColumnCount(); ++col)
            text += (col ? "|" : "") + list.GetItemText(row, col);
        rows.push_back(text);
    }
    return rows;
}

std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace {

void CollectTexts(wxWindow* window, int normalWeight, SeenBox* seen) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child)) {
            // Each line as large as its text in its own font, and inside
            // the box.
            const wxSize need = label->GetTextExtent(label->GetLabel());
            const wxRect box(wxPoint(0, 0), wxGetTopLevelParent(label)->GetClientSize());
            const wxRect at(wxGetTopLevelParent(label)->ScreenToClient(label->GetScreenPosition()),
                            label->GetSize());
            if (at.width < need.x || at.height < need.y || !box.Contains(at))
                seen->cutOff.push_back(std::string(label->GetLabel().utf8_str()));
            const bool title = label->GetFont().GetWeight() > normalWeight ||
                               label->GetFont().GetPointSize() > window->GetFont().GetPointSize();
            std::string& into = title ? seen->text : seen->secondary;
            into += (into.empty() ? "" : " ") + std::string(label->GetLabel().utf8_str());
        }
        CollectTexts(child, normalWeight, seen);
    }
}

wxGenericMessageDialog* OpenBox() {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
        if (box && box->IsShown() && box->IsModal() && !box->IsBeingDeleted()) return box;
    }
    return nullptr;
}

}  // namespace

// Polls for an open box from a timer, which fires inside its modal loop.
class RealBoxes::Watch : public wxTimer {
  public:
    explicit Watch(RealBoxes* owner) : m_owner(owner) {}
    void Notify() override {
        wxGenericMessageDialog* box = OpenBox();
        if (!box) {
            m_box = nullptr;
            return;
        }
        // Once it has been up for a tick, so that it is laid out and painted.
        if (box != m_box) {
            m_box = box;
            return;
        }
        m_box = nullptr;
        Stop();
        SeenBox seen;
        CollectTexts(box, wxFONTWEIGHT_NORMAL, &seen);
        // A box without secondary text shows its own text in the normal font.
        if (seen.text.empty()) std::swap(seen.text, seen.secondary);
        seen.text = OneLine(seen.text);
        seen.secondary = OneLine(seen.secondary);
        seen.icon = box->GetMessageDialogStyle() & wxICON_MASK;
        seen.yesNo = (box->GetMessageDialogStyle() & wxYES_NO) == wxYES_NO;
        m_owner->m_seen.push_back(seen);
        if (const char* shots = std::getenv("PELMO_SHOTS")) {
            const std::string file =
                std::string(shots) + "/box-" + std::to_string(m_owner->m_seen.size()) + ".png";
            RunProgram({"import", "-window", "root", file}, "", nullptr, true);
        }
        const int id = m_owner->m_answer ? m_owner->m_answer(seen) : seen.yesNo ? wxID_NO : wxID_OK;
        wxWindow* button = box->FindWindow(id);
        if (button) {
            const wxSize size = button->GetClientSize();
            ClickAt(button, wxPoint(size.x / 2, size.y / 2));
        } else {
            ADD_FAILURE() << "the box has no button " << id;
            box->EndModal(id);
        }
        Start(20);
    }

  private:
    RealBoxes* m_owner;
    wxGenericMessageDialog* m_box = nullptr;
};

RealBoxes::RealBoxes(std::function<int(const SeenBox&)> answer)
    : m_answer(std::move(answer)), m_watch(new Watch(this)) {
    m_watch->Start(20);
}

RealBoxes::~RealBoxes() {
    m_watch->Stop();
    delete m_watch;
}

}  // namespace pelmo_test
