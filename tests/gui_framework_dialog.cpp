// The dialog layer on real windows: a dialog built from a small template,
// its controls and their wrappers, keys, the close box and clicks arriving
// as commands and notifications, modeless windows and the order of their
// destruction, menus, icons, image lists and the message box.
#include <gtest/gtest.h>

// The generic message box builds on the declarations of the native one.
// clang-format off
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
// clang-format on
#include <wx/app.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/testing.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/framework.h"
#include "platform/gui/toolkit.h"
#include "platform/kernel/report.h"
#include "tests/support/message_boxes.h"
#include "tests/support/reasons.h"
#include "tests/support/window_driver.h"

using pelmo_test::ClickAt;
using pelmo_test::ClickOnArrival;
using pelmo_test::MoveTo;
using pelmo_test::PointAt;
using pelmo_test::PressKey;
using pelmo_test::ProcessEvents;
using pelmo_test::RestPointer;
using pelmo_test::RowPoint;
using pelmo_test::TurnWheel;
using pelmo_test::WaitFor;
using pelmo_test::WhenIdle;

namespace {

constexpr UINT kDialogId = 9001;
constexpr UINT kMenuId = 9002;
constexpr UINT kIconId = 9003;
constexpr int kList = 1201, kLabel = 1202, kBar = 1203, kPicture = 1204, kApply = 1205,
              kNever = 1206;
constexpr UINT kGrayed = 32800, kPlain = 32801, kSmallId = 4000;

// Left half red, right half blue.
const char kTwoColours[] =
    "<svg xmlns='http://www.w3.org/2000/svg' width='32' height='32' viewBox='0 0 32 32'>"
    "<rect x='0' y='0' width='16' height='32' fill='#ff0000'/>"
    "<rect x='16' y='0' width='16' height='32' fill='#0000ff'/></svg>";
const IconResource kIcon{kIconId, kTwoColours, 32, 32};

const MenuTemplate kMenu{kMenuId,
                         {{"File", {{"Grayed", kGrayed, true}, {"Plain", kPlain, false}}},
                          {"Help", {{"Small", kSmallId, false}}}}};

const DialogTemplate kDialog{
    kDialogId,
    "Framework Test",
    "MS Sans Serif",
    8,
    0,
    0,
    160,
    120,
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
    0,
    kMenuId,
    {
        {kList, ControlKind::ListView, "", 7, 7, 146, 60,
         WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL},
        {kLabel, ControlKind::StaticText, "Label", 7, 72, 100, 9, SS_LEFT},
        {kBar, ControlKind::ProgressBar, "", 7, 84, 100, 8, PBS_SMOOTH | WS_BORDER},
        {kPicture, ControlKind::IconStatic, "#9003", 120, 70, 20, 20, SS_ICON},
        {IDOK, ControlKind::PushButton, "OK", 7, 100, 40, 14, WS_TABSTOP},
        {kApply, ControlKind::PushButton, "Apply", 53, 100, 40, 14, WS_TABSTOP | BS_DEFPUSHBUTTON},
        {kNever, ControlKind::PushButton, "Never", 99, 100, 24, 14, WS_TABSTOP | WS_DISABLED},
        {IDCANCEL, ControlKind::PushButton, "Cancel", 127, 100, 26, 14, WS_TABSTOP},
    }};

void RegisterTestResources() {
    RegisterIcon(&kIcon);
    RegisterMenuTemplate(&kMenu);
    RegisterDialogTemplate(&kDialog);
}

// Records what reaches the dialog.
class TestDlg : public CDialog {
  public:
    TestDlg() : CDialog(kDialogId) {}

    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, kList, m_list);
        DDX_Text(pDX, kLabel, m_strLabel);
    }
    BOOL OnCommand(UINT nID) override {
        commands.push_back(nID);
        if (onCommand) onCommand(nID);
        return CDialog::OnCommand(nID);
    }
    void OnOK() override {
        ended = true;
        CDialog::OnOK();
    }
    void OnCancel() override {
        ended = true;
        CDialog::OnCancel();
    }
    BOOL OnNotify(UINT nID, UINT nCode, LRESULT* pResult) override {
        // The selection as the program reads it when the click arrives.
        int selected = -1;
        for (int row = 0; row < m_list.GetItemCount(); ++row)
            if (m_list.GetItemState(row, LVIS_SELECTED) & LVIS_SELECTED) selected = row;
        notifies.push_back({nID, nCode, selected});
        *pResult = 0;
        return TRUE;
    }

    struct Notify {
        UINT id, code;
        int selectedRow;
    };
    CListCtrl m_list;
    CString m_strLabel = "Pushed";
    std::vector<UINT> commands;
    std::vector<Notify> notifies;
    std::function<void(UINT)> onCommand;
    bool ended = false;
};

wxWindow* Control(CDialog& dlg, int id) {
    CWnd* wnd = dlg.GetDlgItem(id);
    return wnd ? wnd->GetWx() : nullptr;
}

// Lets the toolkit deliver what was sent to it, when nothing is expected.
void Settle() {
    for (int i = 0; i < 40; ++i) {
        ProcessEvents();
        wxMilliSleep(5);
    }
}

// A real left click that the window may not receive (it is disabled).
void ClickUnheard(wxWindow* window, wxPoint where) {
    wxUIActionSimulator mouse;
    mouse.MouseMove(window->ClientToScreen(where));
    mouse.MouseClick();
    Settle();
}

class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override { RegisterTestResources(); }
    void TearDown() override { ProcessEvents(); }

    // Runs the dialog modally with `script` running inside its loop; a script
    // that leaves the dialog open has it ended with kLeftOpen.
    static INT_PTR RunModal(TestDlg& dlg, std::function<void()> script) {
        WhenIdle([&dlg, script] {
            script();
            if (!dlg.ended) dlg.EndDialog(kLeftOpen);
        });
        return dlg.DoModal();
    }
    static constexpr int kLeftOpen = 99;
};

TEST_F(DialogTest, BuildsTheTemplateInDialogUnitsOfItsFont) {
    TestDlg dlg;
    ASSERT_TRUE(dlg.Create(kDialogId));
    auto* frame = dynamic_cast<wxTopLevelWindow*>(dlg.GetWx());
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->IsShown());  // WS_VISIBLE
    EXPECT_EQ(dlg.GetWindowText(), "Framework Test");

    // The 8-point sans serif, on the dialog and on every control.
    const wxFont font = frame->GetFont();
    EXPECT_EQ(font.GetPointSize(), 8);
    EXPECT_EQ(font.GetFamily(), wxFONTFAMILY_SWISS);
    // Dialog units: a quarter of the font's average character width, an
    // eighth of its height.
    const wxSize base = frame->ConvertDialogToPixels(wxSize(4, 8));
    EXPECT_GE(base.x, 5);
    EXPECT_LE(base.x, 9);
    EXPECT_GE(base.y, 11);
    EXPECT_LE(base.y, 17);
    const auto h = [&](int units) { return (units * base.x + 2) / 4; };
    const auto v = [&](int units) { return (units * base.y + 4) / 8; };
    EXPECT_EQ(frame->GetClientSize(), wxSize(h(160), v(120)));

    for (const ControlTemplate& c : kDialog.controls) {
        SCOPED_TRACE(c.id);
        wxWindow* control = Control(dlg, c.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->GetFont().GetPointSize(), 8);
        const wxPoint at = frame->ScreenToClient(control->GetScreenPosition());
        EXPECT_EQ(at.x, h(c.x));
        if (c.kind == ControlKind::IconStatic) {
            // An icon static takes the size of its icon.
            EXPECT_EQ(at.y, v(c.y));
            EXPECT_EQ(control->GetSize(), wxSize(32, 32));
        } else if (c.kind != ControlKind::StaticText) {
            EXPECT_EQ(at.y, v(c.y));
            EXPECT_EQ(control->GetSize(), wxSize(h(c.cx), v(c.cy)));
        }
        EXPECT_EQ(control->IsThisEnabled(), (c.style & WS_DISABLED) == 0);
    }

    // Each control comes as the wrapper of its kind; the bound member is the
    // wrapper of its list.
    EXPECT_EQ(dlg.GetDlgItem(kList), &dlg.m_list);
    EXPECT_NE(dynamic_cast<CStatic*>(dlg.GetDlgItem(kLabel)), nullptr);
    EXPECT_NE(dynamic_cast<CProgressCtrl*>(dlg.GetDlgItem(kBar)), nullptr);
    EXPECT_NE(dynamic_cast<CStatic*>(dlg.GetDlgItem(kPicture)), nullptr);
    EXPECT_NE(dynamic_cast<CButton*>(dlg.GetDlgItem(kApply)), nullptr);
    EXPECT_EQ(dlg.GetDlgItem(4242), nullptr);
    EXPECT_EQ(dlg.GetDlgItem(kApply), dlg.GetDlgItem(kApply));  // one wrapper per control
    EXPECT_EQ(frame->GetDefaultItem(), Control(dlg, kApply));

    // Centred on the screen.
    const wxRect screen = wxDisplay(frame).GetGeometry();
    const wxRect rect = frame->GetRect();
    EXPECT_NEAR(rect.x + rect.width / 2, screen.x + screen.width / 2, 2);
    EXPECT_NEAR(rect.y + rect.height / 2, screen.y + screen.height / 2, 2);

    // The initialisation pushed the bound text into the label.
    EXPECT_EQ(dlg.GetDlgItem(kLabel)->GetWindowText(), "Pushed");
    dlg.DestroyWindow();
}

TEST_F(DialogTest, StaticTextsWrapAndReadBackAsSet) {
    TestDlg dlg;
    ASSERT_TRUE(dlg.Create(kDialogId));
    auto* label = static_cast<wxStaticText*>(Control(dlg, kLabel));
    const std::string longText =
        "A text far too long for one line of the label\n\nafter an empty line";
    dlg.m_strLabel = longText;
    dlg.UpdateData(FALSE);
    // Read back as it was set, although the control shows it word-wrapped.
    EXPECT_EQ(dlg.GetDlgItem(kLabel)->GetWindowText(), longText);
    EXPECT_GT(label->GetLabel().Freq('\n'), 2);
    dlg.m_strLabel.clear();
    dlg.UpdateData(TRUE);
    EXPECT_EQ(dlg.m_strLabel, longText);
    dlg.DestroyWindow();
}

TEST_F(DialogTest, KeysCloseBoxButtonsAndMenuArriveAsCommands) {
    struct Case {
        const char* name;
        std::function<void(TestDlg&)> act;
        std::vector<UINT> commands;
        INT_PTR result;
    };
    const Case cases[] = {
        {"Escape", [](TestDlg& dlg) { PressKey(dlg, WXK_ESCAPE); }, {IDCANCEL}, IDCANCEL},
        {"close box", [](TestDlg& dlg) { dlg.GetWx()->Close(); }, {IDCANCEL}, IDCANCEL},
        // Enter away from the buttons clicks the default button.
        {"Enter", [](TestDlg& dlg) { PressKey(dlg, WXK_RETURN); }, {UINT(kApply)}, 99},
        {"OK button",
         [](TestDlg& dlg) {
             wxWindow* ok = Control(dlg, IDOK);
             ClickAt(ok, wxPoint(ok->GetSize().x / 2, ok->GetSize().y / 2));
         },
         {IDOK},
         IDOK},
        {"menu item",
         [](TestDlg& dlg) {
             wxMenuBar* bar = dlg.GetMenu()->GetWx();
             wxCommandEvent event(wxEVT_MENU, bar->FindMenuItem("File", "Plain"));
             dlg.GetWx()->GetEventHandler()->ProcessEvent(event);
         },
         {kPlain},
         99},
        {"EndDialog",
         [](TestDlg& dlg) {
             dlg.EndDialog(42);
             dlg.ended = true;
         },
         {},
         42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDlg dlg;
        bool waited = false;
        const INT_PTR result = RunModal(dlg, [&] {
            // The first enabled tab stop has the focus: keys start from the list.
            waited = WaitFor([&] { return wxWindow::FindFocus() != nullptr; });
            c.act(dlg);
            if (!c.commands.empty()) WaitFor([&] { return !dlg.commands.empty(); });
        });
        EXPECT_TRUE(waited);
        EXPECT_EQ(dlg.commands, c.commands);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(dlg.GetWx(), nullptr);
        EXPECT_EQ(dlg.m_list.GetWx(), nullptr);  // the bound wrapper let go
    }
}

TEST_F(DialogTest, FocusStartsOnTheFirstEnabledTabStop) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        ASSERT_TRUE(WaitFor([] { return wxWindow::FindFocus() != nullptr; }));
        wxWindow* focus = wxWindow::FindFocus();
        wxWindow* list = Control(dlg, kList);
        EXPECT_TRUE(focus == list || focus->GetParent() == list);
    });
}

TEST_F(DialogTest, DisabledButtonsAndKeysOfDisabledButtonsDoNothing) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        dlg.GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
        dlg.GetDlgItem(kApply)->EnableWindow(FALSE);
        wxWindow* never = Control(dlg, kNever);
        ClickUnheard(never->GetParent(), never->GetPosition() + wxPoint(4, 4));
        PressKey(dlg, WXK_ESCAPE);
        PressKey(dlg, WXK_RETURN);
        Settle();
    });
    EXPECT_TRUE(dlg.commands.empty());
}

TEST_F(DialogTest, ModelessDialogLivesUntilDestroyedAndPostNcDestroyRunsLast) {
    // Deletes itself, as the progress window does; Apply destroys it.
    struct SelfDeleting : TestDlg {
        explicit SelfDeleting(std::vector<std::string>* log) : m_log(log) {}
        ~SelfDeleting() override { m_log->push_back("deleted"); }
        void PostNcDestroy() override {
            m_log->push_back(GetWx() ? "PostNcDestroy with a window" : "PostNcDestroy");
            delete this;
        }
        BOOL OnCommand(UINT nID) override {
            if (nID != UINT(kApply)) return TestDlg::OnCommand(nID);
            std::vector<std::string>* log = m_log;
            wxWindow* frame = GetWx();
            log->push_back("destroying");
            DestroyWindow();  // the object is gone from here on
            log->push_back(frame->IsShown() ? "still shown" : "hidden");
            return TRUE;
        }
        std::vector<std::string>* m_log;
    };
    for (const bool fromOwnButton : {false, true}) {
        SCOPED_TRACE(fromOwnButton ? "from its own button" : "from outside");
        std::vector<std::string> log;
        auto* dlg = new SelfDeleting(&log);
        ASSERT_TRUE(dlg->Create(kDialogId));
        wxWindow* frame = dlg->GetWx();
        // OK and Cancel end only modal dialogs.
        dlg->OnOK();
        dlg->OnCancel();
        ProcessEvents();
        EXPECT_TRUE(frame->IsShown());
        EXPECT_TRUE(log.empty());

        if (fromOwnButton) {
            wxWindow* apply = Control(*dlg, kApply);
            ClickAt(apply, wxPoint(apply->GetSize().x / 2, apply->GetSize().y / 2));
            EXPECT_EQ(log, (std::vector<std::string>{"destroying", "PostNcDestroy", "deleted",
                                                     "hidden"}));
        } else {
            log.push_back("destroying");
            dlg->DestroyWindow();
            EXPECT_EQ(log, (std::vector<std::string>{"destroying", "PostNcDestroy", "deleted"}));
        }
        ProcessEvents();
        for (wxWindow* top : wxTopLevelWindows) EXPECT_NE(top, frame) << "window left behind";
    }
}

TEST_F(DialogTest, ListClickArrivesAfterTheListMovedItsSelection) {
    TestDlg dlg;
    CImageList images;
    ASSERT_TRUE(images.Create(16, 16, ILC_MASK | ILC_COLOR4, 1, 1));
    ASSERT_EQ(images.Add(LoadIconResource(kIconId)), 0);
    RunModal(dlg, [&] {
        CListCtrl& list = dlg.m_list;
        EXPECT_EQ(list.SetImageList(&images, LVSIL_SMALL), nullptr);
        list.InsertColumn(0, "Name", LVCFMT_RIGHT, 70);  // the first column stays left
        list.InsertColumn(1, "Size", LVCFMT_RIGHT, 60);
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(list.InsertItem(row, row ? "second" : "first", 0), row);
            EXPECT_TRUE(list.SetItemText(row, 1, "1 MB"));
        }
        EXPECT_EQ(list.GetColumnFormat(0), LVCFMT_LEFT);
        EXPECT_EQ(list.GetColumnFormat(1), LVCFMT_RIGHT);
        ProcessEvents();
        auto* wxList = static_cast<wxListCtrl*>(list.GetWx());
        const auto clickRow = [&](int row) {
            wxRect rect;
            ASSERT_TRUE(wxList->GetItemRect(row, rect));
            ClickAt(wxList, wxPoint(rect.x + 20, rect.y + rect.height / 2));
        };
        const auto clickBeside = [&] {
            const wxSize size = wxList->GetClientSize();
            ClickAt(wxList, wxPoint(size.x / 2, size.y - 6));
        };

        clickRow(1);
        clickRow(0);
        clickBeside();  // leaves no row selected
        list.EnableWindow(FALSE);
        wxRect second;
        ASSERT_TRUE(wxList->GetItemRect(1, second));
        ClickUnheard(wxList, second.GetPosition() + wxPoint(20, second.height / 2));
        ASSERT_TRUE(WaitFor([&] { return dlg.notifies.size() >= 3; }));
        ASSERT_EQ(dlg.notifies.size(), 3u);
        const int expected[] = {1, 0, -1};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(dlg.notifies[i].id, UINT(kList));
            EXPECT_EQ(dlg.notifies[i].code, NM_CLICK);
            EXPECT_EQ(dlg.notifies[i].selectedRow, expected[i]) << "click " << i;
        }
    });
    // The list never deleted the shared image list.
    EXPECT_EQ(images.GetImageCount(), 1);
}

TEST_F(DialogTest, ListRowsColumnsAndStates) {
    TestDlg dlg;
    ASSERT_TRUE(dlg.Create(kDialogId));
    CListCtrl& list = dlg.m_list;
    EXPECT_EQ(list.InsertColumn(0, "Drive", LVCFMT_LEFT, 70), 0);
    EXPECT_EQ(list.InsertColumn(1, "Size", LVCFMT_RIGHT, 80), 1);
    EXPECT_EQ(list.InsertColumn(2, "Mid", LVCFMT_CENTER, 30), 2);
    EXPECT_EQ(list.GetColumnCount(), 3);
    EXPECT_EQ(list.GetColumnHeading(1), "Size");
    EXPECT_EQ(list.GetColumnWidth(1), 80);
    EXPECT_EQ(list.GetColumnFormat(2), LVCFMT_CENTER);

    // Rows are appended past the end; the image index is kept.
    EXPECT_EQ(list.InsertItem(0, "Drive0", 2), 0);
    EXPECT_EQ(list.InsertItem(7, "Drive1"), 1);
    EXPECT_TRUE(list.SetItemText(1, 1, "3 MB"));
    EXPECT_EQ(list.GetItemCount(), 2);
    EXPECT_EQ(list.GetItemText(1, 0), "Drive1");
    EXPECT_EQ(list.GetItemText(1, 1), "3 MB");
    EXPECT_EQ(list.GetItemImage(0), 2);
    EXPECT_EQ(list.GetItemImage(1), -1);

    EXPECT_TRUE(list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED));
    EXPECT_EQ(list.GetItemState(1, LVIS_SELECTED), LVIS_SELECTED);
    EXPECT_EQ(list.GetItemState(0, LVIS_SELECTED), 0u);
    EXPECT_TRUE(list.SetItemState(-1, 0, LVIS_SELECTED));  // every row
    EXPECT_EQ(list.GetItemState(1, LVIS_SELECTED), 0u);

    // Outside the rows and columns: empty answers, no toolkit complaint.
    EXPECT_EQ(list.GetItemText(5, 0), "");
    EXPECT_EQ(list.GetItemText(0, 9), "");
    EXPECT_FALSE(list.SetItemText(5, 0, "x"));
    EXPECT_EQ(list.GetItemState(-3, LVIS_SELECTED), 0u);
    EXPECT_EQ(list.GetItemImage(5), -1);

    EXPECT_TRUE(list.DeleteAllItems());
    EXPECT_EQ(list.GetItemCount(), 0);
    dlg.DestroyWindow();
    // Without a window every operation is harmless.
    EXPECT_EQ(list.InsertItem(0, "x"), -1);
    EXPECT_EQ(list.GetItemCount(), 0);
}

// The rows and their details of the test dialog's list; `asked` records the
// rows whose details were asked for.
void FillWithDetails(CListCtrl& list, std::vector<int>& asked) {
    list.InsertColumn(0, "Name", LVCFMT_LEFT, 70);
    list.InsertColumn(1, "Size", LVCFMT_RIGHT, 60);
    for (const char* name : {"first", "second", "quiet"})
        list.InsertItem(list.GetItemCount(), name);
    list.SetRowDetails([&list, &asked](int row) {
        asked.push_back(row);
        const CString name = list.GetItemText(row, 0);
        return name == "quiet" ? CString() : "details of " + name;
    });
    ProcessEvents();
}

// A row's details show once the pointer has rested on it for the toolkit's
// hover delay, never at once, with the text asked for as the pointer came
// onto the row; beside the rows and for an empty text none show. A click or
// a key puts them away, and with the pointer resting where it clicked they
// stay away until it moves. New rows put away those shown.
TEST_F(DialogTest, RowDetailsShowWhileThePointerRestsOnARow) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        CListCtrl& list = dlg.m_list;
        std::vector<int> asked;
        FillWithDetails(list, asked);
        wxUIActionSimulator input;
        const auto pointAt = [&](int row, int x) { PointAt(list, row, x); };
        const auto shows = [&](const char* text) {
            return WaitFor([&] { return list.GetShownDetails() == text; });
        };

        pointAt(0, 20);
        ProcessEvents();
        EXPECT_EQ(list.GetShownDetails(), "") << "shown before the hover delay";
        EXPECT_TRUE(shows("details of first"));
        pointAt(0, 60);  // further along the same row: they stay, not asked again
        RestPointer();
        EXPECT_EQ(list.GetShownDetails(), "details of first");
        pointAt(0, 200);  // right of the last column: beside the rows
        EXPECT_TRUE(shows(""));
        pointAt(1, 20);
        EXPECT_TRUE(shows("details of second"));
        pointAt(2, 20);  // an empty text shows none
        RestPointer();
        EXPECT_EQ(list.GetShownDetails(), "");
        EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));

        // A click where they show: gone, and gone for as long as the pointer
        // rests there; a move on the row brings them back, asked afresh.
        pointAt(0, 20);
        ASSERT_TRUE(shows("details of first"));
        auto* wxList = static_cast<wxListCtrl*>(list.GetWx());
        ClickAt(wxList, wxList->ScreenToClient(RowPoint(list, 0, 20)));
        EXPECT_EQ(list.GetShownDetails(), "");
        RestPointer();
        EXPECT_EQ(list.GetShownDetails(), "") << "a click brought the details back";
        pointAt(0, 24);
        EXPECT_TRUE(shows("details of first"));
        // A key puts them away too, and so does the wheel.
        input.KeyDown(WXK_SHIFT);
        input.KeyUp(WXK_SHIFT);
        EXPECT_TRUE(shows(""));
        RestPointer();
        EXPECT_EQ(list.GetShownDetails(), "");
        pointAt(0, 28);
        ASSERT_TRUE(shows("details of first"));
        TurnWheel();
        EXPECT_TRUE(shows(""));
        RestPointer();
        EXPECT_EQ(list.GetShownDetails(), "");

        // New rows under a resting pointer: the old details go at once, and
        // none show until the pointer moves.
        pointAt(0, 32);
        ASSERT_TRUE(shows("details of first"));
        list.DeleteAllItems();
        EXPECT_EQ(list.GetShownDetails(), "");
        list.InsertItem(0, "renamed");
        list.InsertItem(1, "other");
        RestPointer();
        EXPECT_EQ(list.GetShownDetails(), "");
        pointAt(0, 20);
        EXPECT_TRUE(shows("details of renamed"));

        list.SetRowDetails(nullptr);
        EXPECT_EQ(list.GetShownDetails(), "");
        pointAt(1, 20);
        RestPointer();
        EXPECT_EQ(list.GetShownDetails(), "");
        EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 0, 0, 0}));
    });
}

// The shown toolkit message box, or null.
wxGenericMessageDialog* ShownBox() {
    for (wxWindow* top : wxTopLevelWindows) {
        auto* box = dynamic_cast<wxGenericMessageDialog*>(top);
        if (box && box->IsShown()) return box;
    }
    return nullptr;
}

// Details showing go at once when a message box or another window of the
// program opens, and none show while a box is up, wherever the pointer
// rests; they cover no point a click is meant for: the click reaches the row
// beneath.
TEST_F(DialogTest, RowDetailsGiveWayToBoxesWindowsAndClicks) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        CListCtrl& list = dlg.m_list;
        std::vector<int> asked;
        FillWithDetails(list, asked);
        const auto shows = [&](const char* text) {
            return WaitFor([&] { return list.GetShownDetails() == text; });
        };

        MoveTo(RowPoint(list, 0, 20));
        ASSERT_TRUE(shows("details of first"));
        bool goneAtOnce = false;
        std::string whileUp = "the box never opened";
        WhenIdle([&] {  // inside the box's loop
            wxGenericMessageDialog* box = nullptr;
            if (!WaitFor([&] { return (box = ShownBox()) != nullptr; })) return;
            goneAtOnce = pelmo_wx::CurrentRowDetails().list == nullptr;
            // The box out of the way, the pointer onto another row.
            box->Move(0, 0);
            ProcessEvents();
            const wxPoint second = RowPoint(list, 1, 20);
            EXPECT_FALSE(box->GetScreenRect().Contains(second));
            MoveTo(second);
            RestPointer();
            whileUp = pelmo_wx::CurrentRowDetails().text;
            box->EndModal(wxID_OK);
        });
        EXPECT_EQ(AfxMessageBox("Line one"), IDOK);
        EXPECT_TRUE(goneAtOnce);
        EXPECT_EQ(whileUp, "");

        // Another window of the program opening.
        MoveTo(RowPoint(list, 0, 24));
        ASSERT_TRUE(shows("details of first"));
        TestDlg other;
        ASSERT_TRUE(other.Create(kDialogId));
        EXPECT_EQ(pelmo_wx::CurrentRowDetails().list, nullptr);
        other.DestroyWindow();

        // A click on a point the details cover reaches the row there, even
        // when it comes with the pointer's arrival, before the details had
        // a chance to go.
        MoveTo(RowPoint(list, 1, 40));
        ASSERT_TRUE(shows("details of second"));
        const wxRect covered = pelmo_wx::CurrentRowDetails().screen;
        const wxPoint first = RowPoint(list, 0, 40);
        ASSERT_TRUE(covered.Contains(first)) << "the details do not cover the first row";
        auto* wxList = static_cast<wxListCtrl*>(list.GetWx());
        ClickOnArrival(wxList, wxList->ScreenToClient(first));
        EXPECT_EQ(list.GetItemState(0, LVIS_SELECTED), UINT(LVIS_SELECTED));
        ASSERT_FALSE(dlg.notifies.empty());
        EXPECT_EQ(dlg.notifies.back().selectedRow, 0);
    });
}

TEST_F(DialogTest, ProgressBarMapsItsRangeAndClampsPositions) {
    TestDlg dlg;
    ASSERT_TRUE(dlg.Create(kDialogId));
    auto* bar = static_cast<CProgressCtrl*>(dlg.GetDlgItem(kBar));
    auto* gauge = static_cast<pelmo_wx::ProgressBar*>(bar->GetWx());
    EXPECT_EQ(gauge->GetRange(), 100);
    EXPECT_EQ(bar->GetPos(), 0);
    bar->SetRange(10, 60);
    EXPECT_EQ(gauge->GetRange(), 50);
    EXPECT_EQ(bar->SetPos(35), 10);  // the previous position
    EXPECT_EQ(gauge->GetValue(), 25);
    EXPECT_EQ(bar->SetPos(35), 35);
    EXPECT_EQ(bar->SetPos(500), 35);
    EXPECT_EQ(bar->GetPos(), 60);
    EXPECT_EQ(bar->SetPos(-5), 60);
    EXPECT_EQ(bar->GetPos(), 10);
    int lower = 0, upper = 0;
    bar->GetRange(lower, upper);
    EXPECT_EQ(lower, 10);
    EXPECT_EQ(upper, 60);
    dlg.DestroyWindow();
}

// A bar moved many times in a burst is repainted a few times, not once per
// move, and the last value of the burst is always painted.
TEST_F(DialogTest, ProgressBarRepaintsABurstOfMovesAFewTimesEndingWithTheLast) {
    TestDlg dlg;
    ASSERT_TRUE(dlg.Create(kDialogId));
    auto* bar = static_cast<CProgressCtrl*>(dlg.GetDlgItem(kBar));
    auto* gauge = static_cast<pelmo_wx::ProgressBar*>(bar->GetWx());
    std::vector<int> painted;
    gauge->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
        painted.push_back(gauge->GetValue());
        event.Skip();
    });
    ASSERT_TRUE(WaitFor([&] { return !painted.empty(); }));
    const auto interval = pelmo_wx::ProgressBar::kRepaintInterval;

    for (int burst = 0; burst < 2; ++burst) {
        painted.clear();
        const int last = burst == 0 ? 57 : 12;
        const auto start = std::chrono::steady_clock::now();
        // One move every 10 ms: unthrottled, the toolkit would paint most of them.
        for (int step = 1; step <= 40; ++step) {
            bar->SetPos(burst == 0 ? step * last / 40 : 100 - step * (100 - last) / 40);
            ProcessEvents();
            wxMilliSleep(10);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(WaitFor([&] { return !painted.empty() && painted.back() == last; }))
            << "burst " << burst << " ended at " << last << ", painted last "
            << (painted.empty() ? -1 : painted.back());
        Settle();
        EXPECT_EQ(painted.back(), last);
        // At most one repaint per interval that the burst lasted, plus the last.
        const auto allowed = took / interval + 2;
        EXPECT_LE(static_cast<long>(painted.size()), static_cast<long>(allowed))
            << "burst " << burst;
    }
    dlg.DestroyWindow();
}

TEST_F(DialogTest, MenuItemsGrayAndEnableByCommandId) {
    TestDlg dlg;
    ASSERT_TRUE(dlg.Create(kDialogId));
    CMenu* menu = dlg.GetMenu();
    ASSERT_NE(menu, nullptr);
    wxMenuBar* bar = menu->GetWx();
    EXPECT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(menu->GetMenuState(kGrayed, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(menu->GetMenuState(kPlain, MF_BYCOMMAND), MF_ENABLED);
    EXPECT_EQ(menu->GetMenuState(kSmallId, MF_BYCOMMAND), MF_ENABLED);
    EXPECT_EQ(menu->EnableMenuItem(kGrayed, MF_BYCOMMAND | MF_ENABLED), MF_GRAYED);
    EXPECT_TRUE(bar->FindItem(bar->FindMenuItem("File", "Grayed"))->IsEnabled());
    EXPECT_EQ(menu->EnableMenuItem(kPlain, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
    EXPECT_FALSE(bar->FindItem(bar->FindMenuItem("File", "Plain"))->IsEnabled());
    EXPECT_EQ(menu->GetMenuState(kPlain, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(menu->EnableMenuItem(12345, MF_GRAYED), 0xFFFFFFFFu);
    EXPECT_EQ(menu->GetMenuState(12345, MF_BYCOMMAND), 0xFFFFFFFFu);

    // The small id item's command arrives under its own id.
    wxCommandEvent event(wxEVT_MENU, bar->FindMenuItem("Help", "Small"));
    dlg.GetWx()->GetEventHandler()->ProcessEvent(event);
    EXPECT_EQ(dlg.commands, std::vector<UINT>{kSmallId});
    dlg.DestroyWindow();
}

// The colour at a point of a bitmap.
wxColour PixelAt(const wxBitmap& bitmap, int x, int y) {
    const wxImage image = bitmap.ConvertToImage();
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

TEST_F(DialogTest, IconsRenderTheirPictureAtTheSizeAsked) {
    const HICON icon = LoadIconResource(kIconId);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(LoadIconResource(4711), nullptr);
    for (const int size : {16, 32}) {
        SCOPED_TRACE(size);
        const wxBitmap bitmap = pelmo_wx::RenderIcon(icon, size, size);
        ASSERT_TRUE(bitmap.IsOk());
        EXPECT_EQ(bitmap.GetSize(), wxSize(size, size));
        EXPECT_EQ(PixelAt(bitmap, size / 4, size / 2), *wxRED);
        EXPECT_EQ(PixelAt(bitmap, size * 3 / 4, size / 2), *wxBLUE);
    }
    // The system's icons have no picture of their own; the toolkit draws them.
    for (const UINT id : {IDI_ERROR, IDI_QUESTION, IDI_WARNING, IDI_INFORMATION}) {
        const HICON system = LoadIconResource(id);
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(system->svg, nullptr);
        EXPECT_EQ(pelmo_wx::RenderIcon(system, 32, 32).GetSize(), wxSize(32, 32)) << id;
    }

    // Image lists take icons at their own size, in order.
    CImageList images;
    ASSERT_TRUE(images.Create(16, 16, ILC_MASK | ILC_COLOR4, 1, 1));
    EXPECT_EQ(images.Add(icon), 0);
    EXPECT_EQ(images.Add(LoadIconResource(IDI_WARNING)), 1);
    EXPECT_EQ(images.Add(nullptr), -1);
    EXPECT_EQ(images.GetImageCount(), 2);
    EXPECT_EQ(PixelAt(images.GetWx()->GetBitmap(0), 4, 8), *wxRED);

    // Window icons and icon statics.
    TestDlg dlg;
    ASSERT_TRUE(dlg.Create(kDialogId));
    auto* frame = static_cast<wxTopLevelWindow*>(dlg.GetWx());
    auto* picture = static_cast<wxStaticBitmap*>(Control(dlg, kPicture));
    EXPECT_EQ(PixelAt(picture->GetBitmap(), 24, 16), *wxBLUE);  // from the template's "#9003"
    dlg.SetIcon(icon, TRUE);
    dlg.SetIcon(icon, FALSE);
    EXPECT_EQ(frame->GetIcons().GetIconCount(), 2u);
    dlg.SetIcon(nullptr, FALSE);  // no small icon any more
    EXPECT_EQ(frame->GetIcons().GetIconCount(), 1u);
    static_cast<CStatic*>(dlg.GetDlgItem(kPicture))->SetIcon(LoadIconResource(IDI_WARNING));
    EXPECT_NE(PixelAt(picture->GetBitmap(), 24, 16), *wxBLUE);
    dlg.DestroyWindow();
}

// The message box the toolkit was asked for.
struct ShownMessage {
    wxString title, message;
    long style = 0;
    wxWindow* parent = nullptr;
};

class ExpectBox : public wxExpectModalBase<wxGenericMessageDialog, ExpectBox> {
  public:
    ExpectBox(int answer, ShownMessage* shown) : m_answer(answer), m_shown(shown) {}

  protected:
    int OnInvoked(wxGenericMessageDialog* box) const override {
        m_shown->title = box->GetTitle();
        m_shown->message = box->GetMessage();
        m_shown->style = box->GetMessageDialogStyle();
        m_shown->parent = box->GetParent();
        // While the box is up the idle calls stand still.
        EXPECT_TRUE(IsModalLoopRunning());
        return m_answer;
    }

  private:
    int m_answer;
    ShownMessage* m_shown;
};

TEST_F(DialogTest, MessageBoxIconsButtonsAndAnswers) {
    struct Case {
        UINT flags;
        long icon;
        bool yesNo;
        int button;  // what the user does
        int answer;
    };
    const Case cases[] = {
        {MB_ICONERROR, wxICON_ERROR, false, wxID_OK, IDOK},
        {MB_ICONERROR | MB_YESNO, wxICON_ERROR, true, wxID_YES, IDYES},
        {MB_ICONWARNING | MB_YESNO, wxICON_WARNING, true, wxID_NO, IDNO},
        {MB_ICONQUESTION | MB_YESNO, wxICON_QUESTION, true, wxID_CANCEL, IDNO},  // Escape
        {MB_ICONINFORMATION, wxICON_INFORMATION, false, wxID_CANCEL, IDOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ShownMessage shown;
        int answer = 0;
        wxTEST_DIALOG(answer = AfxMessageBox("Line one\n\nLine two", c.flags),
                      ExpectBox(c.button, &shown));
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(shown.title, "Pelmo");
        EXPECT_EQ(shown.message, "Line one\n\nLine two");
        EXPECT_EQ(shown.style & (wxICON_MASK), c.icon);
        EXPECT_EQ((shown.style & wxYES_NO) == wxYES_NO, c.yesNo);
        EXPECT_FALSE(IsModalLoopRunning());
    }
}

TEST_F(DialogTest, MessageBoxIsOwnedByTheDialogWhoseCommandAsked) {
    TestDlg dlg;
    ShownMessage shown;
    dlg.onCommand = [&](UINT id) {
        if (id != UINT(kApply)) return;
        wxTEST_DIALOG(AfxMessageBox("Sure?", MB_ICONQUESTION | MB_YESNO),
                      ExpectBox(wxID_NO, &shown));
    };
    RunModal(dlg, [&] {
        wxWindow* apply = Control(dlg, kApply);
        ClickAt(apply, wxPoint(apply->GetSize().x / 2, apply->GetSize().y / 2));
        EXPECT_EQ(shown.parent, dlg.GetWx());
    });
}

TEST_F(DialogTest, ResponderStandsInForTheMessageBox) {
    ScriptedResponder responder;
    responder.Answer(IDYES);
    const size_t windows = wxTopLevelWindows.GetCount();
    EXPECT_EQ(AfxMessageBox("Go?", MB_ICONQUESTION | MB_YESNO), IDYES);
    EXPECT_EQ(AfxMessageBox("Stop?", MB_ICONWARNING | MB_YESNO), IDNO);  // script ran out
    EXPECT_EQ(AfxMessageBox("Done."), IDOK);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), windows);
    ASSERT_EQ(responder.Shown().size(), 3u);
    EXPECT_EQ(responder.Shown()[1].text, "Stop?");
    EXPECT_EQ(responder.Shown()[1].flags, MB_ICONWARNING | MB_YESNO);
    EXPECT_EQ(responder.Shown()[2].flags, MB_OK);
}

// Which reasons go beneath which box: those of the box's own command or
// step since the box before it; never those of a command that ended without
// a box, of the command around a nested one, or notes.
TEST_F(DialogTest, EachBoxShowsTheReasonsOfItsOwnCommand) {
    pelmo_test::Reasons lines;  // keeps them off standard error
    std::vector<std::vector<std::string>> beneath;
    SetMessageBoxResponder([&](const std::string&, UINT) {
        beneath.push_back(MessageBoxReasons());
        return IDOK;
    });
    {
        const platform::ReasonScope command;
        platform::ReportReason("first");
        platform::ReportNote("a note");
        platform::ReportReason("second");
        AfxMessageBox("One.");
        AfxMessageBox("Two.");  // nothing new since One
    }
    {
        const platform::ReasonScope command;  // ends without a box
        platform::ReportReason("unshown");
    }
    {
        const platform::ReasonScope outer;
        platform::ReportReason("outer");
        {
            const platform::ReasonScope inner;  // a command of a modal loop
            platform::ReportReason("inner");
            AfxMessageBox("Inner.");
        }
        {
            const platform::ReasonScope inner;
            platform::ReportReason("inner, unshown");
        }
        AfxMessageBox("Outer.");
    }
    // Reported outside every command, as by a write that ends while the
    // loop waits: a click meanwhile leaves it, the next step's box shows it.
    platform::ReportReason("while waiting");
    {
        const platform::ReasonScope click;
        AfxMessageBox("Click.");
    }
    {
        const platform::ReasonScope step(platform::ReasonScope::Step);
        platform::ReportReason("in the step");
        AfxMessageBox("Step.");
    }
    {
        const platform::ReasonScope step(platform::ReasonScope::Step);
        AfxMessageBox("Later.");
    }
    SetMessageBoxResponder(nullptr);
    EXPECT_TRUE(MessageBoxReasons().empty());
    const std::vector<std::vector<std::string>> expected = {
        {"first", "second"}, {}, {"inner"}, {"outer"}, {}, {"while waiting", "in the step"}, {}};
    EXPECT_EQ(beneath, expected);
    // Every line still reached the sink, notes too.
    EXPECT_EQ(lines.Lines().size(), 9u);
}

TEST(FormatTextTest, FormatsLikePrintf) {
    EXPECT_EQ(FormatText("%u of %u: %s [%u]", 1u, 2u, "Drive0", 3u), "1 of 2: Drive0 [3]");
    EXPECT_EQ(FormatText("%s", ""), "");
    const std::string longText(5000, 'x');
    EXPECT_EQ(FormatText("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace
