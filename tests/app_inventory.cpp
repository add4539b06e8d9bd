// The application's services over real disk-image files: discovery through
// the drive table, lookup by display name, Re-Start, queueing and the
// planning of the overall bar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/drive_table.h"
#include "tests/support/disk_images.h"
#include "tests/support/scripted_responder.h"

using pelmo_test::MakeImage;
using pelmo_test::RunSfdisk;
using pelmo_test::TempDir;

namespace {

constexpr uint64_t MiB = 1 << 20;

// An image with one partition of `sizeMiB` of the given type at 1 MiB.
std::string OnePartitionImage(const TempDir& dir, const std::string& name, unsigned sizeMiB,
                              const std::string& type = "7") {
    const std::string path = dir.File(name);
    EXPECT_TRUE(MakeImage(path, (sizeMiB + 2) * MiB));
    EXPECT_TRUE(RunSfdisk(path, "label: dos\nstart=2048, size=" + std::to_string(sizeMiB * 2048) +
                                    ", type=" + type + "\n"));
    return path;
}

std::vector<std::string> Names(COwnedList<CDiskRecord>* list) {
    std::vector<std::string> names;
    for (auto* node = list->GetHead(); node; node = node->GetNext())
        names.push_back(node->GetPayload()->GetDisplayName());
    return names;
}

// A disk record with one NTFS partition of the length at 1 MiB, made
// without a disk.
std::unique_ptr<CDiskRecord> OnePartitionRecord(const char* name, DWORD sectorSize,
                                                LONGLONG length) {
    DISK_GEOMETRY geometry{};
    geometry.BytesPerSector = sectorSize;
    struct {
        DWORD count = 1, signature = 0;
        PARTITION_INFORMATION entry{};
    } layout;
    layout.entry.PartitionNumber = 1;
    layout.entry.PartitionType = 7;
    layout.entry.StartingOffset.QuadPart = MiB;
    layout.entry.PartitionLength.QuadPart = length;
    return std::make_unique<CDiskRecord>(
        name, name, &geometry, reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(&layout), sizeof layout);
}

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(app.InitInstance()); }
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }
    TempDir dir;
    CDiskDumpApp app;
    ScriptedResponder responder;
};

TEST_F(AppTest, DiscoveryNamesFollowTheDriveNumber) {
    const std::string a = OnePartitionImage(dir, "a.img", 4);
    const std::string bare = dir.File("bare.img");
    ASSERT_TRUE(MakeImage(bare, 4 * MiB));  // no partition table: a disk without partitions
    platform::SetDriveTable({dir.File("missing.img"), a, bare, dir.File("gone.img"), a});

    std::unique_ptr<COwnedList<CDiskRecord>> list(CDiskDumpApp::DiscoverDisks());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Names(list.get()), (std::vector<std::string>{"Drive1", "Drive2", "Drive4"}));
    auto* first = list->GetHead()->GetPayload();
    EXPECT_STREQ(first->GetPath(), "\\\\.\\PhysicalDrive1");
    EXPECT_EQ(first->GetPartitionCount(), 1u);
    EXPECT_EQ(first->GetSectorSize(), 512u);
    EXPECT_EQ(first->GetPartition(0)->StartingOffset.QuadPart, static_cast<LONGLONG>(MiB));
    EXPECT_EQ(list->GetHead()->GetNext()->GetPayload()->GetPartitionCount(), 0u);
}

TEST_F(AppTest, DiscoveryWithNoDrivesGivesAnEmptyList) {
    platform::SetDriveTable(std::vector<std::string>{});
    std::unique_ptr<COwnedList<CDiskRecord>> list(CDiskDumpApp::DiscoverDisks());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCount(), 0);
}

TEST_F(AppTest, DrivesBeyondNineteenAreNeverProbed) {
    const std::string a = OnePartitionImage(dir, "a.img", 2);
    std::vector<std::string> table(21, dir.File("missing.img"));
    table[19] = a;
    table[20] = a;
    platform::SetDriveTable(table);
    std::unique_ptr<COwnedList<CDiskRecord>> list(CDiskDumpApp::DiscoverDisks());
    EXPECT_EQ(Names(list.get()), (std::vector<std::string>{"Drive19"}));
}

TEST_F(AppTest, FindDiskByNameComparesWholeNames) {
    const std::string a = OnePartitionImage(dir, "a.img", 2);
    std::vector<std::string> table(11, a);
    platform::SetDriveTable(table);
    app.RestartInventory();
    ASSERT_EQ(app.GetInventory()->GetCount(), 11);
    EXPECT_STREQ(app.FindDiskByName("Drive1")->GetDisplayName(), "Drive1");
    EXPECT_STREQ(app.FindDiskByName("Drive10")->GetDisplayName(), "Drive10");
    EXPECT_EQ(app.FindDiskByName("drive1"), nullptr);
    EXPECT_EQ(app.FindDiskByName("Drive11"), nullptr);
    EXPECT_EQ(app.FindDiskByName("\\\\.\\PhysicalDrive1"), nullptr);
}

TEST_F(AppTest, QueueUndoAndRestart) {
    const std::string a = OnePartitionImage(dir, "a.img", 2);
    const std::string b = OnePartitionImage(dir, "b.img", 3);
    platform::SetDriveTable({a, b});
    app.RestartInventory();
    CDiskRecord* d0 = app.FindDiskByName("Drive0");
    CDiskRecord* d1 = app.FindDiskByName("Drive1");
    ASSERT_TRUE(d0 && d1);

    app.QueueJob(d0, d0->FindPartition(1), d1, d1->FindPartition(1));
    app.QueueJob(d1, d1->FindPartition(1), d0, d0->FindPartition(1));
    EXPECT_EQ(app.GetQueueCount(), 2);
    // A job without a destination is never made.
    app.QueueJob(d0, d0->FindPartition(1), nullptr, nullptr);
    EXPECT_EQ(app.GetQueueCount(), 2);
    app.Undo();
    ASSERT_EQ(app.GetQueueCount(), 1);
    EXPECT_EQ(app.GetQueue()->GetHead()->GetPayload()->GetSrcDisk(), d0);
    app.Undo();
    app.Undo();  // on an empty queue: nothing
    EXPECT_EQ(app.GetQueueCount(), 0);

    app.QueueJob(d0, d0->FindPartition(1), d1, d1->FindPartition(1));
    app.RestartInventory();  // deletes the queued job before the records it points into
    EXPECT_EQ(app.GetQueueCount(), 0);
    EXPECT_EQ(app.GetInventory()->GetCount(), 2);
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(AppTest, QueueJobWhosePreparationFailsLeavesTheQueue) {
    // 4096-byte sector size on one side and a length of 2 MiB + 512 bytes: the
    // whole-sector question; Yes abandons the job.
    auto src = OnePartitionRecord("Drive0", 512, 2 * MiB + 512);
    auto dst = OnePartitionRecord("Drive1", 4096, 2 * MiB + 512);
    responder.Answer(IDYES);
    app.QueueJob(src.get(), src->GetPartition(0), dst.get(), dst->GetPartition(0));
    EXPECT_EQ(app.GetQueueCount(), 0);
    ASSERT_EQ(responder.Shown().size(), 1u);
    EXPECT_EQ(responder.Shown()[0].flags, MB_ICONWARNING | MB_YESNO);
    responder.Answer(IDNO);
    app.QueueJob(src.get(), src->GetPartition(0), dst.get(), dst->GetPartition(0));
    EXPECT_EQ(app.GetQueueCount(), 1);
    app.GetQueue()->RemoveAll();
}

TEST_F(AppTest, PlanRangesTilesTheOverallBar) {
    struct Case {
        std::vector<LONGLONG> lengths;
        std::vector<std::pair<int, int>> ranges;
    } cases[] = {
        {{10 * MiB, 10 * MiB, 10 * MiB}, {{0, 33}, {33, 66}, {66, 100}}},
        {{1000LL * 1000 * 1000, 3000LL * 1000 * 1000}, {{0, 25}, {25, 100}}},
        {{5 * MiB}, {{0, 100}}},
        {{0, 0}, {{0, 0}, {0, 100}}},  // nothing to copy: no division by zero
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<CDiskRecord>> records;
        for (LONGLONG length : c.lengths) {
            records.push_back(OnePartitionRecord("p", 512, length));
            CDiskRecord* r = records.back().get();
            app.QueueJob(r, r->GetPartition(0), r, r->GetPartition(0));
        }
        ASSERT_EQ(app.GetQueueCount(), static_cast<int>(c.lengths.size()));
        app.PlanRanges();
        std::vector<std::pair<int, int>> ranges;
        for (auto* node = app.GetQueue()->GetHead(); node; node = node->GetNext())
            ranges.emplace_back(node->GetPayload()->GetRangeStart(),
                                node->GetPayload()->GetRangeEnd());
        EXPECT_EQ(ranges, c.ranges);
        app.GetQueue()->RemoveAll();
    }
}

TEST_F(AppTest, LeavingWithoutCompletedDumpsSaysNothing) {
    app.SetRunState(Exiting);
    EXPECT_EQ(app.OnIdle(0), 0);
    EXPECT_TRUE(responder.Shown().empty());
    EXPECT_EQ(app.OnIdle(1), 0);  // a late idle call after leaving does nothing more
    EXPECT_TRUE(responder.Shown().empty());
}

TEST_F(AppTest, EventsAreCreatedInSlotOrder) {
    for (int slot = 0; slot < EventSlotCount; ++slot) {
        ASSERT_NE(app.GetEvent(static_cast<EventSlot>(slot)), nullptr);
        HANDLE other = OpenEventA(EVENT_ALL_ACCESS, FALSE, kEventNames[slot]);
        ASSERT_NE(other, nullptr) << kEventNames[slot];
        SetEvent(other);
        HANDLE mine = app.GetEvent(static_cast<EventSlot>(slot));
        EXPECT_EQ(WaitForMultipleObjects(1, &mine, FALSE, 0), WAIT_OBJECT_0);
        CloseHandle(other);
    }
}

}  // namespace
