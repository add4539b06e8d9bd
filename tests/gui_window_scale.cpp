// The windows at the screen's scale and font: nothing cut, nothing outside.
// These tests run in the ordinary window run (scale 1) and again under
// GDK_DPI_SCALE=1.5, GDK_SCALE=2 and an 11-point desktop font (see
// tests/CMakeLists.txt); each run looks at the windows as they come out
// there. Texts are measured with the fonts their controls draw with, against
// the room the control leaves them.
#include <gtest/gtest.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/gui/toolkit.h"
#include "platform/kernel/drive_table.h"
#include "tests/support/app_fixtures.h"
#include "tests/support/disk_images.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"
#include "tests/support/window_driver.h"
#include "ui/about_dlg.h"
#include "ui/cancel_choice_dlg.h"
#include "ui/disk_dump_dlg.h"
#include "ui/dump_progress_dlg.h"
#include "ui/resource_ids.h"

using namespace pelmo_test;

namespace {

// How the toolkit's list draws a cell: its text gets the column's width less
// 8 pixels, less the image and 5 pixels more in a row's first column; a
// heading is cut when its text and 12 pixels do not fit.
constexpr int kCellRoom = 8;
constexpr int kImageRoom = 5;
constexpr int kHeadingRoom = 12;

std::string Describe(const wxWindow* window) {
    return std::string(wxString(window->GetClassInfo()->GetClassName()).utf8_str()) + " " +
           std::to_string(window->GetId());
}

// Every text of the list that its column cannot show whole.
std::vector<std::string> CutListTexts(wxListCtrl* list) {
    std::vector<std::string> cut;
    wxWindow* rows = pelmo_wx::ListRows(list);
    wxWindow* heading = nullptr;
    for (wxWindow* child : list->GetChildren())
        if (child != rows) heading = child;
    if (!rows || !heading) return {"no rows or no headings"};
    int imageWidth = 0;
    int imageHeight = 0;
    if (const wxImageList* images = list->GetImageList(wxIMAGE_LIST_SMALL))
        images->GetSize(0, imageWidth, imageHeight);
    for (int col = 0; col < list->GetColumnCount(); ++col) {
        const int width = list->GetColumnWidth(col);
        wxListItem column;
        column.SetMask(wxLIST_MASK_TEXT);
        list->GetColumn(col, column);
        if (heading->GetTextExtent(column.GetText()).x + kHeadingRoom > width)
            cut.push_back("heading " + std::string(column.GetText().utf8_str()));
        for (long row = 0; row < list->GetItemCount(); ++row) {
            const wxString text = list->GetItemText(row, col);
            int room = width - kCellRoom;
            wxListItem item;
            item.SetId(row);
            item.SetMask(wxLIST_MASK_IMAGE);
            if (col == 0 && list->GetItem(item) && item.GetImage() >= 0)
                room -= imageWidth + kImageRoom;
            if (rows->GetTextExtent(text).x > room)
                cut.push_back(std::string(text.utf8_str()) + " in column " + std::to_string(col));
        }
    }
    return cut;
}

// The share of pixels, 0 to 1, in which two pictures differ clearly (by more
// than an eighth of a colour channel's range); 1 for pictures of different
// sizes. A picture blown up from a smaller one differs from the one drawn at
// full size all along its edges.
double Difference(const wxBitmap& a, const wxBitmap& b) {
    if (!a.IsOk() || !b.IsOk() || a.GetSize() != b.GetSize()) return 1;
    const wxImage one = a.ConvertToImage();
    const wxImage two = b.ConvertToImage();
    int differing = 0;
    for (int y = 0; y < one.GetHeight(); ++y) {
        for (int x = 0; x < one.GetWidth(); ++x) {
            const auto channel = [&](const wxImage& image, unsigned char value) {
                return value * (image.HasAlpha() ? image.GetAlpha(x, y) / 255.0 : 1.0);
            };
            const double red = channel(one, one.GetRed(x, y)) - channel(two, two.GetRed(x, y));
            const double green =
                channel(one, one.GetGreen(x, y)) - channel(two, two.GetGreen(x, y));
            const double blue = channel(one, one.GetBlue(x, y)) - channel(two, two.GetBlue(x, y));
            if (std::max({std::abs(red), std::abs(green), std::abs(blue)}) > 32) ++differing;
        }
    }
    return static_cast<double>(differing) / (one.GetWidth() * one.GetHeight());
}
constexpr double kSameIcon = 0.01;

// The icon as it should look with `pixels` of the screen, drawn without the
// program's renderer: an SVG by librsvg (rsvg-convert), a system icon by
// the toolkit's art provider asked for that many pixels.
wxBitmap Reference(HICON icon, wxSize pixels) {
    if (!icon) return wxBitmap();
    if (!icon->svg) {
        const wxArtID art = icon->id == IDI_WARNING       ? wxART_WARNING
                            : icon->id == IDI_ERROR       ? wxART_ERROR
                            : icon->id == IDI_QUESTION    ? wxART_QUESTION
                            : icon->id == IDI_INFORMATION ? wxART_INFORMATION
                                                          : wxArtID();
        return wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX, pixels);
    }
    TempDir dir;
    const std::string svg = dir.File("icon.svg");
    const std::string png = dir.File("icon.png");
    std::ofstream(svg) << icon->svg;
    if (RunProgram({"rsvg-convert", "-w", std::to_string(pixels.x), "-h", std::to_string(pixels.y),
                    "-o", png, svg}) != 0)
        return wxBitmap();
    wxImage image;
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    return image.LoadFile(png, wxBITMAP_TYPE_PNG) ? wxBitmap(image) : wxBitmap();
}

// Every control of the dialog that sticks out of its client area or cuts
// its text: a list's cells and headings, a button's label, a single-line
// label's text, a word-wrapped label's lines. A dialog given `icon` shows
// it, drawn with a pixel of its own for each pixel of the screen.
std::vector<std::string> Faults(CDialog& dlg, HICON icon = nullptr) {
    std::vector<std::string> faults;
    auto* window = dynamic_cast<pelmo_wx::DialogWindow*>(dlg.GetWx());
    if (!window) return {"no window"};
    window->Show();  // a window takes the screen's scale once it is shown
    ProcessEvents();
    const double scale = window->GetContentScaleFactor();
    int pictures = 0;
    for (const pelmo_wx::ControlInfo& control : window->Controls()) {
        wxWindow* w = control.window;
        const std::string name = Describe(w);
        const wxRect client(w->GetParent()->GetClientSize());
        if (!client.Contains(w->GetRect())) faults.push_back(name + " outside the window");
        if (auto* list = dynamic_cast<wxListCtrl*>(w)) {
            for (const std::string& text : CutListTexts(list)) faults.push_back(name + ": " + text);
            if (const wxImageList* images = list->GetImageList(wxIMAGE_LIST_SMALL)) {
                const wxBitmap image = images->GetBitmap(0);
                if (image.GetScaleFactor() != scale)
                    faults.push_back(name + ": images drawn for another scale");
            }
        } else if (auto* button = dynamic_cast<wxButton*>(w)) {
            if (button->GetTextExtent(button->GetLabel()).x >= button->GetClientSize().x)
                faults.push_back(name + ": label cut");
        } else if (auto* label = dynamic_cast<pelmo_wx::StaticLabel*>(w)) {
            const wxString text = wxString::FromUTF8(label->GetText().c_str());
            if (control.style & SS_CENTERIMAGE) {
                if (label->GetTextExtent(text).x > label->GetSize().x)
                    faults.push_back(name + ": \"" + label->GetText() + "\" cut");
            } else if (label->GetBestSize().y > label->GetSize().y) {
                faults.push_back(name + ": wrapped text taller than its room");
            }
        } else if (auto* picture = dynamic_cast<wxStaticBitmap*>(w)) {
            ++pictures;
            const wxBitmap bitmap = picture->GetBitmap();
            const wxSize pixels = picture->GetSize() * scale;
            const wxBitmap reference = Reference(icon, pixels);
            if (!bitmap.IsOk()) {
                faults.push_back(name + ": no icon shown");
            } else if (!reference.IsOk()) {
                faults.push_back(name +
                                 ": no reference drawn for its icon (rsvg-convert, or "
                                 "the art provider)");
            } else if (bitmap.GetSize() != pixels) {
                faults.push_back(name + ": icon of " + std::to_string(bitmap.GetWidth()) +
                                 " pixels for " + std::to_string(pixels.x));
            } else if (Difference(bitmap, reference) > kSameIcon) {
                faults.push_back(name + ": icon blown up, " +
                                 std::to_string(Difference(bitmap, reference)));
            }
        }
    }
    if (icon && pictures == 0) faults.push_back("no icon in the window");
    return faults;
}

using WindowScaleTest = MainWindowFixture;

// Twelve drives, so that names run to two digits, and a queue of nine dumps:
// every list full and its widest texts in it.
TEST_F(WindowScaleTest, MainWindowShowsEveryTextWholeInsideTheWindow) {
    std::vector<std::string> drives;
    for (int d = 0; d < 12; ++d) {
        const std::string path = dir.File("d" + std::to_string(d) + ".img");
        ASSERT_TRUE(MakeImage(path, 130 * MiB));
        ASSERT_TRUE(RunSfdisk(path, "label: dos\nsize=128MiB, type=83\n"));
        drives.push_back(path);
    }
    platform::SetDriveTable(drives);
    CDiskDumpDlg dlg(&app);
    std::vector<std::string> faults;
    WhenIdle([&] {
        const auto pick = [&](CListCtrl& list, int row, int id) {
            list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
            dlg.HandleNotify(id, NM_CLICK);
        };
        for (int i = 0; i < 9; ++i) {
            pick(dlg.GetSourceList(), 11 - i, IDC_SOURCE_LIST);
            pick(dlg.GetDestList(), 10 - i, IDC_DEST_LIST);
        }
        pick(dlg.GetSourceList(), 10, IDC_SOURCE_LIST);  // destinations listed
        EXPECT_EQ(app.GetQueueCount(), 9);
        EXPECT_EQ(dlg.GetQueueList().GetItemText(0, 0), "1 of 9: Drive11 [1] --> Drive10 [1]");
        EXPECT_EQ(dlg.GetDestList().GetItemCount(), 11);
        faults = Faults(dlg);
        // The template's 8 points are for the default desktop font of 10.
        const double desktop =
            wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).GetFractionalPointSize();
        EXPECT_NEAR(dlg.GetWx()->GetFont().GetFractionalPointSize(), 8 * desktop / 10, 0.25);
        dlg.EndDialog(IDCANCEL);
    });
    dlg.DoModal();
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_TRUE(responder.Shown().empty());
}

// A source picked with the pointer left on its row leaves the destination
// list in view; so do the details of every source row in view when the
// pointer rests on it. The first drive's file system has a label and a UUID:
// its details are the tallest there are.
TEST_F(WindowScaleTest, SourceDetailsLeaveTheDestinationListInView) {
    std::vector<std::string> drives;
    for (int d = 0; d < 6; ++d) {
        const std::string path = dir.File("d" + std::to_string(d) + ".img");
        ASSERT_TRUE(MakeImage(path, 16 * MiB));
        ASSERT_TRUE(RunSfdisk(path, "label: dos\nstart=2048, type=83\n"));
        drives.push_back(path);
    }
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", "-L", "alpha", "-E", "offset=1048576", drives[0],
                          "15360k"},
                         "", nullptr, true),
              0);
    platform::SetDriveTable(drives);
    Run([&](CDiskDumpDlg& dlg) {
        CListCtrl& source = dlg.GetSourceList();
        auto* sourceList = static_cast<wxListCtrl*>(source.GetWx());
        const wxRect dest = dlg.GetDestList().GetWx()->GetScreenRect();
        ClickRow(source, 0);
        ASSERT_EQ(dlg.GetDestList().GetItemCount(), 5);
        RestPointer();
        EXPECT_EQ(pelmo_wx::CurrentRowDetails().text, "") << "details opened after the pick";

        const int top = static_cast<int>(sourceList->GetTopItem());
        const int end = std::min(source.GetItemCount(), top + sourceList->GetCountPerPage());
        ASSERT_GE(end - top, 2);
        for (int row = top; row < end; ++row) {
            SCOPED_TRACE("source row " + std::to_string(row));
            PointAt(source, row, 30);
            ASSERT_TRUE(WaitFor([&] { return !source.GetShownDetails().empty(); }));
            const wxRect shown = pelmo_wx::CurrentRowDetails().screen;
            EXPECT_FALSE(shown.Intersects(dest))
                << "details at " << shown.x << "," << shown.y << " " << shown.width << "x"
                << shown.height << " over the destination list at " << dest.x << "," << dest.y;
        }
    });
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(WindowScaleTest, ProgressWindowShowsTheLongestLabelsWhole) {
    auto* progress = new CDumpProgressDlg(18, "NoSuchCancel", "NoSuchCancelAll", nullptr);
    ASSERT_TRUE(progress->Create());
    for (int job = 0; job < 18; ++job)
        progress->SetDetails("Drive18", 4, "Drive19", 4, "Linux Ext2", "1023.9 GB");
    progress->SetFinePos(50);
    EXPECT_EQ(progress->GetDlgItem(IDC_OVERALL_LABEL)->GetWindowText(),
              "Overall Progress (18 of 18):");
    EXPECT_EQ(Faults(*progress), std::vector<std::string>{});
    progress->DestroyWindow();
}

TEST_F(WindowScaleTest, AboutBoxAndCancelChoiceFitTheirTextsAndIcons) {
    CAboutDlg about;
    ASSERT_TRUE(about.Create(IDD_ABOUTBOX));
    EXPECT_EQ(Faults(about, LoadIconResource(IDR_MAINFRAME)), std::vector<std::string>{});
    about.DestroyWindow();

    CCancelChoiceDlg choice;
    ASSERT_TRUE(choice.Create(IDD_CANCEL_CHOICE));
    EXPECT_EQ(Faults(choice, LoadIconResource(IDI_WARNING)), std::vector<std::string>{});
    choice.DestroyWindow();
}

}  // namespace
