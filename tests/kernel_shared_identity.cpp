// Which attached partitions a copy now shares its file system's identity
// with, on real loop devices and real file systems: a raw copy of ext4,
// swap and FAT carries the UUID along; one label counts only where fstab
// mounts by it; bytes no attached node reaches do not count. The command
// given for each is run, and the pair is gone after it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/kernel/shared_identity.h"
#include "tests/support/disk_images.h"
#include "tests/support/loop_devices.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"

namespace {

using pelmo_test::MiB;
using pelmo_test::RunProgram;
constexpr uint64_t kPartStart = 1 * MiB;
constexpr uint64_t kPartBytes = 8 * MiB;
const char kOnePartition[] = "label: dos\nstart=2048, size=16384, type=83\n";

TEST(SharedIdentity, ACopyAndTheAttachedPartitionWithItsIdentityArePaired) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "loop devices need root";
    struct Case {
        const char* what;
        std::vector<std::string> makeOriginal;  // "%" stands for the node
        bool rawCopy;                           // else the copy gets makeCopy
        std::vector<std::string> makeCopy;
        std::string fstab;         // the fstab looked at
        bool asImage;              // the copy's drive is its image file, not the loop device
        const char* kind;          // "" when no pair is expected
        const char* commandStart;  // of the command given for the copy
    };
    const std::vector<Case> cases = {
        {"ext4 copied raw",
         {"mkfs.ext4", "-q", "-F", "%"},
         true,
         {},
         "",
         false,
         "UUID",
         "tune2fs -U random /dev/"},
        {"ext4 copied raw, the copy's drive its image file",
         {"mkfs.ext4", "-q", "-F", "%"},
         true,
         {},
         "",
         true,
         "UUID",
         "tune2fs -U random /dev/"},
        {"swap copied raw", {"mkswap", "%"}, true, {}, "", false, "UUID", "swaplabel -U "},
        {"FAT copied raw", {"mkfs.vfat", "%"}, true, {}, "", false, "UUID", "fatlabel -i -r /dev/"},
        {"two ext4 with one label, fstab mounts by UUID",
         {"mkfs.ext4", "-q", "-F", "-L", "data", "%"},
         false,
         {"mkfs.ext4", "-q", "-F", "-L", "data", "%"},
         "UUID=0f0f /srv ext4 defaults 0 2\n",
         false,
         "",
         ""},
        {"two ext4 with one label that fstab mounts by",
         {"mkfs.ext4", "-q", "-F", "-L", "data", "%"},
         false,
         {"mkfs.ext4", "-q", "-F", "-L", "data", "%"},
         "LABEL=data /srv ext4 defaults 0 2\n",
         false,
         "label",
         "e2label /dev/"},
        {"two ext4 with their own identities",
         {"mkfs.ext4", "-q", "-F", "%"},
         false,
         {"mkfs.ext4", "-q", "-F", "%"},
         "",
         false,
         "",
         ""},
    };
    pelmo_test::TempDir dir;
    const std::string fstab = dir.File("fstab");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = dir.File("a.img"), b = dir.File("b.img");
        ASSERT_TRUE(pelmo_test::MakePatternedImage(a, 16 * MiB, 1, kOnePartition));
        ASSERT_TRUE(pelmo_test::MakePatternedImage(b, 16 * MiB, 2, kOnePartition));
        std::ofstream(fstab) << c.fstab;
        pelmo_test::LoopDevice original(a), copy(b);
        ASSERT_TRUE(original.Ok() && copy.Ok());
        const std::string from = original.PartitionNode(1), to = copy.PartitionNode(1);
        auto run = [](std::vector<std::string> argv, const std::string& node) {
            for (std::string& arg : argv)
                if (arg == "%") arg = node;
            return RunProgram(argv, "", nullptr, true);
        };
        ASSERT_EQ(run(c.makeOriginal, from), 0);
        if (c.rawCopy)
            ASSERT_EQ(RunProgram({"dd", "if=" + from, "of=" + to, "bs=1M", "iflag=direct",
                                  "oflag=direct", "status=none"}),
                      0);
        else
            ASSERT_EQ(run(c.makeCopy, to), 0);
        const std::vector<uint8_t> written = pelmo_test::ReadBytes(b, 0, 16 * MiB);

        const std::string drive = c.asImage ? b : copy.Node();
        // Only what the copy shares with this test's original: other work
        // on the machine may have file systems of the same label attached.
        const auto shared = [&] {
            std::vector<platform::SharedIdentity> found =
                platform::FindSharedIdentities(drive, kPartStart, kPartStart + kPartBytes,
                                               c.fstab.empty() ? "/nonexistent" : fstab);
            std::vector<platform::SharedIdentity> ours;
            for (const platform::SharedIdentity& p : found)
                if (p.other == from) ours.push_back(p);
            return ours;
        };
        std::vector<platform::SharedIdentity> pairs = shared();
        EXPECT_TRUE(pelmo_test::ReadBytes(b, 0, 16 * MiB) == written) << "looking changed the copy";
        if (!*c.kind) {
            EXPECT_TRUE(pairs.empty()) << pairs[0].other;
            continue;
        }
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].copy, to);
        EXPECT_EQ(pairs[0].other, from);
        EXPECT_EQ(pairs[0].kind, c.kind);
        EXPECT_EQ(pairs[0].command.rfind(c.commandStart, 0), 0u) << pairs[0].command;
        EXPECT_NE(pairs[0].command.find(to), std::string::npos) << pairs[0].command;
        // The command does what it says.
        ASSERT_EQ(RunProgram({"bash", "-c", pairs[0].command}, "", nullptr, true), 0)
            << pairs[0].command;
        EXPECT_TRUE(shared().empty()) << "still shared after " << pairs[0].command;
    }
}

// Bytes that no attached node reaches exactly are not the system's to mount.
TEST(SharedIdentity, AnImageWithoutALoopDeviceSharesNothing) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "loop devices need root";
    pelmo_test::TempDir dir;
    const std::string a = dir.File("a.img"), b = dir.File("b.img");
    ASSERT_TRUE(pelmo_test::MakePatternedImage(a, 16 * MiB, 1, kOnePartition));
    ASSERT_TRUE(pelmo_test::MakePatternedImage(b, 16 * MiB, 2, kOnePartition));
    pelmo_test::LoopDevice original(a);
    ASSERT_TRUE(original.Ok());
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", original.PartitionNode(1)}), 0);
    const std::vector<uint8_t> fs = pelmo_test::ReadBytes(a, kPartStart, kPartBytes);
    ASSERT_TRUE(pelmo_test::WriteBytes(b, kPartStart, fs.data(), fs.size()));
    EXPECT_TRUE(platform::FindSharedIdentities(b, kPartStart, kPartStart + kPartBytes).empty());
}

}  // namespace
