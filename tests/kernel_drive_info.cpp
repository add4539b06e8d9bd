// What the description of a drive tells an administrator: the path, the
// size in binary units and exactly, how the disk is attached, and for a
// partition the file system, label and UUID in its own bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/drive_info.h"
#include "platform/kernel/drive_table.h"
#include "tests/support/disk_images.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

namespace {

using platform::DescribeDrive;
using platform::PartitionBytes;
using Lines = std::vector<std::string>;

using pelmo_test::MiB;

// Takes the first list by value, so a caller can append to the same disk lines for case after case
// without changing them.
Lines Join(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An ext4 file system with its label and UUID in the bytes [offset,
// offset + length) of the image or device.
bool MakeExt4(const std::string& path, const char* label, const char* uuid, uint64_t offset = 0,
              uint64_t length = 0) {
    // -F lets mkfs.ext4 go ahead without asking when the target is a plain image file and not a
    // block device.
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F", "-L", label, "-U", uuid};
    // With offset 0 the option is left out and the file system starts at the first byte, which is
    // what a partition node needs.
    if (offset) argv.insert(argv.end(), {"-E", "offset=" + std::to_string(offset)});
    argv.push_back(path);
    // The size operand must follow the path. It counts KiB, so 4 MiB goes in as "4096k", and a
    // length that is no multiple of 1024 would be rounded down. Without it the file system would
    // not stop at the partition's end and could run into the next one.
    if (length) argv.push_back(std::to_string(length / 1024) + "k");
    return pelmo_test::RunProgram(argv, "", nullptr, true) == 0;
}

class DriveInfoTest : public ::testing::Test {
  protected:
    // The drive table outlives a single test, so it is emptied here, before dir is destroyed;
    // otherwise a later test could find this one's paths in it.
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }
    pelmo_test::TempDir dir;
};

TEST(DriveInfoText, SizesReadInBinaryUnitsWithTheExactCount) {
    // Below 1024 the exact count stands alone; from there on one decimal is shown and the count
    // follows in brackets. 15376000000 / 1073741824 is 14.32, hence "14.3 GiB".
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB (1024 bytes)"},
        {1536, "1.5 KiB (1536 bytes)"},
        {5 * MiB + 1, "5.0 MiB (5242881 bytes)"},
        {17179869184ull, "16.0 GiB (17179869184 bytes)"},
        {15376000000ull, "14.3 GiB (15376000000 bytes)"},
        // Rounds up into the next unit instead of reading 1024.0 of this one.
        {MiB - 1, "1.0 MiB (1048575 bytes)"},
        {(1ull << 40) - 1, "1.0 TiB (1099511627775 bytes)"},
        {UINT64_MAX, "16.0 EiB (18446744073709551615 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FormatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(DriveInfoText, TransportComesFromTheDevicePathInSysfs) {
    // Plain strings, so no such hardware is needed. One path can match several transports, and the
    // more telling one wins: the usb, ata and virtio paths also run through a SCSI host, and
    // "scsi" is expected only where nothing else shows. loop3 and dm-0 share a directory, so there
    // the device's own name decides.
    const struct {
        const char* path;
        const char* transport;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/"
         "sdb",
         "usb"},
        // An NVMe disk in a USB enclosure is attached by USB.
        {"/sys/devices/pci0000:00/0000:00:14.0/usb4/4-2/4-2:1.0/host7/target7:0:0/7:0:0:0/block/"
         "sdc",
         "usb"},
        {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme"},
        {"/sys/devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1", "nvme"},
        {"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sata"},
        {"/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "virtio"},
        // virtio-scsi: the SCSI host sits on a virtio device.
        {"/sys/devices/pci0000:00/0000:00:05.0/virtio2/host0/target0:0:0/0:0:0:0/block/sda",
         "virtio"},
        {"/sys/devices/platform/fe320000.mmc/mmc_host/mmc1/mmc1:59b4/block/mmcblk1", "mmc"},
        {"/sys/devices/virtual/block/loop3", "loop"},
        {"/sys/devices/pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0/block/sdd", "scsi"},
        {"/sys/devices/virtual/block/dm-0", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::TransportOfSysfsPath(c.path), c.transport) << c.path;
}

TEST_F(DriveInfoTest, ImageFileDescribesEachPartitionFromItsOwnBytes) {
    // 1: ext4 "alpha" at 1 MiB, 2: ext4 "beta" at 5 MiB, 3: nothing, at 9 MiB.
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(pelmo_test::MakeImage(image, 12 * MiB));
    // No starts are given, so sfdisk puts the first partition at 1 MiB and each next one behind
    // it: 1 + 4 = 5, 5 + 4 = 9, and the last ends at 11 of the 12 MiB.
    ASSERT_TRUE(pelmo_test::RunSfdisk(image, "label: dos\nsize=4MiB\nsize=4MiB\nsize=2MiB\n"));
    // The two UUIDs differ only in their second group, and the labels differ too, so reading the
    // wrong partition's bytes shows up.
    const char* uuidA = "5a3c9d2e-1111-4c3b-9f00-0123456789ab";
    const char* uuidB = "5a3c9d2e-2222-4c3b-9f00-0123456789ab";
    ASSERT_TRUE(MakeExt4(image, "alpha", uuidA, 1 * MiB, 4 * MiB));
    ASSERT_TRUE(MakeExt4(image, "beta", uuidB, 5 * MiB, 4 * MiB));
    const std::string missing = dir.File("gone.img");
    platform::SetDriveTable({image, missing, "/dev/null"});

    // Without a range only the disk itself is described. An image file gets no transport line.
    const Lines disk = {"Image file: " + image, "Size: 12.0 MiB (12582912 bytes)"};
    EXPECT_EQ(DescribeDrive(0), disk);

    // A range is its first byte and its length, not a partition number: {5 MiB, 4 MiB} reads as
    // 4194304 bytes from byte 5242880.
    const struct {
        PartitionBytes range;
        Lines lines;
    } cases[] = {
        {{1 * MiB, 4 * MiB},
         {"Partition: 4.0 MiB (4194304 bytes) from byte 1048576", "File system: ext4",
          "Label: alpha", std::string("UUID: ") + uuidA}},
        {{5 * MiB, 4 * MiB},
         {"Partition: 4.0 MiB (4194304 bytes) from byte 5242880", "File system: ext4",
          "Label: beta", std::string("UUID: ") + uuidB}},
        {{9 * MiB, 2 * MiB},
         {"Partition: 2.0 MiB (2097152 bytes) from byte 9437184", "File system: none recognised"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines[0]);
        EXPECT_EQ(DescribeDrive(0, &c.range), Join(disk, c.lines));
    }

    // A valid range on purpose: for a drive that cannot be described, one path line with the
    // reason replaces the size and partition lines.
    const PartitionBytes first{1 * MiB, 4 * MiB};
    EXPECT_EQ(DescribeDrive(1, &first), Lines{"Path: " + missing + " (No such file or directory)"});
    // /dev/null exists, so the reason comes from its kind and not from a failed lookup.
    EXPECT_EQ(DescribeDrive(2, &first),
              Lines{"Path: /dev/null (neither a disk nor an image file)"});
    EXPECT_TRUE(DescribeDrive(3).empty());  // not in the drive table
}

TEST_F(DriveInfoTest, LoopDeviceNamesItsBackingFileAndPartitionNode) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(pelmo_test::MakeImage(image, 12 * MiB));
    ASSERT_TRUE(pelmo_test::RunSfdisk(image, "label: dos\nsize=6MiB\nsize=4MiB\n"));
    pelmo_test::LoopDevice loop(image);
    ASSERT_TRUE(loop.Ok());
    const char* uuid = "0b1d6a52-7e44-4f0e-a1c3-5f6e7d8c9b0a";
    // The node covers just partition 1, so neither offset nor length is passed.
    ASSERT_TRUE(MakeExt4(loop.PartitionNode(1), "pelmo-src", uuid));
    // Only part of the file: the transport says from where.
    pelmo_test::LoopDevice window(image, 0, 1 * MiB, 6 * MiB);
    ASSERT_TRUE(window.Ok());
    platform::SetDriveTable({loop.Node(), window.Node()});

    // Matches partition 1 of the table above, 1 MiB to 7 MiB, which is why a partition node is
    // expected for it.
    const PartitionBytes first{1 * MiB, 6 * MiB};
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(DescribeDrive(0, &first),
              (Lines{"Device: " + loop.Node(), "Size: 12.0 MiB (12582912 bytes)",
                     "Transport: loop, backing file " + image,
                     "Partition: 6.0 MiB (6291456 bytes) from byte 1048576",
                     "Partition node: " + loop.PartitionNode(1), "File system: ext4",
                     "Label: pelmo-src", std::string("UUID: ") + uuid}));
    // The whole device holds the same file system from its byte 0.
    const PartitionBytes whole{0, 6 * MiB};
    // The window begins where partition 1 does, so label and UUID are the same as above, but the
    // range is now the whole device and no partition node line is expected.
    EXPECT_EQ(DescribeDrive(1, &whole),
              (Lines{"Device: " + window.Node(), "Size: 6.0 MiB (6291456 bytes)",
                     "Transport: loop, backing file " + image + " from byte 1048576",
                     "Partition: 6.0 MiB (6291456 bytes) from byte 0", "File system: ext4",
                     "Label: pelmo-src", std::string("UUID: ") + uuid}));
}

}  // namespace
