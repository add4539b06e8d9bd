// The progress window and the cancel choice as real windows: labels and
// bars, and the ways of cancelling, each checked on the named events that
// the window is given (the test holds its own handles to them).
#include <gtest/gtest.h>
#include <wx/statbmp.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gui/framework.h"
#include "platform/gui/toolkit.h"
#include "tests/support/expected_texts.h"
#include "tests/support/message_boxes.h"
#include "tests/support/window_driver.h"
#include "ui/dump_progress_dlg.h"
#include "ui/resource_ids.h"

using namespace pelmo_test;
using namespace expected_text;

namespace {

// Drives the real progress window through its controls and checks what it shows and which cancel
// event it sets. The fixture creates two named auto-reset events and hands only their names to the
// dialog, so a cancel travels from a click, key press or close, through a message box or the
// choice dialog, to an event that Signalled reads. Open must come before the helpers that look up
// controls, and TearDown destroys the window it made. Reading an event also resets it, which lets
// one window serve a whole loop of cases.
const char kCancelName[] = "PelmoTestWindowCancel";
const char kCancelAllName[] = "PelmoTestWindowCancelAll";

// kCancel and kCancelAll are indexes into m_events as well as results of Signalled, so their
// values must match the array order. kNone is -1 because that can never be an index.
constexpr int kNone = -1;
constexpr int kCancel = 0;
constexpr int kCancelAll = 1;

CString Text(CDialog* dlg, int id) {
    CWnd* control = dlg->GetDlgItem(id);
    // A missing control gives a text of its own, because an empty string is what the labels are
    // expected to hold at the start.
    return control ? control->GetWindowText() : "<missing>";
}

int GaugeValue(CDialog* dlg, int id) {
    CWnd* control = dlg->GetDlgItem(id);
    auto* gauge = control ? dynamic_cast<pelmo_wx::ProgressBar*>(control->GetWx()) : nullptr;
    // -1 lies outside the bar range of 0 to 100, so a missing gauge can't pass for one standing at
    // 0.
    return gauge ? gauge->GetValue() : -1;
}

void CloseBox(CDialog* dlg) {
    dlg->GetWx()->Close();
}

using Action = std::function<void(CDialog*)>;

// A named user action; the name goes into the failure trace to tell which loop pass failed.
struct Way {
    const char* name;
    Action act;
};

// The choice test picks entries by index, so reordering them changes which cancel way its cases
// use.
const Way kCancelWays[] = {
    {"Cancel button", [](CDialog* dlg) { ClickButton(*dlg, IDCANCEL); }},
    {"Escape key", [](CDialog* dlg) { PressEscape(*dlg); }},
    {"close box", CloseBox},
};

class ProgressWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RegisterPelmoResources();
        // Auto-reset and initially unset: a successful wait clears the event, so no test has to
        // reset it by hand.
        m_events[kCancel] = CreateEventA(nullptr, FALSE, FALSE, kCancelName);
        m_events[kCancelAll] = CreateEventA(nullptr, FALSE, FALSE, kCancelAllName);
        ASSERT_TRUE(m_events[kCancel] && m_events[kCancelAll]);
    }
    void TearDown() override {
        if (m_dlg) m_dlg->DestroyWindow();  // deletes the object
        // Handles what the destruction left in the event queue before the event handles are
        // closed.
        ProcessEvents();
        for (HANDLE event : m_events) CloseHandle(event);
    }

    CDumpProgressDlg* Open(UINT jobs) {
        m_dlg = new CDumpProgressDlg(jobs, kCancelName, kCancelAllName, nullptr);
        EXPECT_TRUE(m_dlg->Create());
        ProcessEvents();
        return m_dlg;
    }

    // Which of the two events is set (consuming it), kNone for neither.
    int Signalled() {
        // A zero timeout polls without blocking. The wait consumes one event, the lower index if
        // both are set, so the second wait below times out unless both were signalled.
        const DWORD first = WaitForMultipleObjects(2, m_events, FALSE, 0);
        if (first == WAIT_TIMEOUT) return kNone;
        EXPECT_EQ(WaitForMultipleObjects(2, m_events, FALSE, 0), WAIT_TIMEOUT)
            << "both events were set";
        // The offset from WAIT_OBJECT_0 is the array index: with only the second event set it is
        // 1, which is kCancelAll.
        return static_cast<int>(first - WAIT_OBJECT_0);
    }

    HANDLE m_events[2] = {nullptr, nullptr};
    CDumpProgressDlg* m_dlg = nullptr;
    ScriptedResponder responder;
};

TEST_F(ProgressWindowTest, StartsEmptyAndShowsTheDetailsOfEachDump) {
    CDumpProgressDlg* dlg = Open(3);
    const int labels[] = {IDC_OVERALL_LABEL, IDC_SOURCE_LABEL, IDC_DEST_LABEL, IDC_TYPE_LABEL,
                          IDC_SIZE_LABEL};
    for (int id : labels) EXPECT_EQ(Text(dlg, id), "") << "label " << id;
    EXPECT_EQ(Text(dlg, IDC_PROGRESS_LABEL), "Progress:");
    for (int id : {IDC_JOB_BAR, IDC_FINE_BAR, IDC_OVERALL_BAR}) {
        EXPECT_EQ(GaugeValue(dlg, id), 0) << "bar " << id;
        auto* bar = dynamic_cast<CProgressCtrl*>(dlg->GetDlgItem(id));
        ASSERT_NE(bar, nullptr);
        // Starting from -1 makes the checks fail if GetRange leaves the values untouched.
        int lower = -1, upper = -1;
        bar->GetRange(lower, upper);
        EXPECT_EQ(lower, 0);
        EXPECT_EQ(upper, 100);
    }

    dlg->SetDetails("Drive0", 1, "Drive1", 2, "Linux Ext2", "3 MB");
    EXPECT_EQ(Text(dlg, IDC_SOURCE_LABEL), "Drive0 [1]");
    EXPECT_EQ(Text(dlg, IDC_DEST_LABEL), "Drive1 [2]");
    EXPECT_EQ(Text(dlg, IDC_TYPE_LABEL), "Linux Ext2");
    EXPECT_EQ(Text(dlg, IDC_SIZE_LABEL), "3 MB");
    EXPECT_EQ(Text(dlg, IDC_OVERALL_LABEL), "Overall Progress (1 of 3):");

    // Each setter moves its own bar.
    dlg->SetFinePos(10);
    dlg->SetJobPos(20);
    dlg->SetOverallPos(30);
    EXPECT_EQ(GaugeValue(dlg, IDC_FINE_BAR), 10);
    EXPECT_EQ(GaugeValue(dlg, IDC_JOB_BAR), 20);
    EXPECT_EQ(GaugeValue(dlg, IDC_OVERALL_BAR), 30);

    // Each SetDetails call moves the overall count on by one, so this second call turns "1 of 3"
    // into "2 of 3".
    dlg->SetDetails("Drive2", 5, "Drive0", 3, "NTFS", "2048 MB");
    EXPECT_EQ(Text(dlg, IDC_SOURCE_LABEL), "Drive2 [5]");
    EXPECT_EQ(Text(dlg, IDC_DEST_LABEL), "Drive0 [3]");
    EXPECT_EQ(Text(dlg, IDC_TYPE_LABEL), "NTFS");
    EXPECT_EQ(Text(dlg, IDC_SIZE_LABEL), "2048 MB");
    EXPECT_EQ(Text(dlg, IDC_OVERALL_LABEL), "Overall Progress (2 of 3):");
}

TEST_F(ProgressWindowTest, CancellingTheLastDumpAsksTheCaution) {
    CDumpProgressDlg* dlg = Open(1);
    // With one job, this call makes it 1 of 1: nothing follows, so cancelling asks by message box
    // instead of opening the choice.
    dlg->SetDetails("Drive0", 1, "Drive1", 1, "NTFS", "4 MB");
    for (const Way& way : kCancelWays) {
        // Both answers leave the window open, so the same dialog goes through all six pairs of way
        // and answer.
        for (int answer : {IDNO, IDYES}) {
            SCOPED_TRACE(std::string(way.name) + (answer == IDYES ? ", Yes" : ", No"));
            responder.Clear();
            responder.Answer(answer);
            way.act(dlg);
            ASSERT_TRUE(WaitFor([&] { return !responder.Shown().empty(); }));
            ProcessEvents();
            ExpectBoxes(responder, {{kCaution, MB_ICONWARNING | MB_YESNO}});
            EXPECT_EQ(Signalled(), answer == IDYES ? kCancel : kNone);
            EXPECT_TRUE(dlg->IsWindow());
            EXPECT_TRUE(dlg->GetWx()->IsShown());
        }
    }
}

TEST_F(ProgressWindowTest, CancellingWhileDumpsFollowOpensTheChoice) {
    struct Case {
        // A reference is enough here because kCancelWays outlives the cases; the answer is held by
        // value, as it is built in place.
        const Way& cancel;  // how the progress window is cancelled
        Way answer;         // what is done in the choice
        int expected;
    };
    const Case cases[] = {
        {kCancelWays[0],
         {"Current", [](CDialog* c) { ClickButton(*c, IDC_CANCEL_CURRENT); }},
         kCancel},
        {kCancelWays[1], {"All", [](CDialog* c) { ClickButton(*c, IDC_CANCEL_ALL); }}, kCancelAll},
        {kCancelWays[2], {"Do Not Cancel", [](CDialog* c) { ClickButton(*c, IDCANCEL); }}, kNone},
        {kCancelWays[0], {"Escape key", [](CDialog* dlg) { PressEscape(*dlg); }}, kNone},
        {kCancelWays[0], {"close box", CloseBox}, kNone},
    };
    CDumpProgressDlg* dlg = Open(3);
    // One call out of three jobs leaves two dumps to follow, the condition for the choice to open.
    dlg->SetDetails("Drive0", 1, "Drive1", 1, "NTFS", "4 MB");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cancel.name) + ", then " + c.answer.name);
        bool answered = false;
        int focus = 0;
        // Registered before the cancel that opens the choice. The callback writes to locals of
        // this loop pass by reference, so it has to finish before the pass ends.
        WhenOpen(IDD_CANCEL_CHOICE, [&](CDialog* choice) {
            ProcessEvents();
            wxWindow* focused = wxWindow::FindFocus();
            focus = focused ? focused->GetId() : 0;
            CWnd* icon = choice->GetDlgItem(IDC_WARNING_ICON);
            auto* picture = icon ? dynamic_cast<wxStaticBitmap*>(icon->GetWx()) : nullptr;
            EXPECT_TRUE(picture && picture->GetBitmap().IsOk()) << "no warning icon";
            c.answer.act(choice);
            answered = true;
        });
        c.cancel.act(dlg);
        // Waits for the action to have run and for the choice to be gone; only then is the event
        // state final enough to check.
        ASSERT_TRUE(WaitFor([&] { return answered && !FindOpenDialog(IDD_CANCEL_CHOICE); }));
        EXPECT_EQ(focus, IDC_CANCEL_ALL);
        EXPECT_EQ(Signalled(), c.expected);
        EXPECT_TRUE(dlg->GetWx()->IsShown());
    }
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(ProgressWindowTest, WithoutAWindowTheUpdatesDoNoHarm) {
    // Built without Open, so m_dlg stays null and TearDown doesn't destroy the object a second
    // time.
    auto* dlg = new CDumpProgressDlg(2, kCancelName, "NoSuchEvent", nullptr);
    dlg->SetDetails("Drive0", 1, "Drive1", 2, "FAT", "1 MB");
    dlg->SetFinePos(5);
    dlg->SetJobPos(6);
    dlg->SetOverallPos(7);
    EXPECT_EQ(dlg->GetOverallText(), "Overall Progress (1 of 2):");
    EXPECT_EQ(dlg->GetSourceText(), "Drive0 [1]");
    EXPECT_EQ(dlg->GetJobBar(), nullptr);
    EXPECT_EQ(dlg->GetFineBar(), nullptr);
    EXPECT_EQ(dlg->GetOverallBar(), nullptr);
    // As the pump ends a batch: the object goes with the window it never had.
    EXPECT_FALSE(dlg->DestroyWindow());
}

}  // namespace
