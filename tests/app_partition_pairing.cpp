// Which destinations each source pairs with, through the real discovery of
// sfdisk-made images and the records' pairing rule: GPT partitions by type
// GUID, MBR partitions by type byte, one of each only through the MBR
// counterpart of the GPT type; the names the lists show; QueueJob refusing
// every other pair with the reason on standard error; and a Linux extended
// (0x85) container, which is listed neither as a source nor as a
// destination while its logical partitions are.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"
#include "tests/support/disk_images.h"
#include "tests/support/gpt_types.h"
#include "tests/support/message_boxes.h"
#include "tests/support/size_units.h"

using namespace gpt_type;
using namespace pelmo_test;

namespace {

// An image of 1 MiB partitions of the types given, one after another.
std::string MakeDisk(const TempDir& dir, const std::string& name, const std::string& label,
                     const std::vector<std::string>& types) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(MakeImage(path, (types.size() + 3) * MiB));
    std::string script = "label: " + label + "\n";
    for (const std::string& type : types) script += "size=1MiB, type=" + type + "\n";
    EXPECT_TRUE(RunSfdisk(path, script));
    return path;
}

std::string Name(const CDiskRecord* disk, const PARTITION_INFORMATION* entry) {
    return std::string(disk->GetDisplayName()) + ":" + std::to_string(entry->PartitionNumber);
}

// The destinations the destination list offers for a source: its rule, in
// its order (disks, then entries).
std::vector<std::string> Offered(COwnedList<CDiskRecord>* inventory, const CDiskRecord* srcDisk,
                                 const PARTITION_INFORMATION* src) {
    std::vector<std::string> offered;
    for (auto* node = inventory->GetHead(); node; node = node->GetNext()) {
        const CDiskRecord* disk = node->GetPayload();
        for (DWORD i = 0; i < disk->GetPartitionCount(); ++i) {
            const PARTITION_INFORMATION* entry = disk->GetPartition(i);
            if (!IsListable(entry) || entry == src) continue;
            if (!disk->CanReceive(srcDisk, src, entry) || !disk->IsSafeDestination(entry)) continue;
            offered.push_back(Name(disk, entry));
        }
    }
    return offered;
}

class PairingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(app.InitInstance());
        platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    }
    void TearDown() override {
        platform::SetReasonSink(nullptr);
        platform::SetDriveTable(std::vector<std::string>{});
    }

    // Every listed partition, source by source, with its name and the
    // destinations it is offered.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> Listed() {
        std::map<std::string, std::pair<std::string, std::vector<std::string>>> listed;
        COwnedList<CDiskRecord>* inventory = app.GetInventory();
        for (auto* node = inventory->GetHead(); node; node = node->GetNext()) {
            const CDiskRecord* disk = node->GetPayload();
            for (DWORD i = 0; i < disk->GetPartitionCount(); ++i) {
                const PARTITION_INFORMATION* entry = disk->GetPartition(i);
                if (!IsListable(entry)) continue;
                listed[Name(disk, entry)] = {disk->GetPartitionTypeName(entry),
                                             Offered(inventory, disk, entry)};
            }
        }
        return listed;
    }

    // Queues every listed source onto every other listed partition; returns
    // the pairs queued, as "source>destination".
    std::set<std::string> QueueEveryPair() {
        std::set<std::string> queued;
        COwnedList<CDiskRecord>* inventory = app.GetInventory();
        for (auto* s = inventory->GetHead(); s; s = s->GetNext()) {
            CDiskRecord* srcDisk = s->GetPayload();
            for (DWORD i = 0; i < srcDisk->GetPartitionCount(); ++i) {
                PARTITION_INFORMATION* src = srcDisk->GetPartition(i);
                for (auto* d = inventory->GetHead(); d; d = d->GetNext()) {
                    CDiskRecord* dstDisk = d->GetPayload();
                    for (DWORD j = 0; j < dstDisk->GetPartitionCount(); ++j) {
                        PARTITION_INFORMATION* dst = dstDisk->GetPartition(j);
                        if (dst == src) continue;
                        const int before = app.GetQueueCount();
                        app.QueueJob(srcDisk, src, dstDisk, dst);
                        if (app.GetQueueCount() != before)
                            queued.insert(Name(srcDisk, src) + ">" + Name(dstDisk, dst));
                    }
                }
            }
        }
        app.GetQueue()->RemoveAll();
        return queued;
    }

    TempDir dir;
    ScriptedResponder responder;
    CDiskDumpApp app;
    std::vector<std::string> reasons;
};

TEST_F(PairingTest, EachSourcePairsWithItsOwnTypeAndShowsItsName) {
    platform::SetDriveTable({
        MakeDisk(dir, "gpt-a.img", "gpt",
                 {kLuks, kLuks, kHome, kRoot, kBiosBoot, kReserved, kMadeUp, kLinux, kEfi, kSwap,
                  kBasicData, kLinux}),
        MakeDisk(dir, "mbr.img", "dos", {"83", "ef", "7", "82"}),
        MakeDisk(dir, "gpt-b.img", "gpt", {kLuks, kHome, kMadeUp, kBiosBoot}),
    });
    app.RestartInventory();
    ASSERT_EQ(app.GetInventory()->GetCount(), 3);

    using Offers = std::vector<std::string>;
    // Source: its name in the lists, and the destinations offered for it.
    const std::map<std::string, std::pair<std::string, Offers>> want = {
        {"Drive0:1", {"LUKS", {"Drive0:2", "Drive2:1"}}},
        {"Drive0:2", {"LUKS", {"Drive0:1", "Drive2:1"}}},
        {"Drive0:3", {"Linux home", {"Drive1:1", "Drive2:2"}}},
        {"Drive0:4", {"Linux root (x86-64)", {"Drive1:1"}}},
        {"Drive0:5", {"BIOS boot", {"Drive2:4"}}},
        {"Drive0:6", {"MS reserved", {}}},
        {"Drive0:7", {kMadeUp, {"Drive2:3"}}},
        {"Drive0:8", {"Linux Ext2", {"Drive0:12", "Drive1:1"}}},
        {"Drive0:9", {"Unknown", {"Drive1:2"}}},  // EFI system: 0xEF has no name of its own
        {"Drive0:10", {"Linux Swap", {"Drive1:4"}}},
        {"Drive0:11", {"NTFS", {"Drive1:3"}}},
        {"Drive0:12", {"Linux Ext2", {"Drive0:8", "Drive1:1"}}},
        {"Drive1:1", {"Linux Ext2", {"Drive0:3", "Drive0:4", "Drive0:8", "Drive0:12", "Drive2:2"}}},
        {"Drive1:2", {"Unknown", {"Drive0:9"}}},
        {"Drive1:3", {"NTFS", {"Drive0:11"}}},
        {"Drive1:4", {"Linux Swap", {"Drive0:10"}}},
        {"Drive2:1", {"LUKS", {"Drive0:1", "Drive0:2"}}},
        {"Drive2:2", {"Linux home", {"Drive0:3", "Drive1:1"}}},
        {"Drive2:3", {kMadeUp, {"Drive0:7"}}},
        {"Drive2:4", {"BIOS boot", {"Drive0:5"}}},
    };
    const auto listed = Listed();
    EXPECT_EQ(listed, want);

    // QueueJob takes exactly the pairs the list offers and says why it
    // refuses each other one.
    std::set<std::string> offeredPairs;
    for (const auto& [src, row] : want)
        for (const std::string& dst : row.second) offeredPairs.insert(src + ">" + dst);
    reasons.clear();
    const std::set<std::string> queued = QueueEveryPair();
    EXPECT_EQ(queued, offeredPairs);
    // 20 partitions, 19 others each.
    EXPECT_EQ(reasons.size(), 20u * 19u - offeredPairs.size());
    const std::vector<std::string> some = {
        "partition 5 of Drive0 not queued as a destination for partition 1 of Drive0: its type "
        "(BIOS boot) does not pair with the source's (LUKS)",
        "partition 4 of Drive0 not queued as a destination for partition 3 of Drive0: its type "
        "(Linux root (x86-64)) does not pair with the source's (Linux home)",
        "partition 3 of Drive2 not queued as a destination for partition 6 of Drive0: its type "
        "(5B1D3B2F-8E6A-4C21-9F0D-7A3E2C9B14D6) does not pair with the source's (MS reserved)",
        "partition 8 of Drive0 not queued as a destination for partition 2 of Drive1: its type "
        "(Linux Ext2) does not pair with the source's (Unknown)",
    };
    for (const std::string& line : some)
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), line), reasons.end()) << line;
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(PairingTest, ALinuxExtendedContainerIsNeitherSourceNorDestination) {
    struct Case {
        const char* container;
        const char* name;
    };
    for (const Case& c : {Case{"85", "Linux extended"}, Case{"5", "extended"}}) {
        SCOPED_TRACE(c.name);
        // Drive0: 1 Linux, 2 the container, its logicals 5 and 6 Linux.
        const std::string chain = dir.File(std::string("chain-") + c.container + ".img");
        ASSERT_TRUE(MakeImage(chain, 16 * MiB));
        ASSERT_TRUE(RunSfdisk(chain, std::string("label: dos\nsize=2MiB, type=83\ntype=") +
                                         c.container +
                                         "\nsize=2MiB, type=83\nsize=2MiB, type=83\n"));
        const SfdiskTable table = SfdiskJson(chain);
        ASSERT_EQ(table.partitions.size(), 4u);
        EXPECT_EQ(table.partitions[1].type, c.container);
        platform::SetDriveTable({chain, MakeDisk(dir, "plain.img", "dos", {"83"})});
        app.RestartInventory();
        ASSERT_EQ(app.GetInventory()->GetCount(), 2);
        CDiskRecord* d0 = app.FindDiskByName("Drive0");
        ASSERT_TRUE(d0);
        ASSERT_EQ(d0->GetPartitionCount(), 4u);  // the layout still has the container

        using Offers = std::vector<std::string>;
        const std::map<std::string, std::pair<std::string, Offers>> want = {
            {"Drive0:1", {"Linux Ext2", {"Drive0:5", "Drive0:6", "Drive1:1"}}},
            {"Drive0:5", {"Linux Ext2", {"Drive0:1", "Drive0:6", "Drive1:1"}}},
            {"Drive0:6", {"Linux Ext2", {"Drive0:1", "Drive0:5", "Drive1:1"}}},
            {"Drive1:1", {"Linux Ext2", {"Drive0:1", "Drive0:5", "Drive0:6"}}},
        };
        EXPECT_EQ(Listed(), want);

        // Nor can any caller queue a dump from or onto it.
        reasons.clear();
        CDiskRecord* d1 = app.FindDiskByName("Drive1");
        ASSERT_TRUE(d1);
        app.QueueJob(d1, d1->FindPartition(1), d0, d0->FindPartition(2));
        app.QueueJob(d0, d0->FindPartition(2), d1, d1->FindPartition(1));
        EXPECT_EQ(app.GetQueueCount(), 0);
        EXPECT_EQ(reasons,
                  (std::vector<std::string>{
                      "partition 2 of Drive0 not queued as a destination for partition 1 of "
                      "Drive1: an extended container holds no data of its own to copy or to "
                      "overwrite",
                      "partition 1 of Drive1 not queued as a destination for partition 2 of "
                      "Drive0: an extended container holds no data of its own to copy or to "
                      "overwrite"}));
    }
    EXPECT_TRUE(responder.Shown().empty());
}

}  // namespace
