// The main window over GPT and MBR disk images: GPT partitions show names of
// their own, a click on a source offers only partitions of its own type (a
// LUKS volume only LUKS volumes, whatever type byte they translate to), and
// the queue and the progress window show the same name; a Linux extended
// (0x85) container is not listed, its logical partitions are.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/kernel/drive_table.h"
#include "tests/support/app_fixtures.h"
#include "tests/support/batch_checks.h"
#include "tests/support/disk_images.h"
#include "tests/support/expected_texts.h"
#include "tests/support/gpt_types.h"
#include "tests/support/message_boxes.h"
#include "tests/support/size_units.h"
#include "tests/support/window_driver.h"
#include "ui/disk_dump_dlg.h"
#include "ui/dump_progress_dlg.h"
#include "ui/resource_ids.h"

using namespace gpt_type;
using namespace pelmo_test;
using namespace expected_text;

namespace {

struct Partition {
    unsigned sizeMiB;
    std::string type;
};

class PartitionTypesWindowTest : public MainWindowFixture {
  protected:
    std::string MakeDisk(const std::string& name, const std::string& label,
                         const std::vector<Partition>& parts) {
        const std::string path = dir.File(name);
        std::string script = "label: " + label + "\n";
        uint64_t bytes = 3 * MiB;
        for (const Partition& p : parts) {
            script += p.sizeMiB ? "size=" + std::to_string(p.sizeMiB) + "MiB, " : "";
            script += "type=" + p.type + "\n";
            bytes += (p.sizeMiB ? p.sizeMiB : 8) * MiB;
        }
        EXPECT_TRUE(MakeImage(path, bytes));
        EXPECT_TRUE(RunSfdisk(path, script));
        return path;
    }
};

TEST_F(PartitionTypesWindowTest, ALuksSourceIsOfferedOnlyLuksDestinationsUnderItsName) {
    platform::SetDriveTable({
        MakeDisk("a.img", "gpt",
                 {{2, kLuks}, {1, kBiosBoot}, {1, kHome}, {1, kLuks}, {1, kReserved}}),
        MakeDisk("b.img", "dos", {{1, "83"}, {1, "7"}}),
        MakeDisk("c.img", "gpt", {{3, kLuks}, {1, kMadeUp}}),
    });
    Run([&](CDiskDumpDlg& dlg) {
        EXPECT_EQ(Rows(dlg.GetSourceList()),
                  (std::vector<std::string>{"Drive0|1|LUKS|2 MB", "Drive0|2|BIOS boot|1 MB",
                                            "Drive0|3|Linux home|1 MB", "Drive0|4|LUKS|1 MB",
                                            "Drive0|5|MS reserved|1 MB", "Drive1|1|Linux Ext2|1 MB",
                                            "Drive1|2|NTFS|1 MB", "Drive2|1|LUKS|3 MB",
                                            "Drive2|2|5B1D3B2F-8E6A-4C21-9F0D-7A3E2C9B14D6|1 MB"}));

        // The LUKS volume: the other two LUKS volumes, nothing else.
        ClickRow(dlg.GetSourceList(), 0);
        EXPECT_EQ(Rows(dlg.GetDestList()),
                  (std::vector<std::string>{"Drive0|4|LUKS|1 MB", "Drive2|1|LUKS|3 MB"}));
        EXPECT_TRUE(dlg.GetDestList().IsWindowEnabled());
        EXPECT_TRUE(responder.Shown().empty());
        ClickRow(dlg.GetDestList(), 1);
        EXPECT_EQ(Rows(dlg.GetQueueList()),
                  (std::vector<std::string>{"1 of 1: Drive0 [1] --> Drive2 [1]|LUKS|2 MB"}));

        // Linux home: the MBR Linux partition, not the LUKS volumes beside it.
        ClickRow(dlg.GetSourceList(), 2);
        EXPECT_EQ(Rows(dlg.GetDestList()), (std::vector<std::string>{"Drive1|1|Linux Ext2|1 MB"}));

        // The only BIOS boot partition has nothing to pair with.
        ClickRow(dlg.GetSourceList(), 1);
        EXPECT_EQ(dlg.GetDestList().GetItemCount(), 0);
        EXPECT_FALSE(dlg.GetDestList().IsWindowEnabled());
        ASSERT_EQ(responder.Shown().size(), 1u);
        EXPECT_EQ(responder.Shown()[0].text, kNoDestinations);
    });

    // The progress window names the type as the lists do.
    ASSERT_EQ(app.GetQueueCount(), 1);
    responder.Clear();
    std::vector<std::string> types;
    DriveBatch(&app, [&](int) {
        if (CDumpProgressDlg* progress = app.GetProgressDlg())
            if (types.empty() || types.back() != progress->GetTypeText())
                types.push_back(progress->GetTypeText());
    });
    EXPECT_EQ(types, (std::vector<std::string>{"LUKS"}));
    EXPECT_EQ(app.GetDumpsDone(), 1);
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(PartitionTypesWindowTest, ALinuxExtendedContainerIsNotListedButItsLogicalsAre) {
    platform::SetDriveTable(
        {MakeDisk("chain.img", "dos", {{2, "83"}, {0, "85"}, {2, "83"}, {2, "82"}, {2, "83"}})});
    Run([&](CDiskDumpDlg& dlg) {
        EXPECT_EQ(
            Rows(dlg.GetSourceList()),
            (std::vector<std::string>{"Drive0|1|Linux Ext2|2 MB", "Drive0|5|Linux Ext2|2 MB",
                                      "Drive0|6|Linux Swap|2 MB", "Drive0|7|Linux Ext2|2 MB"}));
        ClickRow(dlg.GetSourceList(), 0);
        EXPECT_EQ(Rows(dlg.GetDestList()), (std::vector<std::string>{"Drive0|5|Linux Ext2|2 MB",
                                                                     "Drive0|7|Linux Ext2|2 MB"}));
    });
    EXPECT_TRUE(responder.Shown().empty());
}

}  // namespace
