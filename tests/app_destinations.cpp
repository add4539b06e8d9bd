// Which partitions discovery offers as sources and which as destinations,
// over sfdisk-made and hand-made tables: a partition whose bytes overlap
// the table's own sectors or another partition is a source only, and the
// application refuses to queue a dump onto it, saying why on standard error.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"
#include "tests/support/disk_images.h"
#include "tests/support/hand_tables.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

using namespace pelmo_test;

namespace {

using Numbers = std::set<DWORD>;

struct Offered {
    Numbers sources;
    Numbers destinations;
};

// The partitions of the disk's record that the lists may show, and those of
// them that may be written.
Offered OfferedBy(const CDiskRecord* disk) {
    Offered o;
    for (DWORD i = 0; i < disk->GetPartitionCount(); ++i) {
        const PARTITION_INFORMATION* entry = disk->GetPartition(i);
        if (!IsListable(entry)) continue;
        o.sources.insert(entry->PartitionNumber);
        if (disk->IsSafeDestination(entry)) o.destinations.insert(entry->PartitionNumber);
    }
    return o;
}

Offered Discover(const std::string& device) {
    platform::SetDriveTable(std::vector<std::string>{device});
    std::unique_ptr<COwnedList<CDiskRecord>> list(CDiskDumpApp::DiscoverDisks());
    platform::SetDriveTable(std::vector<std::string>{});
    if (list->GetCount() != 1) {
        ADD_FAILURE() << "the disk was not discovered";
        return {};
    }
    return OfferedBy(list->GetHead()->GetPayload());
}

// 16 MiB disks: 32768 sectors of 512 bytes, the last one 32767.
const std::vector<MbrSlot> kOverlappingPrimaries = {
    {0, 0, 0x83, 2048, 8192}, {0, 1, 0x83, 4096, 8192}, {0, 2, 0x83, 16384, 4096}};
// The container runs from 2048 to 10239, its one logical from 2112.
const std::vector<MbrSlot> kPrimariesOverTheContainer = {
    {0, 0, 0x05, 2048, 8192},
    {0, 1, 0x83, 8192, 4096},
    {0, 2, 0x83, 16384, 4096},
    {0, 3, 0x83, 6144, 1024},  // wholly inside the container, beside the logical
    {2048, 0, 0x83, 64, 1000}};
const std::vector<MbrSlot> kStartingAtSectorZero = {{0, 0, 0x83, 0, 4096},
                                                    {0, 1, 0x83, 8192, 4096}};
// The first logical (2112 to 6151) covers the second link's record at 6144.
const std::vector<MbrSlot> kLogicalOverTheNextRecord = {
    {0, 0, 0x05, 2048, 20000}, {2048, 0, 0x83, 64, 4040},   {2048, 1, 0x05, 4096, 4096},
    {6144, 0, 0x83, 64, 1000}, {6144, 1, 0x05, 8192, 4096}, {10240, 0, 0x83, 64, 1000}};
// A chain whose third link points back at the second.
const std::vector<MbrSlot> kLoopingChain = {{0, 0, 0x05, 2048, 20000},
                                            {2048, 0, 0x83, 64, 1000},
                                            {2048, 1, 0x05, 4096, 4096},
                                            {6144, 0, 0x83, 64, 1000},
                                            {6144, 1, 0x05, 4096, 4096}};

TEST(SafeDestinations, OnlyPartitionsOverlappingNothingAreDestinations) {
    struct Case {
        const char* what;
        std::string sfdisk;               // a table sfdisk makes, or none
        std::vector<MbrSlot> slots;       // or boot records written by hand
        std::vector<GptEntryEdit> edits;  // then GPT entries moved
        Offered want;
    };
    const std::vector<Case> cases = {
        {"a GPT disk", "label: gpt\n,2M,L\n,2M,L\n,,L\n", {}, {}, {{1, 2, 3}, {1, 2, 3}}},
        {"an MBR with an extended container and logicals",
         "label: dos\n,2M,83\n,,5\n,2M,83\n,2M,83\n,,83\n",
         {},
         {},
         {{1, 5, 6, 7}, {1, 5, 6, 7}}},
        {"two overlapping primaries", "", kOverlappingPrimaries, {}, {{1, 2, 3}, {3}}},
        {"primaries over the extended container, one of them inside it",
         "",
         kPrimariesOverTheContainer,
         {},
         {{2, 3, 4, 5}, {3, 5}}},
        {"a partition starting at sector 0", "", kStartingAtSectorZero, {}, {{1, 2}, {2}}},
        {"a logical over the next link's boot record",
         "",
         kLogicalOverTheNextRecord,
         {},
         {{5, 6, 7}, {6, 7}}},
        {"an extended chain that loops", "", kLoopingChain, {}, {{5, 6}, {5, 6}}},
        // Entries moved over the primary entry array (sectors 2 to 33) and
        // the backup one (32735 to 32766), with usable ranges to match.
        {"GPT entries over the primary and the backup entry arrays",
         "label: gpt\nstart=2048,size=4096,type=L\nstart=6144,size=4096,type=L\n"
         "start=10240,size=4096,type=L\n",
         {},
         {{0, 20, 6143}, {2, 10240, 32740}},
         {{1, 2, 3}, {2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = dir.File("disk.img");
        ASSERT_TRUE(MakeImage(image, 16 * MiB));
        if (!c.sfdisk.empty()) {
            ASSERT_TRUE(RunSfdisk(image, c.sfdisk));
        }
        if (!c.slots.empty()) {
            ASSERT_TRUE(WriteMbrSlots(image, c.slots));
        }
        if (!c.edits.empty()) {
            ASSERT_TRUE(EditGptEntries(image, c.edits, 20, 32767));
        }
        const Offered got = Discover(image);
        EXPECT_EQ(got.sources, c.want.sources);
        EXPECT_EQ(got.destinations, c.want.destinations);
    }
}

TEST(SafeDestinations, TableSectorsCountInTheDisksOwnSectorSize) {
    if (!IsRoot()) GTEST_SKIP() << "needs root for loop devices with 4096-byte sectors";
    // 64 MiB in 4096-byte sectors: 16384 sectors, the last one 16383; the
    // GPT's backup entries take 16379 to 16382.
    {
        SCOPED_TRACE("a GPT entry over the backup entry array");
        TempDir dir;
        const std::string image = dir.File("disk.img");
        ASSERT_TRUE(MakeImage(image, 64 * MiB));
        LoopDevice loop(image, 4096);
        ASSERT_TRUE(loop.Ok());
        ASSERT_TRUE(RunSfdisk(loop.Node(), "label: gpt\n,4M,L\n,4M,L\n,4M,L\n"));
        ASSERT_TRUE(EditGptEntries(loop.Node(), {{2, 2560, 16380}}, 0, 16383, 4096));
        const Offered got = Discover(loop.Node());
        EXPECT_EQ(got.sources, (Numbers{1, 2, 3}));
        EXPECT_EQ(got.destinations, (Numbers{1, 2}));
    }
    {
        // The second link's record is at sector 512 (2 MiB); the first
        // logical runs from 320 to 569.
        SCOPED_TRACE("a logical over the next link's boot record");
        TempDir dir;
        const std::string image = dir.File("disk.img");
        ASSERT_TRUE(MakeImage(image, 64 * MiB));
        ASSERT_TRUE(WriteMbrSlots(image,
                                  {{0, 0, 0x05, 256, 4096},
                                   {256, 0, 0x83, 64, 250},
                                   {256, 1, 0x05, 256, 1024},
                                   {512, 0, 0x83, 64, 100}},
                                  4096));
        LoopDevice loop(image, 4096);
        ASSERT_TRUE(loop.Ok());
        const Offered got = Discover(loop.Node());
        EXPECT_EQ(got.sources, (Numbers{5, 6}));
        EXPECT_EQ(got.destinations, (Numbers{6}));
    }
}

TEST(SafeDestinations, QueueJobRefusesAnUnsafeDestinationAndSaysWhy) {
    TempDir dir;
    const std::string clean = dir.File("clean.img");
    const std::string zero = dir.File("zero.img");
    const std::string overlapping = dir.File("overlapping.img");
    for (const std::string& image : {clean, zero, overlapping})
        ASSERT_TRUE(MakeImage(image, 16 * MiB));
    ASSERT_TRUE(RunSfdisk(clean, "label: dos\nstart=2048,size=4096,type=83\n"));
    ASSERT_TRUE(WriteMbrSlots(zero, kStartingAtSectorZero));
    ASSERT_TRUE(WriteMbrSlots(overlapping, kOverlappingPrimaries));
    platform::SetDriveTable({clean, zero, overlapping});

    std::vector<std::string> reasons;
    platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    ScriptedResponder responder;
    {
        CDiskDumpApp app;
        ASSERT_TRUE(app.InitInstance());
        app.RestartInventory();
        CDiskRecord* src = app.FindDiskByName("Drive0");
        CDiskRecord* d1 = app.FindDiskByName("Drive1");
        CDiskRecord* d2 = app.FindDiskByName("Drive2");
        ASSERT_TRUE(src && d1 && d2);
        app.QueueJob(src, src->FindPartition(1), d1, d1->FindPartition(1));
        app.QueueJob(src, src->FindPartition(1), d2, d2->FindPartition(2));
        EXPECT_EQ(app.GetQueueCount(), 0);
        app.QueueJob(src, src->FindPartition(1), d2, d2->FindPartition(3));
        app.QueueJob(src, src->FindPartition(1), d1, d1->FindPartition(2));
        EXPECT_EQ(app.GetQueueCount(), 2);
    }
    platform::SetReasonSink(nullptr);
    platform::SetDriveTable(std::vector<std::string>{});
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           "partition 1 of Drive1 not queued as a destination: it overlaps the "
                           "partition table's own sectors (disk bytes 0 to 511)",
                           "partition 2 of Drive2 not queued as a destination: it overlaps "
                           "partition 1 (disk bytes 1048576 to 5242879)"}));
    EXPECT_TRUE(responder.Shown().empty());
}

}  // namespace
