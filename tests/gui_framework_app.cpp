// The application object and its main loop on the real toolkit: idle calls
// again and again while OnIdle asks for them, also with no window open; no
// idle call while a modal dialog or message box runs its own loop, though
// the toolkit keeps sending idle events then; the loop ends with the main
// window, even one that has no toolkit window, and with nothing else.
#include <gtest/gtest.h>

// The generic message box builds on the declarations of the native one.
// clang-format off
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
// clang-format on
#include <wx/app.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gui/framework.h"
#include "platform/gui/toolkit.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/kernel.h"
#include "tests/support/disk_images.h"
#include "tests/support/window_driver.h"

using pelmo_test::ProcessEvents;

namespace {

constexpr UINT kSmallDialog = 9011;
constexpr int kAsk = 1301;

const DialogTemplate kSmall{
    kSmallDialog,
    "Small",
    "MS Sans Serif",
    8,
    0,
    0,
    80,
    40,
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
    0,
    0,
    {{IDOK, ControlKind::PushButton, "OK", 15, 20, 50, 14, WS_TABSTOP | BS_DEFPUSHBUTTON}}};

// The dialogs of this layer that are open.
int OpenDialogs() {
    int open = 0;
    for (wxWindow* top : wxTopLevelWindows) {
        if (dynamic_cast<pelmo_wx::DialogWindow*>(top) && !top->IsBeingDeleted()) ++open;
    }
    return open;
}

// An application whose OnIdle runs `step` with the idle count and the number
// of the call (from 1); the placeholder main window has no toolkit window.
class ScriptedApp : public CWinApp {
  public:
    BOOL InitInstance() override {
        ++inits;
        if (withMainWindow) m_pMainWnd = &placeholder;
        return initResult;
    }
    BOOL OnIdle(LONG lCount) override {
        counts.push_back(lCount);
        if (IsModalLoopRunning()) ++callsInModalLoop;
        return step ? step(lCount, static_cast<int>(counts.size())) : FALSE;
    }
    int ExitInstance() override {
        ++exits;
        return CWinApp::ExitInstance();
    }
    void EndLoop() { m_pMainWnd->DestroyWindow(); }

    CWnd placeholder;
    bool withMainWindow = true;
    BOOL initResult = TRUE;
    std::function<BOOL(LONG, int)> step;
    std::vector<LONG> counts;
    int inits = 0, exits = 0, callsInModalLoop = 0;
};

// Counts the idle events the toolkit sends to the application.
class ToolkitIdles {
  public:
    ToolkitIdles() { wxTheApp->Bind(wxEVT_IDLE, &ToolkitIdles::OnIdle, this); }
    ~ToolkitIdles() { wxTheApp->Unbind(wxEVT_IDLE, &ToolkitIdles::OnIdle, this); }
    int Seen() const { return m_seen; }
    // Runs the toolkit until it has sent `more` further idle events.
    bool WaitFor(int more) {
        const int until = m_seen + more;
        for (int i = 0; i < 400 && m_seen < until; ++i) {
            wxTheApp->WakeUpIdle();
            ProcessEvents();
            wxMilliSleep(2);
        }
        return m_seen >= until;
    }

  private:
    void OnIdle(wxIdleEvent& event) {
        ++m_seen;
        event.Skip();
    }
    int m_seen = 0;
};

// The toolkit's message box that is shown, or null.
wxGenericMessageDialog* ShownMessageBox() {
    for (wxWindow* top : wxTopLevelWindows) {
        auto* box = dynamic_cast<wxGenericMessageDialog*>(top);
        if (box && box->IsShown()) return box;
    }
    return nullptr;
}

// Answers the message box opened while it lives with a real Escape key,
// from a timer, which fires inside the box's own loop. With no window
// manager the keys go to the window under the pointer.
class EscapeTheBox : public wxTimer {
  public:
    EscapeTheBox() { Start(50); }
    void Notify() override {
        wxGenericMessageDialog* box = ShownMessageBox();
        if (!box) return;
        Stop();
        wxUIActionSimulator input;
        input.MouseMove(box->GetScreenRect().GetPosition() + box->GetSize() / 2);
        input.Char(WXK_ESCAPE);
    }
};

// A window whose command kAsk asks a question, answered with Escape.
class Asking : public CDialog {
  public:
    explicit Asking(ScriptedApp* app = nullptr) : CDialog(kSmallDialog), m_app(app) {}
    BOOL OnCommand(UINT nID) override {
        if (nID != UINT(kAsk)) return CDialog::OnCommand(nID);
        EscapeTheBox answer;
        callsBefore = m_app ? m_app->counts.size() : 0;
        answered = AfxMessageBox("Cancel?", MB_ICONWARNING | MB_YESNO);
        callsAfter = m_app ? m_app->counts.size() : 0;
        return TRUE;
    }
    ScriptedApp* m_app;
    size_t callsBefore = 0, callsAfter = 0;
    int answered = 0;
};

// Where the shown message box is and who owns it, looked at from a timer.
class LookAtTheBox : public wxTimer {
  public:
    LookAtTheBox() { Start(20); }
    void Notify() override {
        wxGenericMessageDialog* box = ShownMessageBox();
        if (!box) return;
        const wxRect rect = box->GetScreenRect();
        centre = rect.GetPosition() + rect.GetSize() / 2;
        parent = box->GetParent();
        seen = true;
        Stop();
    }
    bool seen = false;
    wxPoint centre;
    wxWindow* parent = nullptr;
};

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override { RegisterDialogTemplate(&kSmall); }
    void TearDown() override { ProcessEvents(); }
};

TEST_F(AppTest, IdleRunsAgainAndAgainWithNoWindowOpen) {
    ScriptedApp app;
    std::vector<int> windows;
    app.step = [&](LONG, int call) -> BOOL {
        windows.push_back(OpenDialogs());
        if (call == 4) {
            // Nothing more to do: the count starts again after new messages.
            wxTheApp->CallAfter([] {});
            return FALSE;
        }
        if (call == 200) app.EndLoop();  // asks for more even so
        return TRUE;
    };
    EXPECT_EQ(RunApplication(&app), 0);
    ASSERT_EQ(app.counts.size(), 200u);
    for (int call = 1; call <= 200; ++call) {
        const LONG expected = call <= 4 ? call - 1 : call - 5;
        ASSERT_EQ(app.counts[call - 1], expected) << "call " << call;
    }
    EXPECT_EQ(windows, std::vector<int>(200, 0));
    EXPECT_EQ(app.inits, 1);
    EXPECT_EQ(app.exits, 1);
}

// A one-MiB image file as drive 0, opened for overlapped, unbuffered writes
// of one page, with a manual-reset event for their ends.
struct ImageDrive {
    ImageDrive() {
        if (!pelmo_test::MakeImage(image, 1 << 20)) return;
        platform::SetDriveTable(std::vector<std::string>{image});
        file = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
        ov.hEvent = event;
    }
    ~ImageDrive() {
        if (file != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(file));
        }
        EXPECT_TRUE(CloseHandle(event));
        platform::SetDriveTable(std::vector<std::string>{});
    }

    pelmo_test::TempDir dir;
    const std::string image = dir.File("disk.img");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE file = INVALID_HANDLE_VALUE;
    std::unique_ptr<void, decltype(&std::free)> data{std::aligned_alloc(4096, 4096), &std::free};
    OVERLAPPED ov{};
};

// While OnIdle keeps asking for more, an idle call whose poll of the
// kernel's events found nothing is followed by a sleep, not by the next call
// at once; an event set while the loop sleeps, by a timer or by the end of
// an overlapped write, brings the next call, whose poll finds it. A call that
// polls nothing (the main window's turn) is followed by the next at once.
TEST_F(AppTest, IdleSleepsAfterAPollThatFoundNothingAndWakesForAnEvent) {
    ImageDrive drive;
    ASSERT_NE(drive.file, INVALID_HANDLE_VALUE);

    enum Phase { Quiet, Woken, Writing, Busy } phase = Quiet;
    int callsQuiet = 0, callsBusy = 0, found = 0;
    wxTimer timer;
    ScriptedApp app;
    app.step = [&](LONG, int) -> BOOL {
        if (phase == Busy) {
            if (++callsBusy == 2000) app.EndLoop();
            return TRUE;  // polls nothing
        }
        if (WaitForMultipleObjects(1, &drive.event, FALSE, 0) == WAIT_OBJECT_0) {
            ResetEvent(drive.event);
            ++found;
            if (phase == Woken) {
                // The timer's event was seen; now a real write's end.
                phase = Writing;
                DWORD n = 0;
                if (WriteFile(drive.file, drive.data.get(), 4096, &n, &drive.ov))
                    SetEvent(drive.event);
            } else {
                phase = Busy;
            }
            return TRUE;
        }
        if (phase == Quiet) ++callsQuiet;
        return TRUE;
    };
    // Sets the event after 300 ms of nothing to do, from the toolkit's loop.
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        phase = Woken;
        SetEvent(drive.event);
    });
    timer.StartOnce(300);
    EXPECT_EQ(RunApplication(&app), 0);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(callsBusy, 2000);
    // Back to back, 300 ms of polls would be hundreds of thousands of calls;
    // asleep, the safety timer brings one every tenth of a second.
    EXPECT_LT(callsQuiet, 50);
}

// How long this thread has stood ready to run, waiting for a CPU, as the
// scheduler counts it (the second figure of /proc/thread-self/schedstat);
// zero where the kernel does not say.
std::chrono::nanoseconds TimeWaitingForACpu() {
    std::ifstream stat("/proc/thread-self/schedstat");
    long long running = 0;
    long long waiting = 0;
    if (!(stat >> running >> waiting)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(waiting);
}

// While real writes end one after another, the loop waits for each end
// outside the toolkit's own loop; the toolkit still gets its turn within a
// few milliseconds, so a repeating timer keeps its pace, a window asked to
// repaint on each tick is repainted, and a real click on a window is
// handled while the writes go on.
TEST_F(AppTest, WritesEndingBackToBackLeaveTimersRepaintsAndInputTheirTurn) {
    ImageDrive drive;
    ASSERT_NE(drive.file, INVALID_HANDLE_VALUE);

    CDialog dialog(kSmallDialog);
    int writes = 0, ticks = 0, clicks = 0, writesAtClick = 0, paints = 0;
    bool inFlight = false, clickSent = false;
    const auto write = [&] {
        ResetEvent(drive.event);
        DWORD n = 0;
        inFlight = !WriteFile(drive.file, drive.data.get(), 4096, &n, &drive.ov);
        if (!inFlight) SetEvent(drive.event);
    };
    wxTimer timer;
    // The longest wait of the 20 ms timer for its turn: a loop that kept the
    // toolkit waiting while the writes go on would stretch it to seconds.
    // The time the thread stood ready while other processes had the CPUs
    // (ctest -j, a busy machine) is taken out: it stretches the gaps as
    // much, and says nothing about the loop.
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastTick;
    Clock::duration lastReady{};
    Clock::duration longestGap{};
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const auto now = Clock::now();
        const Clock::duration ready = TimeWaitingForACpu();
        if (ticks++ > 0) longestGap = std::max(longestGap, (now - lastTick) - (ready - lastReady));
        lastTick = now;
        lastReady = ready;
        if (dialog.GetWx()) dialog.GetWx()->Refresh();
    });
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    ScriptedApp app;
    app.step = [&](LONG, int call) -> BOOL {
        if (call == 1) {
            EXPECT_TRUE(dialog.Create(kSmallDialog));
            if (dialog.GetWx())
                dialog.GetWx()->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
                    ++paints;
                    event.Skip();
                });
            wxWindow* ok = dialog.GetDlgItem(IDOK) ? dialog.GetDlgItem(IDOK)->GetWx() : nullptr;
            if (ok)
                ok->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
                    ++clicks;
                    writesAtClick = writes;
                });
            timer.Start(20);
            write();
            return TRUE;
        }
        if (WaitForMultipleObjects(1, &drive.event, FALSE, 0) != WAIT_OBJECT_0) return TRUE;
        if (inFlight) {
            DWORD n = 0;
            EXPECT_TRUE(GetOverlappedResult(drive.file, &drive.ov, &n, FALSE));
        }
        ++writes;
        if (ticks >= 5 && !clickSent) {
            clickSent = true;
            wxWindow* ok = dialog.GetDlgItem(IDOK)->GetWx();
            wxUIActionSimulator input;
            input.MouseMove(ok->GetScreenPosition() + ok->GetSize() / 2);
            input.MouseClick();
        }
        if ((ticks >= 15 && clicks > 0) || Clock::now() > giveUp) {
            timer.Stop();
            dialog.DestroyWindow();
            app.EndLoop();
            return TRUE;
        }
        write();
        return TRUE;
    };
    EXPECT_EQ(RunApplication(&app), 0);
    EXPECT_EQ(clicks, 1);
    EXPECT_GE(ticks, 15);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count(), 250);
    // Nearly every tick's request is painted (two ticks may share a paint
    // on a busy machine): a loop whose wake-ups came before the toolkit's
    // redrawing left about half of them unpainted.
    EXPECT_GE(paints * 3, ticks * 2);
    // The writes went on while the timer ticked and the click was handled.
    EXPECT_GT(writesAtClick, 0);
    EXPECT_GT(writes, writesAtClick);
}

TEST_F(AppTest, OnlyTheMainWindowEndsTheLoop) {
    ScriptedApp app;
    CDialog other(kSmallDialog);
    app.step = [&](LONG, int call) -> BOOL {
        if (call == 2) {
            EXPECT_TRUE(other.Create(kSmallDialog));
        }
        if (call == 5) {
            EXPECT_EQ(OpenDialogs(), 1);
            other.DestroyWindow();
        }
        if (call == 9) app.EndLoop();
        return TRUE;
    };
    EXPECT_EQ(RunApplication(&app), 0);
    EXPECT_EQ(app.counts.size(), 9u);
    EXPECT_EQ(OpenDialogs(), 0);
}

TEST_F(AppTest, WithoutAMainWindowOrAfterAFailedStartThereIsNoLoop) {
    struct Case {
        bool withMainWindow;
        BOOL initResult;
    };
    for (const Case c : {Case{false, TRUE}, Case{true, FALSE}}) {
        SCOPED_TRACE(c.withMainWindow ? "failed start" : "no main window");
        ScriptedApp app;
        app.withMainWindow = c.withMainWindow;
        app.initResult = c.initResult;
        app.step = [](LONG, int) { return TRUE; };
        EXPECT_EQ(RunApplication(&app), 0);
        EXPECT_TRUE(app.counts.empty());
        EXPECT_EQ(app.inits, 1);
        EXPECT_EQ(app.exits, 1);
    }
}

TEST_F(AppTest, IdleStandsStillWhileAModalDialogOrBoxRunsItsLoop) {
    ScriptedApp app;
    ToolkitIdles idles;
    int idlesInDialog = 0, idlesInBox = 0;
    app.step = [&](LONG, int call) -> BOOL {
        if (call == 1) {
            // The main window of the program runs modally from right here.
            CDialog dlg(kSmallDialog);
            wxTheApp->CallAfter([&] {
                const int before = idles.Seen();
                EXPECT_TRUE(idles.WaitFor(20));
                idlesInDialog = idles.Seen() - before;
                dlg.EndDialog(IDOK);
            });
            EXPECT_EQ(dlg.DoModal(), IDOK);
        }
        if (call == 2) {
            EscapeTheBox answer;
            const int before = idles.Seen();
            EXPECT_EQ(AfxMessageBox("Stop?", MB_ICONWARNING | MB_YESNO), IDNO);
            idlesInBox = idles.Seen() - before;
        }
        if (call == 3) app.EndLoop();
        return TRUE;
    };
    EXPECT_EQ(RunApplication(&app), 0);
    EXPECT_EQ(app.counts, (std::vector<LONG>{0, 1, 2}));
    EXPECT_EQ(app.callsInModalLoop, 0);
    EXPECT_GE(idlesInDialog, 20);  // the toolkit kept sending idle events
    EXPECT_GT(idlesInBox, 0);
}

TEST_F(AppTest, IdleResumesAfterABoxAskedByAModelessWindow) {
    // The progress window's question while a batch runs: a command of a
    // modeless window opens a box; the pump stands still until it closes.
    ScriptedApp app;
    Asking window(&app);
    size_t askedAt = 0;
    app.step = [&](LONG, int call) -> BOOL {
        if (call == 1) {
            EXPECT_TRUE(window.Create(kSmallDialog));
            wxTheApp->CallAfter([&] { window.HandleCommand(kAsk); });
        }
        if (window.answered && !askedAt) askedAt = app.counts.size();
        if (askedAt && app.counts.size() == askedAt + 50) {
            window.DestroyWindow();
            app.EndLoop();
        }
        return TRUE;
    };
    EXPECT_EQ(RunApplication(&app), 0);
    EXPECT_EQ(window.answered, IDNO);
    EXPECT_EQ(window.callsAfter, window.callsBefore);
    EXPECT_EQ(app.callsInModalLoop, 0);
    EXPECT_EQ(app.counts.size(), askedAt + 50);
}

TEST_F(AppTest, RealMessageBoxIsCentredOwnedAndEscapeAnswersNo) {
    {
        // With no window open: centred on the screen, no owner.
        LookAtTheBox look;
        EscapeTheBox answer;
        EXPECT_EQ(AfxMessageBox("Abandon?", MB_ICONWARNING | MB_YESNO), IDNO);
        ASSERT_TRUE(look.seen);
        EXPECT_EQ(look.parent, nullptr);
        const wxSize screen = wxGetDisplaySize();
        EXPECT_NEAR(look.centre.x, screen.x / 2, 2);
        EXPECT_NEAR(look.centre.y, screen.y / 2, 30);
    }
    {
        // Asked by a window's command: owned by that window, centred on it.
        Asking window;
        ASSERT_TRUE(window.Create(kSmallDialog));
        LookAtTheBox look;
        window.HandleCommand(kAsk);
        EXPECT_EQ(window.answered, IDNO);
        ASSERT_TRUE(look.seen);
        EXPECT_EQ(look.parent, window.GetWx());
        const wxRect rect = window.GetWx()->GetScreenRect();
        EXPECT_NEAR(look.centre.x, rect.x + rect.width / 2, 2);
        window.DestroyWindow();
    }
}

TEST_F(AppTest, AppObjectInChargeIsTheLatestAlive) {
    CWinApp* before = AfxGetApp();
    {
        ScriptedApp outer;
        EXPECT_EQ(AfxGetApp(), &outer);
        EXPECT_STREQ(outer.m_pszAppName, "Pelmo");
        {
            CWinApp inner("Other");
            EXPECT_EQ(AfxGetApp(), &inner);
        }
        EXPECT_EQ(AfxGetApp(), &outer);
    }
    EXPECT_EQ(AfxGetApp(), before);
}

}  // namespace
