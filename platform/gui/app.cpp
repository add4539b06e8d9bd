// The application object, the main loop with its idle calls, the modal
// message box and text formatting.
//
// The loop is the toolkit's main loop. The application's OnIdle runs from an
// idle handler bound to the toolkit's application object, which receives
// idle events also while no window is open; a call that returns non-zero is
// followed by the next at once, for a short slice, and then the handler asks
// for another idle event once the toolkit has handled what arrived. The toolkit keeps sending idle
// events while a modal dialog or message box runs its own loop, so the handler stands still while
// the modal depth is not zero. OnIdle itself runs the main window modally from inside the handler;
// the handler does not re-enter. The generic message box builds on the declarations of the native
// one.
// clang-format off
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
// clang-format on
#include <dlfcn.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/gui/framework.h"
#include "platform/gui/toolkit.h"
#include "platform/kernel/report.h"
#include "platform/kernel/wake.h"

namespace {

// The application objects alive, most recently constructed last. Built on
// first use and never destroyed: the application object is static itself.
std::vector<CWinApp*>& LiveApps() {
    static auto* apps = new std::vector<CWinApp*>;
    return *apps;
}

// One run of an application's main loop.
struct LoopRun {
    CWinApp* app;
    LoopRun* outer;
    bool quit = false;    // the main window was destroyed
    bool inIdle = false;  // OnIdle is running
    LONG count = 0;       // the idle count passed to OnIdle
};
LoopRun* g_run = nullptr;

// Windows that may own a message box, innermost last: those running a modal
// loop (null for a message box without an owner) and those whose handler is
// running. Only the former count as modal loops.
std::vector<wxWindow*>& OwnerStack() {
    static auto* windows = new std::vector<wxWindow*>;
    return *windows;
}
int g_modalDepth = 0;

// The windows running a modal loop, innermost last (null for a message box
// without an owner).
std::vector<wxWindow*>& ModalWindows() {
    static auto* windows = new std::vector<wxWindow*>;
    return *windows;
}

MessageBoxResponder& Responder() {
    static auto* responder = new MessageBoxResponder;
    return *responder;
}

// How long OnIdle is called back to back before the toolkit looks at its
// events again. A look costs a few microseconds (it polls the display
// connection); a poll of a dump in progress costs well under one, so looking
// after every call would make the toolkit, not the disks, set the pace of a
// copy. Input and timers wait at most this long.
constexpr std::chrono::microseconds kIdleSlice{1000};

// Sleeping between idle calls. OnIdle asks to be called again for as long
// as a batch of dumps runs, but most of those calls poll the kernel's events
// and find that the write in flight has not ended yet. After such a call the
// loop does not ask the toolkit for another idle event at once; it waits in
// the toolkit's own poll, which watches the display connection and the
// toolkit's sources, and with them the kernel's wake descriptor, readable as
// soon as an event is set or a write ends (the way a Windows program waits
// for messages and kernel objects together). Whichever comes first brings
// the next idle call. The descriptor is watched as a source of the toolkit's
// main context (WakeSource), so it is seen in nested modal loops as well;
// idle calls stand still there as before and resume when the modal loop
// ends. A slow timer makes up for a wake-up that never comes, which would
// otherwise leave a batch waiting for the next mouse move.
constexpr int kSleepCheckMs = 100;

struct Sleeper;
Sleeper* g_sleeper = nullptr;
bool g_idleSleep = true;

// What a run of idle calls ended with.
enum class IdleOutcome {
    Done,   // OnIdle has nothing more to do until new messages arrive
    More,   // OnIdle asks for more, and has something to do at once
    Sleep,  // OnIdle asks for more, but its polls found nothing to act on
};

// Calls OnIdle back to back for a short slice while it asks for more and
// finds something to do.
IdleOutcome RunIdleCalls(LoopRun* run) {
    const auto until = std::chrono::steady_clock::now() + kIdleSlice;
    BOOL more = FALSE;
    bool nothingToDo = false;
    do {
        platform::BeginIdleWatch();
        run->inIdle = true;
        {
            // One step: its reasons, and those of a write that ended while
            // the loop waited, go under its boxes, or nowhere.
            const platform::ReasonScope reasons(platform::ReasonScope::Step);
            more = run->app->OnIdle(run->count);
        }
        run->inIdle = false;
        if (!more || run->quit) break;
        ++run->count;
        nothingToDo = g_idleSleep && g_sleeper && platform::IdleFoundNothing();
    } while (!nothingToDo && g_modalDepth == 0 && std::chrono::steady_clock::now() < until);
    if (!more || run->quit) {
        run->count = 0;
        return IdleOutcome::Done;
    }
    return nothingToDo ? IdleOutcome::Sleep : IdleOutcome::More;
}

bool IdleCallsAllowed(const LoopRun* run) {
    return run && !run->quit && !run->inIdle && g_modalDepth == 0;
}

// Waiting without the toolkit. A round of the toolkit's loop between two
// writes costs more than the writes' own system calls: it prepares and
// checks every source, reads the display connection, sends its idle events
// to every window and wakes its own context. So after idle calls that found
// nothing, the loop first waits in the kernel layer (WaitForWake) for the
// kernel's wake-up or for the display connection, for up to kWaitSlice. A
// wake-up brings the next idle calls at once; input on the display, input
// the toolkit has already read, a signal or the end of the slice hand over
// to the toolkit's loop, which then sleeps as described above. A click never
// waits, because the display connection is watched. Timers, repaints and
// the toolkit's idle work wait at most one slice: one frame at 60 frames a
// second, as often as the toolkit paints anyway.
constexpr std::chrono::microseconds kWaitSlice{16000};

// A function of the toolkit's libraries, looked up at run time as
// signals_and_display_loss.cpp does, so that the framework names no toolkit
// header beyond wx's own.
template <typename T>
T LookUp(const char* name) {
    return reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
}

// The X display connection of the toolkit, looked up at run time like the
// toolkit's other libraries (signals_and_display_loss.cpp). Without an X
// display (a Wayland session) there is no direct wait and the toolkit's
// loop sleeps.
class DisplayConnection {
  public:
    static const DisplayConnection* Get() {
        static const DisplayConnection connection;
        return connection.m_fd >= 0 ? &connection : nullptr;
    }

    int Fd() const { return m_fd; }

    // Input that the toolkit or Xlib has read from the connection already
    // and not handled yet: it would not make the connection readable.
    bool InputQueued() const {
        if (m_eventsQueued(m_xdisplay, kQueuedAlready) > 0) return true;
        void* event = m_peekEvent(m_gdkDisplay);
        if (!event) return false;
        m_freeEvent(event);
        return true;
    }

  private:
    static constexpr int kQueuedAlready = 0;

    DisplayConnection() {
        auto defaultDisplay = LookUp<void* (*)()>("gdk_display_get_default");
        auto x11Type = LookUp<unsigned long (*)()>("gdk_x11_display_get_type");
        auto isA = LookUp<int (*)(void*, unsigned long)>("g_type_check_instance_is_a");
        auto xdisplayOf = LookUp<void* (*)(void*)>("gdk_x11_display_get_xdisplay");
        auto connection = LookUp<int (*)(void*)>("XConnectionNumber");
        m_eventsQueued = LookUp<int (*)(void*, int)>("XEventsQueued");
        m_peekEvent = LookUp<void* (*)(void*)>("gdk_display_peek_event");
        m_freeEvent = LookUp<void (*)(void*)>("gdk_event_free");
        if (!defaultDisplay || !x11Type || !isA || !xdisplayOf || !connection || !m_eventsQueued ||
            !m_peekEvent || !m_freeEvent)
            return;
        m_gdkDisplay = defaultDisplay();
        if (!m_gdkDisplay || !isA(m_gdkDisplay, x11Type())) return;
        m_xdisplay = xdisplayOf(m_gdkDisplay);
        if (m_xdisplay) m_fd = connection(m_xdisplay);
    }

    int m_fd = -1;
    void* m_gdkDisplay = nullptr;
    void* m_xdisplay = nullptr;
    int (*m_eventsQueued)(void*, int) = nullptr;
    void* (*m_peekEvent)(void*) = nullptr;
    void (*m_freeEvent)(void*) = nullptr;
};

// True when an event was set or a write ended before `until`, with no input
// waiting for the toolkit. A device notice asks nothing of the loop (the
// write in flight looks at the devices before the next one lands): it
// waits on.
bool WaitForKernelWake(std::chrono::steady_clock::time_point until) {
    const DisplayConnection* display = DisplayConnection::Get();
    if (!display || display->InputQueued()) return false;
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const platform::WakeCause cause = platform::WaitForWake(display->Fd(), left);
        if (cause != platform::WakeCause::DeviceNotice) return cause == platform::WakeCause::Kernel;
    }
}

// Idle calls, and while they find nothing and a wake-up comes within the
// slice, more idle calls.
IdleOutcome RunIdleCallsAndWait(LoopRun* run) {
    IdleOutcome outcome = RunIdleCalls(run);
    if (outcome != IdleOutcome::Sleep) return outcome;
    const auto until = std::chrono::steady_clock::now() + kWaitSlice;
    while (outcome == IdleOutcome::Sleep && IdleCallsAllowed(run) && WaitForKernelWake(until))
        outcome = RunIdleCalls(run);
    return outcome;
}

void SleepUntilWoken();

// The wake descriptor became readable: an event was set or a write ended,
// and the idle calls run from here at once, rather than through another
// idle event, which would take the toolkit a second round of its loop per
// write. Or only a device notice came, which asks nothing of the loop (the
// write in flight looks at the devices before the next one lands): it
// sleeps on.
void OnKernelWake() {
    if (!platform::DrainKernelWake()) return;
    LoopRun* run = g_run;
    if (!IdleCallsAllowed(run)) {
        // Inside a modal loop idle calls stand still; they resume when it
        // ends (ModalScope wakes them).
        return;
    }
    switch (RunIdleCallsAndWait(run)) {
        case IdleOutcome::Done:
            break;
        case IdleOutcome::More:
            if (wxTheApp) wxTheApp->WakeUpIdle();
            break;
        case IdleOutcome::Sleep:
            SleepUntilWoken();
            break;
    }
}

// The wake descriptor as a source of the toolkit's main context, made with
// GLib's own calls (wx's descriptor sources take no priority). Its priority
// is GLib's default for idle work: below input, timers and the toolkit's
// resizing and redrawing, so that a window that waits for its repaint gets
// it when a slice of idle calls ends, even while the writes end as fast as
// the toolkit's loop comes round; a wake-up that comes meanwhile waits at
// most for that repaint.
class WakeSource {
  public:
    explicit WakeSource(int fd) {
        using Ready = int (*)(int, unsigned, void*);
        auto add = LookUp<unsigned (*)(int, int, unsigned, Ready, void*, void (*)(void*))>(
            "g_unix_fd_add_full");
        m_remove = LookUp<int (*)(unsigned)>("g_source_remove");
        if (add && m_remove && fd >= 0)
            m_id = add(kPriority, fd, kReadable, &OnReady, nullptr, nullptr);
    }
    ~WakeSource() {
        if (m_id) m_remove(m_id);
    }
    WakeSource(const WakeSource&) = delete;
    WakeSource& operator=(const WakeSource&) = delete;
    bool Ok() const { return m_id != 0; }

  private:
    static constexpr int kPriority = 200;     // G_PRIORITY_DEFAULT_IDLE
    static constexpr unsigned kReadable = 1;  // G_IO_IN
    static int OnReady(int, unsigned, void*) {
        OnKernelWake();
        return 1;  // G_SOURCE_CONTINUE
    }
    unsigned m_id = 0;
    int (*m_remove)(unsigned) = nullptr;
};

struct Sleeper {
    std::unique_ptr<WakeSource> source;
    wxTimer timer;
};

// Nothing more is asked of the toolkit: the next idle call comes from the
// wake descriptor, from a message, or from the timer, a safety net.
void SleepUntilWoken() {
    if (g_sleeper && !g_sleeper->timer.IsRunning()) g_sleeper->timer.StartOnce(kSleepCheckMs);
}

void OnAppIdle(wxIdleEvent& event) {
    event.Skip();
    LoopRun* run = g_run;
    if (!IdleCallsAllowed(run)) return;
    switch (RunIdleCallsAndWait(run)) {
        case IdleOutcome::Done:
            break;
        case IdleOutcome::More:
            event.RequestMore();
            break;
        case IdleOutcome::Sleep:
            SleepUntilWoken();
            break;
    }
}

// The toolkit application of AfxWinMain. The program takes its own command
// line, so the toolkit parses none.
class ToolkitApp : public wxApp {
  public:
    bool OnInit() override { return true; }
};

}  // namespace

// ---- Text ----------------------------------------------------------------------------
CString FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    CString text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

// ---- Modal loops -----------------------------------------------------------------------
namespace pelmo_wx {

ModalScope::ModalScope(wxWindow* window) {
    // The box or dialog opens over whatever the pointer rested on.
    HideRowDetails();
    OwnerStack().push_back(window);
    ModalWindows().push_back(window);
    ++g_modalDepth;
}

ModalScope::~ModalScope() {
    OwnerStack().pop_back();
    ModalWindows().pop_back();
    // Idle calls that stood still while the loop ran resume now.
    if (--g_modalDepth == 0 && g_run && wxTheApp) wxTheApp->WakeUpIdle();
}

HandlerScope::HandlerScope(wxWindow* window) {
    OwnerStack().push_back(window);
}
HandlerScope::~HandlerScope() {
    OwnerStack().pop_back();
}

bool IsUnderModalLoop(const wxWindow* window) {
    const auto& modal = ModalWindows();
    return !modal.empty() && modal.back() != window;
}

bool IsPossibleOwner(const wxWindow* window) {
    const auto& stack = OwnerStack();
    return std::find(stack.begin(), stack.end(), window) != stack.end();
}

void NoteWindowDestroyed(const CWnd* wnd) {
    LoopRun* run = g_run;
    if (!run || !wnd || run->app->m_pMainWnd != wnd || run->quit) return;
    run->quit = true;
    if (!wxTheApp) return;
    wxEventLoopBase* loop = wxTheApp->GetMainLoop();
    if (loop) loop->ScheduleExit(0);
}

}  // namespace pelmo_wx

bool IsModalLoopRunning() {
    return g_modalDepth > 0;
}

int ModalLoopDepth() {
    return g_modalDepth;
}

void SetIdleSleep(bool enabled) {
    g_idleSleep = enabled;
}

// ---- Application ---------------------------------------------------------------------
CWinApp::CWinApp(const char* lpszAppName) : m_pszAppName(lpszAppName ? lpszAppName : "Pelmo") {
    LiveApps().push_back(this);
}

CWinApp::~CWinApp() {
    auto& apps = LiveApps();
    apps.erase(std::remove(apps.begin(), apps.end(), this), apps.end());
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}
BOOL CWinApp::OnIdle(LONG) {
    return FALSE;
}
int CWinApp::ExitInstance() {
    return 0;
}

CWinApp* AfxGetApp() {
    const auto& apps = LiveApps();
    return apps.empty() ? nullptr : apps.back();
}

int RunApplication(CWinApp* app) {
    if (!app) return -1;
    LoopRun run{app, g_run};
    g_run = &run;
    if (app->InitInstance() && app->m_pMainWnd && !run.quit && wxTheApp) {
        // The loop ends with the main window, not with the last frame.
        wxTheApp->SetExitOnFrameDelete(false);
        // While a batch runs every idle round trip is a poll of the dump, so
        // idle and update-UI events go only to the application, not down
        // every window and control: none of them handles either, and the
        // walk cost a fifth of each round trip.
        wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
        wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
        Sleeper sleeper;
        sleeper.source = std::make_unique<WakeSource>(platform::KernelWakeFd());
        if (!sleeper.source->Ok())
            platform::ReportNote("cannot watch the kernel's events; idle calls run back to back");
        sleeper.timer.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
            if (wxTheApp) wxTheApp->WakeUpIdle();
        });
        Sleeper* outerSleeper = g_sleeper;
        g_sleeper = sleeper.source->Ok() ? &sleeper : nullptr;
        wxTheApp->Bind(wxEVT_IDLE, &OnAppIdle);
        wxTheApp->WakeUpIdle();
        wxTheApp->MainLoop();
        wxTheApp->Unbind(wxEVT_IDLE, &OnAppIdle);
        g_sleeper = outerSleeper;
    }
    g_run = run.outer;
    return app->ExitInstance();
}

int AfxWinMain(int argc, char** argv) {
    CWinApp* app = AfxGetApp();
    if (!app) return -1;
    wxApp::SetInstance(new ToolkitApp);
    int toolkitArgc = argc;
    if (!wxEntryStart(toolkitArgc, argv)) return -1;
    int status = -1;
    pelmo_wx::InstallEndHandlers();
    if (wxTheApp->CallOnInit()) {
        status = RunApplication(app);
        wxTheApp->OnExit();
    }
    pelmo_wx::RemoveEndHandlers();
    wxEntryCleanup();
    return status;
}

// ---- Message box -------------------------------------------------------------------
namespace {

// The reasons as the box's secondary text: each its own paragraph, broken
// between words into lines of about the width of the box's own text, since
// the toolkit does not break them and one reason can run to 200 characters.
std::string ReasonParagraphs(const std::vector<std::string>& reasons) {
    constexpr size_t kLine = 64;
    std::string out;
    for (const std::string& reason : reasons) {
        if (!out.empty()) out += "\n\n";
        size_t column = 0;
        size_t at = 0;
        while (at < reason.size()) {
            size_t end = reason.find(' ', at);
            if (end == std::string::npos) end = reason.size();
            const size_t word = end - at;
            if (column > 0 && column + 1 + word > kLine) {
                out += '\n';
                column = 0;
            } else if (column > 0) {
                out += ' ';
                ++column;
            }
            out.append(reason, at, word);
            column += word;
            at = end + 1;
        }
    }
    return out;
}

}  // namespace

void SetMessageBoxResponder(MessageBoxResponder responder) {
    Responder() = std::move(responder);
}

namespace pelmo_wx {

wxWindow* MessageBoxOwner() {
    const auto usable = [](wxWindow* w) { return w && w->IsShown() && !w->IsBeingDeleted(); };
    for (auto it = OwnerStack().rbegin(); it != OwnerStack().rend(); ++it) {
        if (usable(*it)) return *it;
    }
    wxWindow* active = wxGetActiveWindow();
    if (usable(active)) return wxGetTopLevelParent(active);
    return nullptr;
}

}  // namespace pelmo_wx

namespace {

// The reasons of each box that is open, the innermost last.
std::vector<std::vector<std::string>>& OpenBoxReasons() {
    static auto* reasons = new std::vector<std::vector<std::string>>;
    return *reasons;
}

struct BoxReasons {
    BoxReasons() { OpenBoxReasons().push_back(platform::TakeReasons()); }
    ~BoxReasons() { OpenBoxReasons().pop_back(); }
    BoxReasons(const BoxReasons&) = delete;
    BoxReasons& operator=(const BoxReasons&) = delete;
    const std::vector<std::string>& Lines() const { return OpenBoxReasons().back(); }
};

// The toolkit's box, with its text lines measured in the font they show
// in: the box sets its text in a larger bold font once it has secondary
// text, after the lines have measured themselves in the normal one, and a
// box of many lines then cuts off the end of its secondary text.
class ReasonBox : public wxGenericMessageDialog {
  public:
    using wxGenericMessageDialog::wxGenericMessageDialog;

  protected:
    void AddMessageDialogDetails(wxSizer*) override { Remeasure(this); }

  private:
    static void Remeasure(wxWindow* window) {
        for (wxWindow* child : window->GetChildren()) {
            if (auto* text = dynamic_cast<wxStaticText*>(child)) {
                // Measured with the font the line is given, which the
                // toolkit's own measure does not see yet.
                const wxSize own = text->GetTextExtent(text->GetLabel());
                const wxSize best = text->GetBestSize();
                text->SetMinSize(wxSize(std::max(own.x, best.x), std::max(own.y, best.y)));
            }
            Remeasure(child);
        }
    }
};

}  // namespace

const std::vector<std::string>& MessageBoxReasons() {
    static const std::vector<std::string> none;
    return OpenBoxReasons().empty() ? none : OpenBoxReasons().back();
}

int AfxMessageBox(const char* text, UINT flags) {
    const bool yesNo = (flags & MB_TYPEMASK) == MB_YESNO;
    const BoxReasons reasons;
    // A copy, so that a responder that removes itself stays valid for the call.
    if (MessageBoxResponder responder = Responder()) return responder(text ? text : "", flags);
    if (pelmo_wx::TerminalBoxesInUse()) return pelmo_wx::TerminalMessageBox(text, flags);
    if (!wxTheApp) return yesNo ? IDNO : IDOK;

    long style = (yesNo ? wxYES_NO : wxOK) | wxCENTRE;
    if (yesNo && (flags & MB_DEFBUTTON2)) style |= wxNO_DEFAULT;
    switch (flags & MB_ICONMASK) {
        case MB_ICONERROR:
            style |= wxICON_ERROR;
            break;
        case MB_ICONQUESTION:
            style |= wxICON_QUESTION;
            break;
        case MB_ICONWARNING:
            style |= wxICON_WARNING;
            break;
        case MB_ICONINFORMATION:
            style |= wxICON_INFORMATION;
            break;
        default:
            break;
    }
    const CWinApp* app = AfxGetApp();
    wxWindow* owner = pelmo_wx::MessageBoxOwner();
    // The toolkit's own box, not the system's: that one shows no icon with the
    // theme here, and without a window manager it is not centred.
    ReasonBox box(owner, pelmo_wx::ToWx(text), pelmo_wx::ToWx(app ? app->m_pszAppName : "Pelmo"),
                  style);
    // Escape and the close box answer No to a question.
    if (yesNo) box.SetEscapeId(wxID_NO);
    // The toolkit sets a box's own text as its title, in a larger bold
    // font, and the extended message beneath it in the normal one, as the
    // desktop's own boxes show primary and secondary text.
    if (!reasons.Lines().empty())
        box.SetExtendedMessage(pelmo_wx::ToWx(ReasonParagraphs(reasons.Lines())));
    int answer;
    {
        pelmo_wx::ModalScope modal(&box);
        answer = box.ShowModal();
    }
    switch (answer) {
        case wxID_YES:
            return IDYES;
        case wxID_NO:
            return IDNO;
        case wxID_OK:
            return IDOK;
        default:
            return yesNo ? IDNO : IDOK;  // closed without an answer
    }
}
