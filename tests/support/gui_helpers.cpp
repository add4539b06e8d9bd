/*
 * Finds the program's dialogs by template id and runs test actions from within the toolkit's event
 * loop. WhenOpen allocates a timer that owns itself: it asks FindOpenDialog every 10 ms and
 * deletes itself after acting or giving up. All of it needs a live wxTheApp.
 */
#include "tests/support/gui_helpers.h"

#include <wx/app.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <chrono>
#include <memory>

#include "platform/framework_wx.h"

namespace pelmo_test {

CDialog* FindOpenDialog(UINT templateId) {
    CDialog* found = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<pelmo_wx::DialogWindow*>(window);
        if (!dialog || !dialog->GetOwner() || dialog->IsBeingDeleted()) continue;
        // The search goes on after a match, so the last one in the window list wins.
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
            // The action may run a nested event loop, in which the posted delete can destroy this
            // watcher. Stopping the timer and moving the action to a local keep it from firing
            // twice or being freed while it runs.
            auto action = std::move(m_action);
            wxTheApp->CallAfter([this] { delete this; });
            action(dialog);
            return;
        }
        // Past the deadline the action is dropped without being run.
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
    // Handling one event can queue others, hence several rounds.
    for (int i = 0; i < 3; ++i) {
        wxTheApp->ProcessPendingEvents();
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
        wxTheApp->Yield(true);
    }
}

}  // namespace pelmo_test
