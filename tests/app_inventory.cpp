// The application's services over real disk-image files: discovery through
// the drive table, lookup by display name, Re-Start, queueing and the
// planning of the overall bar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"
#include "tests/support/disk_images.h"
#include "tests/support/expected_texts.h"
#include "tests/support/hang_guard.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/reasons.h"
#include "tests/support/size_units.h"

using pelmo_test::MakeImage;
using pelmo_test::RunSfdisk;
using pelmo_test::TempDir;

namespace {

using pelmo_test::Reasons;

using pelmo_test::MiB;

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

// The disk record whose drive is the device or file `path` now, or null.
CDiskRecord* RecordOf(COwnedList<CDiskRecord>* list, const std::string& path) {
    for (auto* node = list->GetHead(); node; node = node->GetNext()) {
        unsigned number = 0;
        if (!platform::ParseDriveName(node->GetPayload()->GetPath(), &number)) continue;
        const platform::DriveEntry* entry = platform::LookupDrive(number);
        if (entry && entry->path == path) return node->GetPayload();
    }
    return nullptr;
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

// Started with paths, each Re-Start probes the same paths again: a path that
// was missing and exists now is listed under its own number, a removed one
// is gone, a new partition table shows its partitions, and the other drives
// keep their names throughout.
TEST_F(AppTest, RestartProbesTheGivenPathsAgain) {
    const std::string a = OnePartitionImage(dir, "a.img", 4);
    const std::string later = dir.File("later.img");
    const std::string b = OnePartitionImage(dir, "b.img", 2);
    platform::UseDrivePaths({a, later, b});
    Reasons reasons;

    app.RestartInventory();
    EXPECT_EQ(Names(app.GetInventory()), (std::vector<std::string>{"Drive0", "Drive2"}));
    EXPECT_EQ(reasons.Take(),
              std::vector<std::string>{later + ": No such file or directory; left out"});

    OnePartitionImage(dir, "later.img", 3);
    app.RestartInventory();
    EXPECT_EQ(Names(app.GetInventory()), (std::vector<std::string>{"Drive0", "Drive1", "Drive2"}));
    ASSERT_NE(app.FindDiskByName("Drive1"), nullptr);
    EXPECT_EQ(app.FindDiskByName("Drive1")->GetPartitionCount(), 1u);
    EXPECT_EQ(RecordOf(app.GetInventory(), later), app.FindDiskByName("Drive1"));
    EXPECT_TRUE(reasons.Take().empty());

    ASSERT_TRUE(RunSfdisk(a, "label: dos\nstart=2048, size=2048, type=83\nsize=2048, type=7\n"));
    ASSERT_EQ(unlink(b.c_str()), 0);
    app.RestartInventory();
    EXPECT_EQ(Names(app.GetInventory()), (std::vector<std::string>{"Drive0", "Drive1"}));
    CDiskRecord* d0 = app.FindDiskByName("Drive0");
    ASSERT_NE(d0, nullptr);
    ASSERT_EQ(d0->GetPartitionCount(), 2u);
    EXPECT_EQ(d0->FindPartition(2)->PartitionType, 7);
    EXPECT_EQ(reasons.Take(),
              std::vector<std::string>{b + ": No such file or directory; left out"});
}

// Started without paths, each Re-Start looks at the machine again: a loop
// device attached since is listed with its partitions, and once detached it
// is gone. Other processes may attach loop devices meanwhile; when they push
// this one past the twentieth drive, the line that names the left-out disks
// must name it.
TEST_F(AppTest, RestartWithoutPathsSeesALoopDeviceComeAndGo) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(MakeImage(image, 8 * MiB));
    ASSERT_TRUE(
        RunSfdisk(image, "label: dos\nstart=2048, size=4096, type=83\nsize=4096, type=7\n"));
    platform::UseMachineDrives();
    Reasons reasons;
    app.RestartInventory();
    std::string node;
    {
        pelmo_test::LoopDevice loop(image);
        ASSERT_TRUE(loop.Ok());
        node = loop.Node();
        reasons.Take();
        app.RestartInventory();
        if (CDiskRecord* disk = RecordOf(app.GetInventory(), node)) {
            EXPECT_EQ(disk->GetPartitionCount(), 2u);
        } else {
            bool named = false;
            for (const std::string& line : reasons.Take())
                named = named || (line.find("left out: ") != std::string::npos &&
                                  line.find(loop.Name()) != std::string::npos);
            EXPECT_TRUE(named) << node << " is neither listed nor named as left out";
            std::printf("%s is past the twentieth drive: only its line was checked\n",
                        node.c_str());
        }
    }
    app.RestartInventory();
    // The node may have been taken by another process since; it must not be
    // this image's any more.
    if (RecordOf(app.GetInventory(), node)) {
        std::ifstream backing("/sys/block/" + node.substr(5) + "/loop/backing_file");
        std::string file;
        std::getline(backing, file);
        EXPECT_NE(file, image) << node << " still listed after it was detached";
    }
}

// Paths that are not disks, given with two disk images: each one gets one
// line naming the path and the reason, keeps its drive number with no disk
// behind it, and the start-up goes on with the images. Neither the table nor
// discovery opens a FIFO or a character device, and nothing waits on the
// FIFO: the start-up runs in a child process, which must end within 20 s.
TEST_F(AppTest, PathsThatAreNotDisksAreLeftOutWithOneLineEach) {
    const std::string a = OnePartitionImage(dir, "a.img", 2);
    const std::string b = OnePartitionImage(dir, "b.img", 3);
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string reason;
        bool watch;  // no other process opens it
    };
    std::vector<Case> cases = {
        {fifo, "not a disk or disk-image file (a FIFO)", true},
        {"/dev/null", "not a disk or disk-image file (a character device)", false},
        {dir.File("missing.img"), "No such file or directory", false},
        {folder, "not a disk or disk-image file (a directory)", true},
    };
    // A character device node of our own, which nothing else opens.
    const std::string node = dir.File("null");
    if (pelmo_test::IsRoot() && mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        cases.push_back({node, "not a disk or disk-image file (a character device)", true});
    else
        std::printf("no character device node of our own: needs root\n");

    std::vector<std::string> paths = {a};
    std::vector<std::string> expected;
    pelmo_test::OpenWatch watch;
    for (const Case& c : cases) {
        paths.push_back(c.path);
        expected.push_back(c.path + ": " + c.reason + "; left out");
        if (c.watch) {
            ASSERT_TRUE(watch.Watch(c.path)) << c.path;
        }
    }
    paths.push_back(b);
    platform::UseDrivePaths(paths);
    const pelmo_test::ChildResult child = pelmo_test::RunInChild(
        [&] {
            std::string out;
            {
                Reasons reasons;
                app.RestartInventory();
                for (const std::string& line : reasons.Take()) out += "reason " + line + "\n";
            }
            for (auto* n = app.GetInventory()->GetHead(); n; n = n->GetNext())
                out += "disk " + std::string(n->GetPayload()->GetDisplayName()) + " " +
                       std::to_string(n->GetPayload()->GetPartitionCount()) + "\n";
            return out;
        },
        20);
    ASSERT_TRUE(child.ended) << "the start-up still waits after 20 s; it wrote:\n" << child.output;
    std::vector<std::string> reasons, disks;
    std::stringstream lines(child.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 7, "reason ") == 0) reasons.push_back(line.substr(7));
        if (line.compare(0, 5, "disk ") == 0) disks.push_back(line.substr(5));
    }
    EXPECT_EQ(reasons, expected);
    const std::string last = "Drive" + std::to_string(paths.size() - 1);
    EXPECT_EQ(disks, (std::vector<std::string>{"Drive0 1", last + " 1"}));
    for (const Case& c : cases) {
        if (c.watch) {
            EXPECT_EQ(watch.Opens(c.path), 0) << c.path << " was opened";
        }
    }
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
    // Only the 3 MiB partition queued onto the 2 MiB one asked, answered No.
    EXPECT_EQ(responder.Texts(),
              std::vector<std::string>{expected_text::LongerSourceUnknown("1 MB")});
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
            records.push_back(OnePartitionRecord("q", 512, length));
            CDiskRecord* src = records[records.size() - 2].get();
            CDiskRecord* dst = records.back().get();
            app.QueueJob(src, src->GetPartition(0), dst, dst->GetPartition(0));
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
