// The drive table: the order of the machine's disks and the limit of twenty,
// and the paths that are not disks, which are never opened.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/kernel/report.h"
#include "tests/support/hang_guard.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"

namespace kernel_test {
namespace {

using pelmo_test::ChildResult;
using pelmo_test::LoopDevice;
using pelmo_test::OpenWatch;
using pelmo_test::RunInChild;
using pelmo_test::TempDir;

TEST(DriveOrder, MachineDisksComeFirstEachKindInNaturalOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> names;  // as /sys/block lists them
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"every kind, shuffled",
         {"loop10",  "sr0",   "sdaa", "dm-10", "nvme10n1", "md127",   "vdb",
          "loop2",   "zram0", "sdb",  "nbd1",  "hda",      "mmcblk1", "sda",
          "nvme1n1", "xvda",  "dm-2", "ram0",  "pmem0",    "md0",     "nvme0n1",
          "mmcblk0", "sdz",   "nbd0", "vda",   "xvdb",     "nvme0n2"},
         {"nvme0n1", "nvme0n2", "nvme1n1", "nvme10n1", "sda",     "sdb",     "sdz",   "sdaa",
          "vda",     "vdb",     "xvda",    "xvdb",     "mmcblk0", "mmcblk1", "hda",   "pmem0",
          "md0",     "md127",   "dm-2",    "dm-10",    "nbd0",    "nbd1",    "loop2", "loop10"}},
        {"a machine full of snaps, in bytewise order",
         {"loop0", "loop1", "loop10", "loop11", "loop2", "loop3", "loop4", "loop5", "loop6",
          "loop7", "loop8", "loop9", "nvme0n1", "sda", "sdb"},
         {"nvme0n1", "sda", "sdb", "loop0", "loop1", "loop2", "loop3", "loop4", "loop5", "loop6",
          "loop7", "loop8", "loop9", "loop10", "loop11"}},
        {"eMMC boot areas after their disk",
         {"mmcblk0boot1", "mmcblk0", "mmcblk0boot0", "mmcblk10", "mmcblk2"},
         {"mmcblk0", "mmcblk0boot0", "mmcblk0boot1", "mmcblk2", "mmcblk10"}},
        {"never disks", {"ram0", "ram15", "zram0", "sr0", "sr1"}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::OrderDiskNames(c.names), c.order);
    }
}

// A name of a kind that is a disk of the machine, not one made of other
// devices or files.
bool IsMachineDiskName(const std::string& name) {
    for (const char* prefix : {"nvme", "sd", "vd", "xvd", "mmcblk"})
        if (name.compare(0, strlen(prefix), prefix) == 0) return true;
    return false;
}

std::vector<std::string> SysBlockNames() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/block")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

// The number of a loop device's name, or -1 for another name.
int LoopNumber(const std::string& name) {
    if (name.compare(0, 4, "loop") != 0) return -1;
    return std::atoi(name.c_str() + 4);
}

// The names of a list, "a, b, c", and how many a long one leaves unnamed
// at its end: "a, b and 7 more".
std::vector<std::string> SplitList(const std::string& text, unsigned long* unnamed) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        items.push_back(item);
    }
    *unnamed = 0;
    const std::string more = " more";
    if (!items.empty() && items.back().size() > more.size() &&
        items.back().compare(items.back().size() - more.size(), more.size(), more) == 0) {
        const size_t and_at = items.back().rfind(" and ");
        if (and_at != std::string::npos) {
            *unnamed = std::strtoul(items.back().c_str() + and_at + 5, nullptr, 10);
            items.back().erase(and_at);
        }
    }
    return items;
}

// More than twenty disks: the table keeps the first twenty in drive order,
// the machine's own disks ahead of every loop device, and one line names the
// rest. Whatever other processes attach meanwhile, each of this test's loop
// devices is either in the table or named in the line, or, on a machine
// with so many that the line names only the first, among those it counts
// after them.
TEST(DriveTable, MoreThanTwentyDisksKeepTheMachinesDisksAndNameTheRest) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    TempDir dir;
    std::vector<std::unique_ptr<LoopDevice>> loops;
    for (int i = 0; i < 22; ++i) {
        const std::string image = dir.File("disk" + std::to_string(i) + ".img");
        ASSERT_TRUE(pelmo_test::MakeImage(image, 1 << 20));
        loops.push_back(std::make_unique<LoopDevice>(image));
        ASSERT_TRUE(loops.back()->Ok());
    }

    std::vector<std::string> reasons;
    platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    platform::UseMachineDrives();
    platform::RebuildDriveTable();
    platform::SetReasonSink(nullptr);
    std::vector<std::string> table;
    for (unsigned n = 0; const platform::DriveEntry* e = platform::LookupDrive(n); ++n) {
        ASSERT_EQ(e->path.compare(0, 5, "/dev/"), 0) << e->path;
        table.push_back(e->path.substr(5));
    }
    platform::SetDriveTable(std::vector<std::string>{});

    ASSERT_EQ(table.size(), 20u);
    ASSERT_EQ(reasons.size(), 1u);
    const std::string& line = reasons[0];
    const std::string listing = " disks found; listing the first 20; left out: ";
    const size_t at = line.find(listing);
    ASSERT_NE(at, std::string::npos) << line;
    const unsigned long found = std::strtoul(line.substr(0, at).c_str(), nullptr, 10);
    unsigned long unnamed = 0;
    const std::vector<std::string> left = SplitList(line.substr(at + listing.size()), &unnamed);
    EXPECT_EQ(found, 20 + left.size() + unnamed) << line;

    // The machine's own disks come first, all of them.
    size_t machine = 0;
    while (machine < table.size() && IsMachineDiskName(table[machine])) ++machine;
    for (size_t i = machine; i < table.size(); ++i)
        EXPECT_FALSE(IsMachineDiskName(table[i])) << table[i] << " after a loop device";
    for (const std::string& name : SysBlockNames()) {
        if (IsMachineDiskName(name) && machine < table.size()) {
            EXPECT_NE(std::find(table.begin(), table.begin() + machine, name),
                      table.begin() + machine)
                << name << " is not among the first drives";
        }
    }
    // Loop devices by number (loop9 before loop10), the left-out ones after.
    int last = -1;
    for (const std::string& name : table) {
        if (LoopNumber(name) < 0) continue;
        EXPECT_GT(LoopNumber(name), last) << name;
        last = LoopNumber(name);
    }
    for (const std::string& name : left) {
        EXPECT_FALSE(IsMachineDiskName(name)) << name << " left out";
        if (LoopNumber(name) >= 0) {
            EXPECT_GT(LoopNumber(name), last) << name << " left out";
        }
    }
    const int lastNamed = left.empty() ? last : LoopNumber(left.back());
    for (const auto& loop : loops) {
        const bool listed = std::find(table.begin(), table.end(), loop->Name()) != table.end();
        const bool named = std::find(left.begin(), left.end(), loop->Name()) != left.end();
        const bool counted =
            !listed && !named && unnamed > 0 && LoopNumber(loop->Name()) > lastNamed;
        EXPECT_TRUE(listed != named || counted)
            << loop->Name() << (listed ? " listed and left out" : " lost");
    }
}

// More than twenty paths: the first twenty are the drives, from the first
// lookup on, and one line names the rest.
TEST(DriveTable, MoreThanTwentyPathsUseTheFirstTwentyAndNameTheRest) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 23; ++i) {
        paths.push_back(dir.File("disk" + std::to_string(i) + ".img"));
        ASSERT_TRUE(pelmo_test::MakeImage(paths.back(), 1 << 20));
    }
    std::vector<std::string> reasons;
    platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    platform::UseDrivePaths(paths);
    const platform::DriveEntry* last = platform::LookupDrive(19);
    const bool beyond = platform::LookupDrive(20) != nullptr;
    platform::SetReasonSink(nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->path, paths[19]);
    EXPECT_FALSE(beyond);
    EXPECT_EQ(reasons, std::vector<std::string>{"23 paths given; using the first 20; left out: " +
                                                paths[20] + ", " + paths[21] + ", " + paths[22]});
    platform::SetDriveTable(std::vector<std::string>{});
}

// Paths that are neither a block device nor a regular file, set straight in
// the table: CreateFileA fails at once with ERROR_FILE_NOT_FOUND, for reading
// and for writing, without opening them. The image file, opened, shows that
// the watch sees opens. Runs in a child process, so that an open that waits
// for a FIFO's writer fails the test instead of holding it up.
TEST(DriveTable, CreateFileOpensNoPathThatIsNotADisk) {
    TempDir dir;
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(pelmo_test::MakeImage(image, 1 << 20));
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool watch;  // no other process opens it
        bool opens;
    };
    const std::string folder = dir.File("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::vector<Case> cases = {
        {fifo, true, false},                      // an open waits for a writer
        {"/dev/null", false, false},              // a character device
        {folder, true, false},                    // a directory
        {dir.File("missing.img"), false, false},  // nothing
        {image, true, true},                      // a disk-image file
    };
    // A character device node of our own, which nothing else opens.
    const std::string node = dir.File("null");
    if (pelmo_test::IsRoot() && mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        cases.push_back({node, true, false});
    else
        std::printf("no character device node of our own: needs root\n");

    std::vector<std::string> table;
    OpenWatch watch;
    for (const Case& c : cases) {
        table.push_back(c.path);
        if (c.watch) {
            ASSERT_TRUE(watch.Watch(c.path)) << c.path;
        }
    }
    platform::SetDriveTable(table);
    const ChildResult child = RunInChild(
        [&] {
            std::string out;
            for (size_t n = 0; n < table.size(); ++n) {
                const std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
                for (DWORD access : {GENERIC_READ, GENERIC_READ | GENERIC_WRITE}) {
                    SetLastError(0);
                    HANDLE h = OpenDrive(name.c_str(), access,
                                         access & GENERIC_WRITE
                                             ? FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING
                                             : FILE_ATTRIBUTE_NORMAL);
                    out += std::to_string(h == INVALID_HANDLE_VALUE ? GetLastError() : 0) + " ";
                    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
                }
                out += "\n";
            }
            return out;
        },
        20);
    platform::SetDriveTable(std::vector<std::string>{});
    ASSERT_TRUE(child.ended) << "CreateFileA still waiting after 20 s; it answered:\n"
                             << child.output;
    std::stringstream lines(child.output);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const std::string fails = std::to_string(ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(line, c.opens ? "0 0 " : fails + " " + fails + " ");
        if (c.watch) {
            EXPECT_EQ(watch.Opens(c.path) > 0, c.opens);
        }
    }
}

}  // namespace
}  // namespace kernel_test
