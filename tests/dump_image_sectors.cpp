// A dump onto a partition of an image file whose table counts 4096-byte
// sectors lands where the kernel puts that partition, and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/kernel/drive_table.h"
#include "tests/support/disk_images.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/sector_images.h"
#include "tests/support/size_units.h"

namespace {

using pelmo_test::MiB;
// 64 MiB leaves room for the three 8 MiB data partitions of the destination and the gaps their
// tables need.
constexpr uint64_t kImageBytes = 64 * MiB;

// Checks placement against the kernel's own reading of the table: partition 5 is located through
// the kernel, patterned and dumped onto, then the whole image is compared with what it held
// before.
TEST(DumpImageSectors, OntoALogicalPartitionOfA4096ByteSectorImage) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    pelmo_test::TempDir dir;
    const std::string src = dir.File("src.img");
    const std::string dst = dir.File("dst.img");
    ASSERT_TRUE(pelmo_test::MakeImage(src, kImageBytes));
    ASSERT_TRUE(pelmo_test::MakeImage(dst, kImageBytes));
    ASSERT_TRUE(pelmo_test::RunSfdisk(src, "label: dos\n,8M,83\n"));
    ASSERT_TRUE(pelmo_test::FillPattern(src, MiB, 8 * MiB, 11));
    // The sizes are in megabytes, so they mean the same in either sector size. The type 5 entry
    // takes the rest of the disk, and the last two entries become logical partitions 5 and 6
    // inside it.
    ASSERT_TRUE(
        pelmo_test::PartitionThroughLoop(dst, 4096, "label: dos\n,8M,83\n,,5\n,8M,83\n,8M,83\n"));
    const std::vector<pelmo_test::KernelPartition> kernel = pelmo_test::KernelPartitions(dst, 4096);
    auto p5 = std::find_if(kernel.begin(), kernel.end(),
                           [](const pelmo_test::KernelPartition& k) { return k.number == 5; });
    ASSERT_NE(p5, kernel.end());
    ASSERT_EQ(p5->length, 8 * MiB);
    // Every partition of the destination holds a pattern of its own.
    for (const pelmo_test::KernelPartition& k : kernel) {
        // Skips the extended partition: its range encloses the logical ones and their table
        // records, which a pattern would overwrite.
        if (k.type != "83") continue;
        // The partition number is the seed, and the source uses 11, so misplaced or missing data
        // shows up as a difference.
        ASSERT_TRUE(pelmo_test::FillPattern(dst, k.start, k.length, k.number));
    }
    const std::vector<uint8_t> before = pelmo_test::ReadBytes(dst, 0, kImageBytes);

    platform::SetDriveTable(std::vector<std::string>{src, dst});
    auto srcDisk = dump_test::DiscoverDisk(0);
    auto dstDisk = dump_test::DiscoverDisk(1);
    ASSERT_TRUE(srcDisk && dstDisk);
    EXPECT_EQ(srcDisk->GetSectorSize(), 512u);
    ASSERT_EQ(dstDisk->GetSectorSize(), 4096u);
    PARTITION_INFORMATION* srcPart = srcDisk->FindPartition(1);
    PARTITION_INFORMATION* dstPart = dstDisk->FindPartition(5);
    ASSERT_TRUE(srcPart && dstPart);
    // Sector counts taken as 512-byte units would put the start at one eighth of this offset.
    ASSERT_EQ(dstPart->StartingOffset.QuadPart, static_cast<LONGLONG>(p5->start));
    {
        // The events must exist before Open, which looks them up by name.
        dump_test::WriteEvents events;
        ScriptedResponder responder;
        CDumpJob job(srcDisk.get(), srcPart, dstDisk.get(), dstPart);
        ASSERT_EQ(job.Prepare(), 0);
        EXPECT_EQ(job.GetWindowLength() % 4096, 0u);
        ASSERT_EQ(job.Open(dump_test::WriteEvents::kOverlapName, dump_test::WriteEvents::kSyncName),
                  0);
        EXPECT_EQ(dump_test::RunPump(job, events).status, DumpComplete);
        job.Close();
        EXPECT_TRUE(responder.Shown().empty());
    }
    platform::SetDriveTable(std::vector<std::string>{});

    // Only partition 5 changes in the expected bytes, so a stray write to a table, a gap or a
    // neighbour also fails the comparison.
    std::vector<uint8_t> expected = before;
    const std::vector<uint8_t> copied = pelmo_test::ReadBytes(src, MiB, 8 * MiB);
    std::copy(copied.begin(), copied.end(), expected.begin() + p5->start);
    const int64_t diff =
        dump_test::FirstDifference(pelmo_test::ReadBytes(dst, 0, kImageBytes), expected);
    EXPECT_EQ(diff, -1) << "destination differs at byte " << diff;
    // The kernel finds the copy in the partition's own node.
    pelmo_test::LoopDevice loop(dst, 4096);
    ASSERT_TRUE(loop.Ok());
    EXPECT_EQ(pelmo_test::ReadBytes(loop.PartitionNode(5), 0, 8 * MiB), copied);
}

}  // namespace
