// The main window over disk-image files: its lists, the clicks that select a
// source and queue dumps, and the commands with their questions. The window
// runs modally as the application runs it; each test drives it from inside
// its loop, with real mouse clicks and keys where the path matters.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/gui/toolkit.h"
#include "platform/kernel/drive_table.h"
#include "tests/support/app_fixtures.h"
#include "tests/support/disk_images.h"
#include "tests/support/expected_texts.h"
#include "tests/support/hand_tables.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"
#include "tests/support/window_driver.h"
#include "ui/disk_dump_dlg.h"
#include "ui/resource_ids.h"

using namespace pelmo_test;
using namespace expected_text;

namespace {

constexpr UINT kConfirm = MB_ICONQUESTION | MB_YESNO;

wxListCtrl* WxList(CListCtrl& list) {
    return static_cast<wxListCtrl*>(list.GetWx());
}

// A click inside the list that no row covers: right of the last column.
void ClickBesideRows(CListCtrl& list) {
    int right = 0;
    for (int col = 0; col < list.GetColumnCount(); ++col) right += list.GetColumnWidth(col);
    const wxSize size = list.GetWx()->GetClientSize();
    ASSERT_LT(right + 20, size.x);
    ClickAt(list.GetWx(), wxPoint(right + 10, size.y / 2));
}

// Chooses an item of the window's menu bar by its texts, as the menu does.
void ChooseMenuItem(CDialog& dlg, const char* menu, const char* item) {
    const int id = dlg.GetMenu()->GetWx()->FindMenuItem(menu, item);
    ASSERT_NE(id, wxNOT_FOUND) << menu << " > " << item;
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(dlg.GetWx());
    dlg.GetWx()->GetEventHandler()->ProcessEvent(event);
}

// Each heading as "text:width" and its alignment; a width below the one
// given shows as "text:<width". A column is the width given unless its
// heading or a row needs more room, so at scale 1 "text:70" stands for a
// column 70 pixels wide or wider.
std::vector<std::string> Headings(CListCtrl& list, const std::vector<int>& widths) {
    std::vector<std::string> headings;
    for (int col = 0; col < list.GetColumnCount(); ++col) {
        const int given = col < static_cast<int>(widths.size()) ? widths[col] : 0;
        const int width = list.GetColumnWidth(col);
        headings.push_back(list.GetColumnHeading(col) + ":" + (width < given ? "<" : "") +
                           std::to_string(std::min(width, given)) +
                           (list.GetColumnFormat(col) == LVCFMT_RIGHT ? "R" : "L"));
    }
    return headings;
}

struct Partition {
    unsigned sizeMiB;
    const char* type;
};

class MainWindowTest : public MainWindowFixture {
  protected:
    std::string MakeDisk(const std::string& name, const std::vector<Partition>& parts) {
        const std::string path = dir.File(name);
        std::string script = "label: dos\n";
        uint64_t bytes = 2 * MiB;
        for (const Partition& p : parts) {
            script += "size=" + std::to_string(p.sizeMiB) + "MiB, type=" + p.type + "\n";
            bytes += p.sizeMiB * MiB;
        }
        EXPECT_TRUE(MakeImage(path, bytes));
        EXPECT_TRUE(RunSfdisk(path, script));
        return path;
    }

    // Drive0: 1 Linux 4 MiB, 2 NTFS 3 MiB, 3 Linux 2 MiB.
    // Drive1: 1 FAT32 2 MiB, 2 Linux 3 MiB, 3 Linux 1 MiB.
    void MakeTwoDisks() {
        platform::SetDriveTable({MakeDisk("a.img", {{4, "83"}, {3, "7"}, {2, "83"}}),
                                 MakeDisk("b.img", {{2, "6"}, {3, "83"}, {1, "83"}})});
    }

    // Selects the row and sends the list's click, as a click on the row does.
    static void Pick(CDiskDumpDlg& dlg, CListCtrl& list, int row, int id) {
        list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
        dlg.HandleNotify(id, NM_CLICK);
    }

    // Queues a dump from source row `src` to destination row `dst`.
    static void QueueRows(CDiskDumpDlg& dlg, int src, int dst) {
        Pick(dlg, dlg.GetSourceList(), src, IDC_SOURCE_LIST);
        Pick(dlg, dlg.GetDestList(), dst, IDC_DEST_LIST);
    }

    // Queues a dump whose source is longer than its destination: it asks
    // `question` first, is answered No, and is queued; the question is
    // checked and forgotten.
    void QueueCut(CDiskDumpDlg& dlg, int src, int dst, const std::string& question) {
        responder.Clear();
        QueueRows(dlg, src, dst);
        EXPECT_EQ(responder.Texts(), std::vector<std::string>{question});
        responder.Clear();
    }

    static bool Enabled(CDiskDumpDlg& dlg, int id) {
        CWnd* control = dlg.GetDlgItem(id);
        return control && control->IsWindowEnabled();
    }

    static UINT MenuState(CDiskDumpDlg& dlg, UINT id) {
        return dlg.GetMenu()->GetMenuState(id, MF_BYCOMMAND);
    }

    // Execute and Undo, as buttons and as menu items, follow the queue.
    void ExpectCommandsUsable(CDiskDumpDlg& dlg, bool usable) {
        EXPECT_EQ(Enabled(dlg, IDOK), usable);
        EXPECT_EQ(Enabled(dlg, IDC_UNDO), usable);
        const UINT state = usable ? MF_ENABLED : MF_GRAYED;
        EXPECT_EQ(MenuState(dlg, ID_DUMP_EXECUTE) & MF_GRAYED, state);
        EXPECT_EQ(MenuState(dlg, ID_DUMP_UNDO) & MF_GRAYED, state);
    }
};

TEST_F(MainWindowTest, OpensWithTheSourcesListedAndNothingQueued) {
    MakeTwoDisks();
    Run([&](CDiskDumpDlg& dlg) {
        ExpectCommandsUsable(dlg, false);
        EXPECT_TRUE(Enabled(dlg, IDCANCEL));
        EXPECT_TRUE(Enabled(dlg, IDC_RESTART));
        EXPECT_EQ(MenuState(dlg, ID_FILE_RESTART) & MF_GRAYED, MF_ENABLED);
        EXPECT_EQ(MenuState(dlg, ID_FILE_EXIT) & MF_GRAYED, MF_ENABLED);
        EXPECT_EQ(MenuState(dlg, ID_HELP_ABOUT) & MF_GRAYED, MF_ENABLED);

        const std::vector<int> partitionWidths = {70, 50, 80, 80};
        EXPECT_EQ(
            Headings(dlg.GetSourceList(), partitionWidths),
            (std::vector<std::string>{"Source:70L", "Partition:50L", "Type:80L", "Size:80R"}));
        EXPECT_EQ(
            Headings(dlg.GetDestList(), partitionWidths),
            (std::vector<std::string>{"Destination:70L", "Partition:50L", "Type:80L", "Size:80R"}));
        EXPECT_EQ(Headings(dlg.GetQueueList(), {190, 80, 80}),
                  (std::vector<std::string>{"Dump Details:190L", "Type:80L", "Size:80R"}));

        EXPECT_EQ(
            Rows(dlg.GetSourceList()),
            (std::vector<std::string>{"Drive0|1|Linux Ext2|4 MB", "Drive0|2|NTFS|3 MB",
                                      "Drive0|3|Linux Ext2|2 MB", "Drive1|1|FAT32|2 MB",
                                      "Drive1|2|Linux Ext2|3 MB", "Drive1|3|Linux Ext2|1 MB"}));
        // Image files report no media type: every row shows the question mark.
        for (int row = 0; row < dlg.GetSourceList().GetItemCount(); ++row)
            EXPECT_EQ(dlg.GetSourceList().GetItemImage(row), 2) << "row " << row;
        EXPECT_TRUE(dlg.GetSourceList().IsWindowEnabled());
        EXPECT_EQ(dlg.GetDestList().GetItemCount(), 0);
        EXPECT_FALSE(dlg.GetDestList().IsWindowEnabled());
        EXPECT_EQ(dlg.GetQueueList().GetItemCount(), 0);
        EXPECT_FALSE(dlg.GetQueueList().IsWindowEnabled());
    });
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(MainWindowTest, SourceClickOffersOtherPartitionsOfTheSameType) {
    MakeTwoDisks();
    struct Case {
        int sourceRow;
        std::vector<std::string> offered;  // empty: the no-candidate message
    };
    const Case cases[] = {
        // The same number on the other disk is offered; the source itself is not.
        {2, {"Drive0|1|Linux Ext2|4 MB", "Drive1|2|Linux Ext2|3 MB", "Drive1|3|Linux Ext2|1 MB"}},
        {0, {"Drive0|3|Linux Ext2|2 MB", "Drive1|2|Linux Ext2|3 MB", "Drive1|3|Linux Ext2|1 MB"}},
        {1, {}},  // the only NTFS partition
        {3, {}},  // the only FAT32 partition
    };
    Run([&](CDiskDumpDlg& dlg) {
        for (const Case& c : cases) {
            SCOPED_TRACE("source row " + std::to_string(c.sourceRow));
            responder.Clear();
            ClickRow(dlg.GetSourceList(), c.sourceRow);
            EXPECT_EQ(Rows(dlg.GetDestList()), c.offered);
            EXPECT_EQ(dlg.GetDestList().IsWindowEnabled(), !c.offered.empty());
            // The clicked row is the source, found again through its texts.
            ASSERT_NE(dlg.GetSelPart(), nullptr);
            const std::string picked = std::string(dlg.GetSelDisk()->GetDisplayName()) + "|" +
                                       std::to_string(dlg.GetSelPart()->PartitionNumber) + "|";
            EXPECT_EQ(Rows(dlg.GetSourceList())[c.sourceRow].rfind(picked, 0), 0u) << picked;
            if (c.offered.empty()) {
                ExpectBoxes(responder, {{kNoDestinations, MB_ICONERROR}});
            } else {
                EXPECT_TRUE(responder.Shown().empty());
            }
        }

        // Beside the rows: no source, no candidates, no message.
        ClickRow(dlg.GetSourceList(), 0);
        responder.Clear();
        ClickBesideRows(dlg.GetSourceList());
        EXPECT_EQ(dlg.GetSelDisk(), nullptr);
        EXPECT_EQ(dlg.GetSelPart(), nullptr);
        EXPECT_EQ(dlg.GetDestList().GetItemCount(), 0);
        EXPECT_FALSE(dlg.GetDestList().IsWindowEnabled());
        EXPECT_TRUE(responder.Shown().empty());
    });
}

TEST_F(MainWindowTest, APartitionOverlappingAnotherIsASourceButNeverADestination) {
    // Drive0's primaries 1 (1 to 5 MiB) and 2 (2 to 6 MiB) overlap; 3 (8 to
    // 10 MiB) overlaps nothing.
    const std::string hostile = dir.File("hostile.img");
    ASSERT_TRUE(MakeImage(hostile, 16 * MiB));
    ASSERT_TRUE(WriteMbrSlots(
        hostile, {{0, 0, 0x83, 2048, 8192}, {0, 1, 0x83, 4096, 8192}, {0, 2, 0x83, 16384, 4096}}));
    platform::SetDriveTable({hostile, MakeDisk("b.img", {{2, "83"}})});
    Run([&](CDiskDumpDlg& dlg) {
        EXPECT_EQ(
            Rows(dlg.GetSourceList()),
            (std::vector<std::string>{"Drive0|1|Linux Ext2|4 MB", "Drive0|2|Linux Ext2|4 MB",
                                      "Drive0|3|Linux Ext2|2 MB", "Drive1|1|Linux Ext2|2 MB"}));
        ClickRow(dlg.GetSourceList(), 3);
        EXPECT_EQ(Rows(dlg.GetDestList()), (std::vector<std::string>{"Drive0|3|Linux Ext2|2 MB"}));
        ClickRow(dlg.GetSourceList(), 1);
        EXPECT_EQ(Rows(dlg.GetDestList()), (std::vector<std::string>{"Drive0|3|Linux Ext2|2 MB",
                                                                     "Drive1|1|Linux Ext2|2 MB"}));
    });
    EXPECT_TRUE(responder.Shown().empty());
}

// A partition is never offered as a destination for a source it shares
// bytes with, under any name: the source's image by another path and by a
// hard link, and (as root) a loop device over it at an offset whose
// partition 1 starts 96 sectors into the image's. A partition apart from
// the source on the same image is offered under every name. When nothing is
// left to offer, the box says so with each partition left out named
// beneath.
TEST_F(MainWindowTest, NoDestinationSharesBytesWithItsSourceUnderAnyName) {
    // nest.img: 1 Linux at sectors 2048 to 10239, 2 Linux at 12288 to
    // 16383, 3 NTFS at 16384 to 18431; at sector 2080 a table whose
    // partition 1 is Linux at 64 to 8255 from there.
    const std::string nest = dir.File("nest.img"), hard = dir.File("hard.img");
    ASSERT_TRUE(MakeImage(nest, 16 * MiB));
    ASSERT_TRUE(WriteMbrSlots(nest, {{0, 0, 0x83, 2048, 8192},
                                     {0, 1, 0x83, 12288, 4096},
                                     {0, 2, 0x07, 16384, 2048},
                                     {2080, 0, 0x83, 64, 8192}}));
    ASSERT_EQ(link(nest.c_str(), hard.c_str()), 0);
    std::vector<std::string> drives = {nest, dir.Path() + "/./nest.img", hard};
    std::unique_ptr<LoopDevice> offset;
    if (IsRoot()) {
        offset = std::make_unique<LoopDevice>(nest, 0, 2080 * 512);
        ASSERT_TRUE(offset->Ok());
        drives.push_back(offset->Node());
    }
    platform::SetDriveTable(drives);
    SetMessageBoxResponder(nullptr);
    RealBoxes boxes;
    const std::vector<std::string> p1 = {"Drive0|1|Linux Ext2|4 MB", "Drive1|1|Linux Ext2|4 MB",
                                         "Drive2|1|Linux Ext2|4 MB"};
    const std::vector<std::string> p2 = {"Drive0|2|Linux Ext2|2 MB", "Drive1|2|Linux Ext2|2 MB",
                                         "Drive2|2|Linux Ext2|2 MB"};
    const std::string loop1 = "Drive3|1|Linux Ext2|4 MB";
    struct Case {
        int sourceRow;
        std::vector<std::string> offered;
    };
    // Source rows: the image's three partitions under each of its three
    // names, then the loop device's partition 1.
    std::vector<Case> cases = {
        {0, p2},  // partition 1: none of its names, nor the loop device's
        {4, p1},  // partition 2 under its second name: partition 1 under every name
        {8, {}},  // the only NTFS partition, under its third name
    };
    if (offset) {
        cases[1].offered.push_back(loop1);
        cases.push_back({9, p2});  // the loop device's: apart from partition 2 only
    }
    Run([&](CDiskDumpDlg& dlg) {
        for (const Case& c : cases) {
            SCOPED_TRACE("source row " + std::to_string(c.sourceRow));
            // A click elsewhere first: a row scrolled to where the last
            // click was would take the two for a double click.
            ClickBesideRows(dlg.GetSourceList());
            ClickRow(dlg.GetSourceList(), c.sourceRow);
            EXPECT_EQ(Rows(dlg.GetDestList()), c.offered);
        }
    });
    // Only the NTFS partition had nothing to offer: its other names are the
    // reasons beneath the box.
    const std::string both = " lie in both";
    const std::string bytes = "bytes " + std::to_string(16384 * 512) + " to " +
                              std::to_string(18432 * 512 - 1) + " of " + hard;
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].text, OneLine(kNoDestinations));
    EXPECT_EQ(boxes.Seen()[0].secondary,
              "partition 3 of Drive0 not offered as a destination: it is the source under "
              "another name: " +
                  bytes + both +
                  " partition 3 of Drive1 not offered as a destination: it is the source under "
                  "another name: " +
                  bytes + both);
}

// An image whose MBR reads in 512- and 4096-byte sectors alike, with nothing
// to tell them apart, is read where 512 puts its partitions but never
// written: no partition of it is offered, and the box that says so tells
// beneath it, once, how to state the size.
TEST_F(MainWindowTest, APartitionWhoseSectorSizeIsAGuessIsOfferedAsASourceOnly) {
    const std::string guess = dir.File("guess.img");
    ASSERT_TRUE(MakeImage(guess, 64 * MiB));
    ASSERT_TRUE(RunSfdisk(guess,
                          "label: dos\nstart=256, size=2048, type=83\n"
                          "start=2304, size=2048, type=83\n"));
    platform::SetDriveTable({guess, MakeDisk("plain.img", {{1, "83"}})});
    SetMessageBoxResponder(nullptr);
    RealBoxes boxes;
    Run([&](CDiskDumpDlg& dlg) {
        ASSERT_EQ(Rows(dlg.GetSourceList()),
                  (std::vector<std::string>{"Drive0|1|Linux Ext2|1 MB", "Drive0|2|Linux Ext2|1 MB",
                                            "Drive1|1|Linux Ext2|1 MB"}));
        ClickRow(dlg.GetSourceList(), 0);
        EXPECT_EQ(Rows(dlg.GetDestList()), std::vector<std::string>{"Drive1|1|Linux Ext2|1 MB"});
        ClickRow(dlg.GetSourceList(), 2);
        EXPECT_EQ(Rows(dlg.GetDestList()), std::vector<std::string>{});
    });
    const std::string why =
        "no partition of Drive0 is offered as a destination: whether " + guess +
        " counts 512- or 4096-byte sectors cannot be told, so neither can where its partitions "
        "lie; to write it, attach it with the size stated (losetup --find --show --partscan "
        "--sector-size 4096 " +
        guess + ", or 512) and give that loop device instead";
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].text, OneLine(kNoDestinations));
    EXPECT_EQ(boxes.Seen()[0].secondary, why);
}

// Resting the pointer on a row of either partition list tells which disk and
// partition it is on the machine. A click on a source puts the details away,
// and with the pointer left on the row the destinations stay in view; the
// next rest shows the source as it is now.
TEST_F(MainWindowTest, PointingAtARowTellsWhichDiskAndPartitionItIs) {
    MakeTwoDisks();
    const std::string a = dir.File("a.img");
    const std::string b = dir.File("b.img");
    const char* uuidA = "6c1f0c9e-0a0a-4d51-8f2e-a1b2c3d4e5f6";
    const char* uuidB = "6c1f0c9e-0b0b-4d51-8f2e-a1b2c3d4e5f6";
    // Drive0 partition 1 (4 MiB at 1 MiB), Drive1 partition 2 (3 MiB at 3 MiB).
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", "-L", "alpha", "-U", uuidA, "-E",
                          "offset=1048576", a, "4096k"},
                         "", nullptr, true),
              0);
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", "-L", "beta", "-U", uuidB, "-E",
                          "offset=3145728", b, "3072k"},
                         "", nullptr, true),
              0);
    const std::string alpha = "Image file: " + a +
                              "\nSize: 11.0 MiB (11534336 bytes)\nPartition: 4.0 MiB (4194304 "
                              "bytes) from byte 1048576\nFile system: ext4\nLabel: alpha\nUUID: " +
                              uuidA;
    const std::string ntfs = "Image file: " + a +
                             "\nSize: 11.0 MiB (11534336 bytes)\nPartition: 3.0 MiB (3145728 "
                             "bytes) from byte 5242880\nFile system: none recognised";
    const std::string beta = "Image file: " + b +
                             "\nSize: 8.0 MiB (8388608 bytes)\nPartition: 3.0 MiB (3145728 "
                             "bytes) from byte 3145728\nFile system: ext4\nLabel: beta\nUUID: " +
                             uuidB;
    const auto shows = [](CListCtrl& list, const std::string& details) {
        return WaitFor([&] { return list.GetShownDetails() == details; });
    };
    Run([&](CDiskDumpDlg& dlg) {
        CListCtrl& source = dlg.GetSourceList();
        const struct {
            int row;
            const std::string& tip;
        } sources[] = {{4, beta}, {1, ntfs}, {0, alpha}};
        for (const auto& c : sources) {
            SCOPED_TRACE("source row " + std::to_string(c.row));
            PointAt(source, c.row);
            EXPECT_TRUE(shows(source, c.tip)) << source.GetShownDetails();
        }

        // The pointer rests on Drive0 [1] while its file system is made anew;
        // a click selects it as the source and puts its details away for as
        // long as the pointer rests where it clicked. A move on the row shows
        // them as they are now. The candidates say what they are, Drive1 [2]
        // among them.
        const char* uuidC = "6c1f0c9e-0c0c-4d51-8f2e-a1b2c3d4e5f6";
        ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", "-L", "gamma", "-U", uuidC, "-E",
                              "offset=1048576", a, "4096k"},
                             "", nullptr, true),
                  0);
        ClickRow(source, 0);
        EXPECT_EQ(pelmo_wx::CurrentRowDetails().list, nullptr);
        RestPointer();
        EXPECT_EQ(pelmo_wx::CurrentRowDetails().text, "") << "details opened after the click";
        ASSERT_EQ(Rows(dlg.GetDestList())[1], "Drive1|2|Linux Ext2|3 MB");
        PointAt(source, 0, 24);
        const std::string gamma =
            alpha.substr(0, alpha.find("Label: ")) + "Label: gamma\nUUID: " + uuidC;
        EXPECT_TRUE(shows(source, gamma)) << source.GetShownDetails();
        PointAt(dlg.GetDestList(), 1);
        EXPECT_TRUE(shows(dlg.GetDestList(), beta)) << dlg.GetDestList().GetShownDetails();
    });
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(MainWindowTest, DestinationClicksQueueDumpsAndUndoRemovesTheLast) {
    MakeTwoDisks();
    Run([&](CDiskDumpDlg& dlg) {
        // Drive0 [1] (4 MiB) to Drive1 [2] (3 MiB): the destination is
        // smaller, which asks first; No queues the dump.
        ClickRow(dlg.GetSourceList(), 0);
        ClickRow(dlg.GetDestList(), 1);
        EXPECT_EQ(responder.Texts(), std::vector<std::string>{LongerSourceUnknown("1 MB")});
        responder.Clear();
        EXPECT_EQ(Rows(dlg.GetQueueList()),
                  (std::vector<std::string>{"1 of 1: Drive0 [1] --> Drive1 [2]|Linux Ext2|3 MB"}));
        EXPECT_EQ(dlg.GetSelDisk(), nullptr);
        EXPECT_EQ(dlg.GetDestList().GetItemCount(), 0);
        EXPECT_FALSE(dlg.GetDestList().IsWindowEnabled());
        EXPECT_FALSE(dlg.GetQueueList().IsWindowEnabled());
        ExpectCommandsUsable(dlg, true);

        // Drive1 [3] (1 MiB) to Drive0 [3] (2 MiB): the source is smaller.
        ClickRow(dlg.GetSourceList(), 5);
        ClickRow(dlg.GetDestList(), 1);
        EXPECT_EQ(Rows(dlg.GetQueueList()),
                  (std::vector<std::string>{"1 of 2: Drive0 [1] --> Drive1 [2]|Linux Ext2|3 MB",
                                            "2 of 2: Drive1 [3] --> Drive0 [3]|Linux Ext2|1 MB"}));

        // A destination click beside the rows queues nothing and clears the source.
        ClickRow(dlg.GetSourceList(), 0);
        ClickBesideRows(dlg.GetDestList());
        EXPECT_EQ(app.GetQueueCount(), 2);
        EXPECT_EQ(dlg.GetSelDisk(), nullptr);
        EXPECT_EQ(dlg.GetDestList().GetItemCount(), 0);

        ClickButton(dlg, IDC_UNDO);
        EXPECT_EQ(Rows(dlg.GetQueueList()),
                  (std::vector<std::string>{"1 of 1: Drive0 [1] --> Drive1 [2]|Linux Ext2|3 MB"}));
        ExpectCommandsUsable(dlg, true);
        ChooseMenuItem(dlg, "Dump", "Undo");
        EXPECT_EQ(dlg.GetQueueList().GetItemCount(), 0);
        EXPECT_EQ(app.GetQueueCount(), 0);
        ExpectCommandsUsable(dlg, false);
    });
    EXPECT_TRUE(responder.Shown().empty());
}

// The row lies wholly inside the part of the list that shows rows.
bool WhollyInView(CListCtrl& list, int row) {
    wxRect rect;
    wxWindow* rows = pelmo_wx::ListRows(WxList(list));
    if (!rows || !WxList(list)->GetItemRect(row, rect)) return false;
    // Item rectangles count from the list's top, above its column headings.
    return wxRect(rows->GetPosition(), rows->GetClientSize()).Contains(rect);
}

// Turns the mouse wheel over the window: X buttons 4 (up) and 5 (down).
void Wheel(wxWindow* window, int clicks) {
    const wxSize size = window->GetClientSize();
    const wxPoint at = window->ClientToScreen(wxPoint(size.x / 2, size.y / 2));
    const std::string command = "xdotool mousemove " + std::to_string(at.x) + " " +
                                std::to_string(at.y) + " click --repeat " +
                                std::to_string(std::abs(clicks)) + " " + (clicks < 0 ? "4" : "5");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (int i = 0; i < 20; ++i) ProcessEvents();
}

// Whether a scroll bar is drawn down the right edge of the list's rows, in
// the room the list leaves for it: a drawn bar shows its trough and slider,
// the blank room of a bar that shows only while the pointer moves over the
// list is a single colour.
bool ScrollBarDrawn(CListCtrl& list) {
    wxWindow* rows = pelmo_wx::ListRows(WxList(list));
    if (!rows) return false;
    const wxRect outer = list.GetWx()->GetScreenRect();
    const wxRect inner = rows->GetScreenRect();
    const int width = outer.GetRight() - inner.GetRight() - 4;
    if (width < 4) return false;
    wxBitmap strip(width, inner.height);
    {
        wxMemoryDC memory(strip);
        wxScreenDC dc;
        memory.Blit(0, 0, width, inner.height, &dc, inner.GetRight() + 2, inner.y);
    }
    const wxImage image = strip.ConvertToImage();
    std::set<unsigned> colours;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            colours.insert(image.GetRed(x, y) << 16 | image.GetGreen(x, y) << 8 |
                           image.GetBlue(x, y));
    return colours.size() > 1;
}

// Every dump queued can be seen: the queue list, which only displays, still
// scrolls with its bar, the wheel and the keys, and each dump added is
// brought into view whole; the source list with many drives scrolls too.
TEST_F(MainWindowTest, EveryQueuedDumpAndEveryDriveCanBeBroughtIntoView) {
    std::vector<std::string> drives;
    for (int d = 0; d < 12; ++d)
        drives.push_back(MakeDisk("d" + std::to_string(d) + ".img", {{1, "83"}}));
    platform::SetDriveTable(drives);
    Run([&](CDiskDumpDlg& dlg) {
        CListCtrl& source = dlg.GetSourceList();
        CListCtrl& queue = dlg.GetQueueList();
        ASSERT_EQ(source.GetItemCount(), 12);
        for (int i = 0; i < 9; ++i) {
            SCOPED_TRACE("dump " + std::to_string(i + 1));
            ClickRow(source, i);
            ClickRow(dlg.GetDestList(), 0);
            ASSERT_EQ(queue.GetItemCount(), i + 1);
            ProcessEvents();
            EXPECT_TRUE(WhollyInView(queue, i));
        }
        EXPECT_EQ(queue.GetItemText(8, 0), "9 of 9: Drive8 [1] --> Drive0 [1]");
        EXPECT_FALSE(WhollyInView(queue, 0)) << "nine rows fit: the test shows nothing";
        for (CListCtrl* list : {&source, &queue}) {
            EXPECT_TRUE(ScrollBarDrawn(*list)) << "no scroll bar drawn";
        }

        // The wheel scrolls the list back to its first dump, and down again.
        Wheel(queue.GetWx(), -10);
        EXPECT_TRUE(WhollyInView(queue, 0));
        Wheel(queue.GetWx(), 10);
        EXPECT_TRUE(WhollyInView(queue, 8));

        // A click gives it the keys, and nothing else: no row selected, no job changed.
        ClickAt(pelmo_wx::ListRows(WxList(queue)), wxPoint(20, 5));
        wxUIActionSimulator sim;
        const auto press = [&](int key) {
            sim.Char(key);
            for (int i = 0; i < 10; ++i) ProcessEvents();
        };
        press(WXK_HOME);
        EXPECT_TRUE(WhollyInView(queue, 0));
        press(WXK_PAGEDOWN);
        press(WXK_PAGEDOWN);
        EXPECT_TRUE(WhollyInView(queue, 8));
        press(WXK_UP);
        press(WXK_END);
        EXPECT_TRUE(WhollyInView(queue, 8));
        press('8');  // would find and select the row that begins with it
        EXPECT_EQ(dlg.GetFirstSelected(queue), -1);
        // Tab leaves the list as from any control.
        press(WXK_TAB);
        EXPECT_NE(wxWindow::FindFocus(), pelmo_wx::ListRows(WxList(queue)));
        EXPECT_FALSE(queue.IsWindowEnabled());
        EXPECT_EQ(app.GetQueueCount(), 9);

        // The source list: the wheel brings its last drive into view.
        Wheel(source.GetWx(), 10);
        EXPECT_TRUE(WhollyInView(source, 11));
        EXPECT_EQ(source.GetItemText(11, 0), "Drive11");
    });
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(MainWindowTest, RestartEmptiesTheQueueWithoutAsking) {
    MakeTwoDisks();
    Run([&](CDiskDumpDlg& dlg) {
        QueueCut(dlg, 0, 1, LongerSourceUnknown("1 MB"));
        QueueCut(dlg, 0, 2, LongerSourceUnknown("3 MB"));
        Pick(dlg, dlg.GetSourceList(), 2, IDC_SOURCE_LIST);
        ASSERT_EQ(app.GetQueueCount(), 2);
        ClickButton(dlg, IDC_RESTART);
        EXPECT_EQ(app.GetQueueCount(), 0);
        EXPECT_EQ(dlg.GetQueueList().GetItemCount(), 0);
        EXPECT_EQ(dlg.GetDestList().GetItemCount(), 0);
        EXPECT_EQ(dlg.GetSelDisk(), nullptr);
        EXPECT_EQ(dlg.GetSourceList().GetItemCount(), 6);
        ExpectCommandsUsable(dlg, false);

        QueueCut(dlg, 0, 1, LongerSourceUnknown("1 MB"));
        ChooseMenuItem(dlg, "File", "Re-Start");
        EXPECT_EQ(app.GetQueueCount(), 0);
        ExpectCommandsUsable(dlg, false);
    });
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(MainWindowTest, ExecuteAsksFirstAndNoKeepsEverything) {
    MakeTwoDisks();
    Run([&](CDiskDumpDlg& dlg) {
        QueueCut(dlg, 0, 1, LongerSourceUnknown("1 MB"));
        ClickButton(dlg, IDOK);
        QueueRows(dlg, 2, 0);
        ChooseMenuItem(dlg, "Dump", "Execute");
        EXPECT_EQ(app.GetQueueCount(), 2);
        EXPECT_EQ(dlg.GetQueueList().GetItemCount(), 2);
        EXPECT_EQ(app.GetRunState(), Selecting);
        EXPECT_TRUE(dlg.IsWindow());
    });
    ExpectBoxes(responder, {{"Execute Disk Dump?", kConfirm}, {"Execute Disk Dumps?", kConfirm}});
}

// A source mounted read-write is named in a warning after the confirmation;
// No, its default, keeps the window and the queue as they were.
TEST_F(MainWindowTest, ExecuteWarnsOfASourceInUseAndNoKeepsTheQueue) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
    const std::string a = MakeDisk("a.img", {{4, "83"}, {3, "7"}, {2, "83"}});
    platform::SetDriveTable({a, MakeDisk("b.img", {{2, "6"}, {3, "83"}, {1, "83"}})});
    LoopDevice loop(a);
    ASSERT_TRUE(loop.Ok());
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", loop.PartitionNode(1)}, "", nullptr, true), 0);
    Mount mounted(loop.PartitionNode(1));
    ASSERT_TRUE(mounted.Ok());
    Run([&](CDiskDumpDlg& dlg) {
        QueueCut(dlg, 0, 1, LongerSourceNoFit("1 MB"));
        QueueCut(dlg, 0, 2, LongerSourceNoFit("3 MB"));
        responder.Answer(IDYES);  // to "Execute Disk Dumps?"; the warning then gets No
        ClickButton(dlg, IDOK);
        ASSERT_TRUE(WaitFor([&] { return responder.Shown().size() == 2; }));
        ProcessEvents();
        EXPECT_EQ(app.GetQueueCount(), 2);
        EXPECT_EQ(dlg.GetQueueList().GetItemCount(), 2);
        EXPECT_EQ(app.GetRunState(), Selecting);
        EXPECT_TRUE(dlg.IsWindow());
    });
    ASSERT_EQ(responder.Shown().size(), 2u);
    EXPECT_EQ(responder.Shown()[0].text, "Execute Disk Dumps?");
    EXPECT_EQ(responder.Shown()[1].text,
              "Source Partition in use by the system:\n\nDrive0 Partition 1 (mounted "
              "read-write)\n\nA partition that changes while it is\ncopied may not give a "
              "consistent copy.\n\nExecute Disk Dumps anyway?");
    EXPECT_EQ(responder.Shown()[1].flags, MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2);
}

TEST_F(MainWindowTest, EveryWayOutAsksWhileDumpsAreQueued) {
    MakeTwoDisks();
    using Trigger = std::function<void(CDiskDumpDlg&)>;
    const std::vector<std::pair<const char*, Trigger>> triggers = {
        {"Exit button", [](CDiskDumpDlg& dlg) { ClickButton(dlg, IDCANCEL); }},
        {"File menu", [](CDiskDumpDlg& dlg) { ChooseMenuItem(dlg, "File", "Exit"); }},
        {"close box", [](CDiskDumpDlg& dlg) { dlg.GetWx()->Close(); }},
        {"Escape key", [](CDiskDumpDlg& dlg) { PressEscape(dlg); }},
    };
    Run([&](CDiskDumpDlg& dlg) {
        for (int queued = 1; queued <= 2; ++queued) {
            QueueRows(dlg, 0, 1);
            for (const auto& [name, trigger] : triggers) {
                SCOPED_TRACE(std::string(name) + ", " + std::to_string(queued) + " queued");
                responder.Clear();
                trigger(dlg);
                ASSERT_TRUE(WaitFor([&] { return !responder.Shown().empty(); }));
                ExpectBoxes(responder, {{queued == 1 ? "Abandon Disk Dump and exit?"
                                                     : "Abandon Disk Dumps and exit?",
                                         kConfirm}});
                ProcessEvents();
                EXPECT_TRUE(dlg.IsWindow());
                EXPECT_EQ(app.GetQueueCount(), queued);
                EXPECT_EQ(app.GetRunState(), Selecting);
            }
        }
        responder.Answer(IDYES);
        ClickButton(dlg, IDCANCEL);
    });
    EXPECT_EQ(app.GetRunState(), Exiting);
}

// Keys inside an open menu of the window's bar belong to the menu: Return
// with nothing highlighted does nothing, Escape closes the menu, Return on a
// highlighted item runs that item. None of them reaches the window's Exit.
TEST_F(MainWindowTest, KeysInAnOpenMenuBelongToTheMenu) {
    MakeTwoDisks();
    bool aboutOpened = false;
    Run([&](CDiskDumpDlg& dlg) {
        QueueCut(dlg, 0, 1, LongerSourceUnknown("1 MB"));
        QueueCut(dlg, 0, 2, LongerSourceUnknown("3 MB"));
        ASSERT_EQ(app.GetQueueCount(), 2);
        auto* window = static_cast<pelmo_wx::DialogWindow*>(dlg.GetWx());
        const auto menuOpen = [&] { return window->IsMenuOpen(); };
        wxUIActionSimulator sim;
        const auto press = [&](int key) {
            sim.Char(key);
            for (int i = 0; i < 20; ++i) ProcessEvents();
        };
        // A click on the title of the first menu, "File", opens it with no
        // item highlighted (the pointer stays on the title).
        const wxRect bar = dlg.GetMenu()->GetWx()->GetScreenRect();
        ASSERT_GT(bar.height, 0);
        sim.MouseMove(bar.x + 12, bar.y + bar.height / 2);
        sim.MouseClick();
        ASSERT_TRUE(WaitFor(menuOpen)) << "the File menu did not open";

        press(WXK_RETURN);
        EXPECT_TRUE(responder.Shown().empty()) << "Return in the menu ran Exit";
        press(WXK_ESCAPE);
        EXPECT_TRUE(WaitFor([&] { return !menuOpen(); })) << "Escape did not close the menu";
        EXPECT_TRUE(responder.Shown().empty()) << "Escape in the menu ran Exit";
        EXPECT_TRUE(dlg.IsWindow());
        EXPECT_EQ(app.GetRunState(), Selecting);
        EXPECT_EQ(app.GetQueueCount(), 2);
        EXPECT_EQ(dlg.GetQueueList().GetItemCount(), 2);

        // Help is two titles to the right; Down highlights About, Return runs it.
        WhenOpen(IDD_ABOUTBOX, [&](CDialog* about) {
            aboutOpened = true;
            ClickButton(*about, IDOK);
        });
        sim.MouseMove(bar.x + 12, bar.y + bar.height / 2);
        sim.MouseClick();
        ASSERT_TRUE(WaitFor(menuOpen));
        press(WXK_RIGHT);
        press(WXK_RIGHT);
        press(WXK_DOWN);
        press(WXK_RETURN);
        EXPECT_TRUE(WaitFor([&] { return aboutOpened && !FindOpenDialog(IDD_ABOUTBOX); }));
        EXPECT_TRUE(responder.Shown().empty());
        EXPECT_TRUE(dlg.IsWindow());
        EXPECT_EQ(app.GetQueueCount(), 2);

        // With the menus closed the keys are the window's again: Escape is Exit.
        PressEscape(dlg);
        ASSERT_TRUE(WaitFor([&] { return !responder.Shown().empty(); }));
        EXPECT_EQ(responder.Shown()[0].text, "Abandon Disk Dumps and exit?");
        EXPECT_EQ(app.GetQueueCount(), 2);
    });
    EXPECT_TRUE(aboutOpened);
}

TEST_F(MainWindowTest, ExitWithAnEmptyQueueLeavesWithoutAQuestion) {
    MakeTwoDisks();
    const INT_PTR result = Run([&](CDiskDumpDlg& dlg) {
        PressEscape(dlg);
        EXPECT_TRUE(WaitFor([&] { return app.GetRunState() == Exiting; }));
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(app.GetRunState(), Exiting);
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(MainWindowTest, AboutOpensFromTheHelpMenuAndOkClosesIt) {
    MakeTwoDisks();
    bool opened = false;
    std::string version;
    Run([&](CDiskDumpDlg& dlg) {
        WhenOpen(IDD_ABOUTBOX, [&](CDialog* about) {
            opened = true;
            for (wxWindow* child : about->GetWx()->GetChildren()[0]->GetChildren()) {
                if (auto* label = dynamic_cast<wxStaticText*>(child))
                    version += label->GetLabel().utf8_str().data();
            }
            ClickButton(*about, IDOK);
        });
        ChooseMenuItem(dlg, "Help", "About");
        EXPECT_EQ(FindOpenDialog(IDD_ABOUTBOX), nullptr);
        EXPECT_TRUE(dlg.IsWindow());
    });
    EXPECT_TRUE(opened);
    EXPECT_EQ(version, "Pelmo Version 1.0");
}

TEST_F(MainWindowTest, NoOpenableDriveSaysSoAtEveryRestart) {
    platform::SetDriveTable({dir.File("missing.img")});
    Run([&](CDiskDumpDlg& dlg) {
        EXPECT_EQ(dlg.GetSourceList().GetItemCount(), 0);
        EXPECT_FALSE(dlg.GetSourceList().IsWindowEnabled());
        ClickButton(dlg, IDC_RESTART);
    });
    ExpectBoxes(responder, {{kNoSourceDevices, MB_ICONERROR}, {kNoSourceDevices, MB_ICONERROR}});
}

// Disks without a partition table list nothing; the box that says no
// source was found names them beneath its text, with what each holds, at
// the start and at every Re-Start.
TEST_F(MainWindowTest, DisksWithNothingToListAreNamedBeneathTheNoSourceBox) {
    const std::string fs = dir.File("fs.img"), empty = dir.File("empty.img");
    ASSERT_TRUE(MakeImage(fs, 8 * MiB) && MakeImage(empty, 4 * MiB));
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", "-L", "data", fs}, "", nullptr, true), 0);
    platform::SetDriveTable({fs, empty});
    SetMessageBoxResponder(nullptr);
    RealBoxes boxes;
    Run([&](CDiskDumpDlg& dlg) {
        EXPECT_EQ(dlg.GetSourceList().GetItemCount(), 0);
        ClickButton(dlg, IDC_RESTART);
    });
    const std::string reasons = "Drive0 (" + fs +
                                "): no partition table; libblkid finds an ext4 file system "
                                "(label \"data\") on the whole disk; nothing to list Drive1 (" +
                                empty +
                                "): no partition table, and nothing on it that libblkid "
                                "recognises; nothing to list";
    ASSERT_EQ(boxes.Seen().size(), 2u);
    for (const SeenBox& box : boxes.Seen()) {
        EXPECT_EQ(box.text, OneLine(kNoSourceDevices));
        EXPECT_EQ(box.secondary, reasons);
        EXPECT_EQ(box.icon, wxICON_ERROR);
        EXPECT_EQ(box.cutOff, std::vector<std::string>{});
    }
}

// A destination click for a source whose file system is longer than the
// destination asks in a real box, the reason beneath: Yes abandons the dump,
// No queues it.
TEST_F(MainWindowTest, ALongerSourceAsksInTheBoxWithItsReasonBeneath) {
    const std::string a = MakeDisk("a.img", {{4, "83"}}), b = MakeDisk("b.img", {{3, "83"}});
    const std::string fs = dir.File("fs.img");
    ASSERT_TRUE(MakeImage(fs, 4 * MiB));
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", fs}, "", nullptr, true), 0);
    ASSERT_EQ(
        RunProgram({"dd", "if=" + fs, "of=" + a, "bs=1M", "seek=1", "conv=notrunc", "status=none"}),
        0);
    platform::SetDriveTable({a, b});
    SetMessageBoxResponder(nullptr);
    std::vector<int> answers = {wxID_YES, wxID_NO};
    RealBoxes boxes([&](const SeenBox&) {
        const int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    });
    Run([&](CDiskDumpDlg& dlg) {
        for (size_t queued : {0u, 1u}) {
            ClickRow(dlg.GetSourceList(), 0);
            ClickRow(dlg.GetDestList(), 0);
            EXPECT_TRUE(WaitFor([&] { return boxes.Seen().size() == queued + 1; }));
            EXPECT_EQ(app.GetQueueCount(), static_cast<int>(queued));
        }
    });
    ASSERT_EQ(boxes.Seen().size(), 2u);
    for (const SeenBox& box : boxes.Seen()) {
        EXPECT_EQ(box.text, OneLine(LongerSourceNoFit("1 MB")));
        EXPECT_EQ(box.secondary,
                  "partition 1 of Drive0 (4194304 bytes) is longer than partition 1 of Drive1 "
                  "(3145728 bytes): its last 1048576 bytes will not be copied; its ext4 file "
                  "system is 4194304 bytes long and reaches past the destination's end");
        EXPECT_EQ(box.icon, wxICON_WARNING);
        EXPECT_TRUE(box.yesNo);
        EXPECT_EQ(box.cutOff, std::vector<std::string>{});
    }
}

}  // namespace
