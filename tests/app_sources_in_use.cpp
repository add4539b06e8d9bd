// Sources that the system uses while they would be copied: a read-write
// mount or an active swap reached through a loop device over the source
// image is found before Execute; a read-only mount or a mounted sibling is not.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"
#include "tests/support/disk_images.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

namespace {

using pelmo_test::MiB;
// In 512-byte sectors: partition 1 starts at 2048 (1 MiB) and runs 16384 sectors (8 MiB) up to
// 18432, where partition 2 starts and runs to 34816 (17 MiB), inside the 20 MiB images. The case
// with a loop device by offset repeats partition 1's numbers, so change both together.
const char kTwoLinux[] =
    "label: dos\nstart=2048, size=16384, type=83\nstart=18432, size=16384, type=83\n";

TEST(SourcesInUse, ReadWriteUsesOfTheSourceAreFoundAndNothingElse) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
    pelmo_test::TempDir dir;
    const std::string src = dir.File("src.img"), dst = dir.File("dst.img");
    for (const std::string& image : {src, dst}) {
        ASSERT_TRUE(pelmo_test::MakeImage(image, 20 * MiB));
        ASSERT_TRUE(pelmo_test::RunSfdisk(image, kTwoLinux));
    }
    // What a set-up acquires, released in the reverse order of use: swap off, then the mount, and
    // the loop device last, since both of the others sit on it.
    struct Held {
        std::unique_ptr<pelmo_test::LoopDevice> loop;
        std::unique_ptr<pelmo_test::Mount> mount;
        bool swapOn = false;
        std::string swapNode;
        ~Held() {
            if (swapOn) pelmo_test::RunProgram({"swapoff", swapNode}, "", nullptr, true);
            mount.reset();
        }
    };
    // Each set-up makes its use of the source image; `expect` is the line
    // the check gives for Drive0 Partition 1, or "" for none.
    struct Case {
        const char* what;
        std::function<void(Held&)> setUp;
        const char* expect;
    };
    // The cases share one source image, so a node may still hold the file system of an earlier
    // case; -F makes mkfs.ext4 go ahead anyway.
    auto mkfs = [](const std::string& node) {
        return pelmo_test::RunProgram({"mkfs.ext4", "-q", "-F", node}, "", nullptr, true) == 0;
    };
    const std::vector<Case> cases = {
        {"partition mounted read-write",
         [&](Held& h) {
             h.loop = std::make_unique<pelmo_test::LoopDevice>(src);
             ASSERT_TRUE(h.loop->Ok() && mkfs(h.loop->PartitionNode(1)));
             h.mount = std::make_unique<pelmo_test::Mount>(h.loop->PartitionNode(1));
         },
         "Drive0 Partition 1 (mounted read-write)"},
        {"partition mounted read-only",
         [&](Held& h) {
             h.loop = std::make_unique<pelmo_test::LoopDevice>(src);
             ASSERT_TRUE(h.loop->Ok() && mkfs(h.loop->PartitionNode(1)));
             // The mkfs above has finished writing by now, and a read-only mount is not counted as
             // a use.
             h.mount = std::make_unique<pelmo_test::Mount>(h.loop->PartitionNode(1), "ro");
         },
         ""},
        {"the sibling partition mounted read-write",
         [&](Held& h) {
             h.loop = std::make_unique<pelmo_test::LoopDevice>(src);
             ASSERT_TRUE(h.loop->Ok() && mkfs(h.loop->PartitionNode(2)));
             // Partition 2 covers 9 to 17 MiB of the image, so writes there leave partition 1's
             // bytes alone although both share one loop device.
             h.mount = std::make_unique<pelmo_test::Mount>(h.loop->PartitionNode(2));
         },
         ""},
        {"loop device by offset over the partition, mounted read-write",
         [&](Held& h) {
             // Offset 1 MiB and length 8 MiB are exactly partition 1's bytes. The whole device is
             // the file system, hence Node() and no partition node; the check has to match it by
             // the range it covers.
             h.loop = std::make_unique<pelmo_test::LoopDevice>(src, 0, MiB, 8 * MiB);
             ASSERT_TRUE(h.loop->Ok() && mkfs(h.loop->Node()));
             h.mount = std::make_unique<pelmo_test::Mount>(h.loop->Node());
         },
         "Drive0 Partition 1 (mounted read-write)"},
        {"partition used as swap",
         [&](Held& h) {
             h.loop = std::make_unique<pelmo_test::LoopDevice>(src);
             h.swapNode = h.loop->PartitionNode(1);
             ASSERT_EQ(pelmo_test::RunProgram({"mkswap", h.swapNode}, "", nullptr, true), 0);
             // Recorded and not asserted, because the system may refuse swapon even to root; the
             // loop below then skips the case.
             h.swapOn = pelmo_test::RunProgram({"swapon", h.swapNode}, "", nullptr, true) == 0;
         },
         "Drive0 Partition 1 (active swap)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the mount or swap is gone before the next set-up works on
        // the same image.
        Held held;
        // An ASSERT_ that fails inside the set-up returns from the lambda only, not from the test.
        c.setUp(held);
        if (held.mount) {
            ASSERT_TRUE(held.mount->Ok());
        }
        if (!held.swapNode.empty() && !held.swapOn) {
            std::printf("skipped \"%s\": swapon is not allowed here\n", c.what);
            continue;
        }
        CDiskDumpApp app;
        ASSERT_TRUE(app.InitInstance());
        // The order of the images gives the names: src becomes Drive0 and dst Drive1. The table
        // must be set before RestartInventory, which builds the records from it.
        platform::SetDriveTable(std::vector<std::string>{src, dst});
        ScriptedResponder responder;
        app.RestartInventory();
        CDiskRecord* s = app.FindDiskByName("Drive0");
        CDiskRecord* d = app.FindDiskByName("Drive1");
        ASSERT_TRUE(s && d);
        app.QueueJob(s, s->FindPartition(1), d, d->FindPartition(1));
        ASSERT_EQ(app.GetQueueCount(), 1);
        std::vector<std::string> reasons;
        // Installed after QueueJob, so `reasons` holds only lines reported by FindSourcesInUse.
        // The sink refers to a local vector and is removed right after the call.
        platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
        const std::vector<std::string> found = app.FindSourcesInUse();
        platform::SetReasonSink(nullptr);
        if (*c.expect) {
            EXPECT_EQ(found, std::vector<std::string>{c.expect});
            ASSERT_EQ(reasons.size(), 1u);
            // rfind with position 0 tests for a prefix; the text after "is in use: " is left open.
            EXPECT_EQ(reasons[0].rfind("source Drive0 Partition 1 (" + src + ") is in use: ", 0),
                      0u)
                << reasons[0];
        } else {
            // The streamed message is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(found.empty()) << found.front();
            EXPECT_TRUE(reasons.empty());
        }
        platform::SetDriveTable(std::vector<std::string>{});
    }
}

}  // namespace
