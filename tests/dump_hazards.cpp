// Ways a Linux system reaches the bytes of a destination image other than
// through the program's own handle: loop devices over the image (with its
// partitions, or over one partition by offset), mounted, used as swap, held
// exclusively, set up while the dump runs, a second copy of the program
// writing through the loop device, and the image cut shorter mid-dump. A
// dump onto a partition in use is refused with the write-failure message
// and one reason on standard error, and changes no byte of the destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/device_notices.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"
#include "tests/support/disk_images.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/expected_texts.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/reasons.h"
#include "tests/support/size_units.h"

using dump_test::DiscoverDisk;
using dump_test::PumpRun;
using dump_test::RunPump;
using dump_test::WriteEvents;
using pelmo_test::Reasons;
using namespace expected_text;

namespace {

using pelmo_test::MiB;
constexpr uint64_t kDiskBytes = 40 * MiB;
constexpr uint64_t kPartStart = 1 * MiB;  // partition 1; partition 2 follows it
constexpr uint64_t kPartBytes = 16 * MiB;
const char kTwoPartitions[] =
    "label: dos\nstart=2048, size=32768, type=83\nstart=34816, size=32768, type=83\n";

// A process named `name` that holds a read lock (an OFD lock, as a virtual
// machine takes on its disk) on `path`, opened for reading only, until the
// end.
class LockHolder {
  public:
    LockHolder(const std::string& path, const char* name) {
        int ready[2], stop[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) return;
        fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(stop[1]);
            prctl(PR_SET_NAME, name);
            const int fd = open(path.c_str(), O_RDONLY);
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            const char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(stop[0], &c, 1);  // until the pipe closes
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        m_stop = stop[1];
        char ok = 0;
        m_locked = m_pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~LockHolder() {
        if (m_stop >= 0) close(m_stop);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    bool Ok() const { return m_locked; }

  private:
    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_locked = false;
};

// `dd` left waiting for input with `path` open for writing.
std::shared_ptr<pelmo_test::BackgroundProgram> StartDd(const std::string& path) {
    auto dd = std::make_shared<pelmo_test::BackgroundProgram>(
        std::vector<std::string>{"dd", "of=" + path, "conv=notrunc", "status=none"});
    EXPECT_TRUE(dd->WaitForOpen(path)) << path;
    return dd;
}

// Source image (drive 0) with an ext4 file system in partition 1, and a
// destination image (drive 1) whose partition 1 holds the same file system,
// so that a loop device over it can be mounted before and during a dump.
class Hazards : public ::testing::Test {
  public:
    void SetUp() override {
        if (!pelmo_test::IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
        src = dir.File("src.img");
        dst = dir.File("dst.img");
        ASSERT_TRUE(pelmo_test::MakePatternedImage(src, kDiskBytes, 7, kTwoPartitions));
        ASSERT_EQ(pelmo_test::RunProgram(
                      {"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(kPartStart), src,
                       std::to_string(kPartBytes / 1024) + "k"},
                      "", nullptr, true),
                  0);
        ASSERT_TRUE(pelmo_test::MakePatternedImage(dst, kDiskBytes, 8, kTwoPartitions));
        fs = pelmo_test::ReadBytes(src, kPartStart, kPartBytes);
        ASSERT_TRUE(pelmo_test::WriteBytes(dst, kPartStart, fs.data(), fs.size()));
        // Partition 1 of the source differs from the destination's from here
        // on, so a copy that happened shows.
        ASSERT_TRUE(pelmo_test::FillPattern(src, kPartStart + kPartBytes - MiB, MiB, 9));
        ASSERT_TRUE(pelmo_test::FillPattern(src, kPartStart, 1024, 10));
        UseDrives(src, dst);
    }
    void TearDown() override { platform::SetDriveTable(std::vector<std::string>{}); }

    void UseDrives(const std::string& d0, const std::string& d1) {
        platform::SetDriveTable(std::vector<std::string>{d0, d1});
        srcDisk = DiscoverDisk(0);
        dstDisk = DiscoverDisk(1);
        ASSERT_TRUE(srcDisk && dstDisk);
    }
    std::unique_ptr<CDumpJob> OpenJob() {
        auto job = std::make_unique<CDumpJob>(srcDisk.get(), srcDisk->FindPartition(1),
                                              dstDisk.get(), dstDisk->FindPartition(1));
        EXPECT_EQ(job->Prepare(), 0);
        EXPECT_EQ(job->Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
        return job;
    }
    // A whole dump driven as the pump drives it.
    DumpStatus Dump() {
        WriteEvents events;
        auto job = OpenJob();
        return RunPump(*job, events).status;
    }
    // The bytes a refused dump would have changed first (partition 1's boot
    // block, which ext4 leaves alone), its last mebibyte, and everything
    // outside partition 1, are as they were. A mount of partition 1 itself
    // may change the rest.
    void ExpectUntouched(const std::vector<uint8_t>& before) {
        const std::vector<uint8_t> now = pelmo_test::ReadBytes(dst, 0, kDiskBytes);
        ASSERT_EQ(now.size(), before.size());
        auto same = [&](uint64_t from, uint64_t to) {
            return std::equal(now.begin() + from, now.begin() + to, before.begin() + from);
        };
        EXPECT_TRUE(same(0, kPartStart + 1024)) << "boot block or what lies before it changed";
        EXPECT_TRUE(same(kPartStart + kPartBytes - MiB, kDiskBytes)) << "the end changed";
    }
    bool CopiedOnto(const std::string& path) {
        return pelmo_test::ReadBytes(path, kPartStart, kPartBytes) ==
               pelmo_test::ReadBytes(src, kPartStart, kPartBytes);
    }

    // A block device over the destination's bytes: the destination drive
    // itself when it is a loop device, else a fresh loop device over the
    // image, with partition nodes.
    std::shared_ptr<pelmo_test::LoopDevice> Disk() {
        if (dstLoop) return dstLoop;
        auto loop = std::make_shared<pelmo_test::LoopDevice>(dst);
        EXPECT_TRUE(loop->Ok());
        return loop;
    }

    pelmo_test::TempDir dir;
    std::string src, dst;
    std::vector<uint8_t> fs;  // the file system that partition 1 of the destination starts with
    std::shared_ptr<pelmo_test::LoopDevice> dstLoop;  // the destination drive, when one
    std::unique_ptr<CDiskRecord> srcDisk, dstDisk;
    ScriptedResponder responder;
};

// The system's uses of the destination's bytes, set up before the dump;
// each must refuse the dump and leave the destination as it was, whether
// the destination drive is the image or a loop device over it.
TEST_F(Hazards, ADestinationInUseThroughALoopDeviceIsNeverWritten) {
    struct Case {
        const char* what;
        const char* reason;                                    // a part of the reason line
        std::function<std::function<void()>(Hazards&)> setUp;  // gives back its undo
        // mount -o loop refuses to set up a loop device that overlaps one
        // there is, such as a destination drive that is a loop device.
        bool imageDriveOnly = false;
    };
    const std::vector<Case> cases = {
        {"partition node of losetup -P, mounted", "mounted at",
         [](Hazards& t) {
             auto loop = std::make_shared<pelmo_test::LoopDevice>(t.dst);
             auto mount = std::make_shared<pelmo_test::Mount>(loop->PartitionNode(1));
             EXPECT_TRUE(loop->Ok() && mount->Ok());
             return std::function<void()>([loop, mount]() mutable { mount.reset(); });
         }},
        {"loop device over the partition by offset, mounted", "mounted at",
         [](Hazards& t) {
             auto loop = std::make_shared<pelmo_test::LoopDevice>(t.dst, 0, kPartStart, kPartBytes);
             auto mount = std::make_shared<pelmo_test::Mount>(loop->Node());
             EXPECT_TRUE(loop->Ok() && mount->Ok());
             return std::function<void()>([loop, mount]() mutable { mount.reset(); });
         }},
        {"whole image mounted with mount -o loop,offset", "mounted at",
         [](Hazards& t) {
             auto mount = std::make_shared<pelmo_test::Mount>(
                 t.dst, "loop,offset=" + std::to_string(kPartStart) +
                            ",sizelimit=" + std::to_string(kPartBytes));
             EXPECT_TRUE(mount->Ok());
             return std::function<void()>([mount]() mutable { mount.reset(); });
         },
         true},
        // The loop driver does not hold the block device beneath a loop
        // device exclusively: these are found by what they are set up over.
        {"loop device over the disk's partition node, mounted", "mounted at",
         [](Hazards& t) {
             auto disk = t.Disk();
             auto loop = std::make_shared<pelmo_test::LoopDevice>(disk->PartitionNode(1));
             auto mount = std::make_shared<pelmo_test::Mount>(loop->Node());
             EXPECT_TRUE(loop->Ok() && mount->Ok());
             return std::function<void()>([disk, loop, mount]() mutable {
                 mount.reset();
                 loop.reset();
             });
         }},
        {"loop device over the whole disk by offset and size limit, mounted", "mounted at",
         [](Hazards& t) {
             auto disk = t.Disk();
             auto loop =
                 std::make_shared<pelmo_test::LoopDevice>(disk->Node(), 0, kPartStart, kPartBytes);
             auto mount = std::make_shared<pelmo_test::Mount>(loop->Node());
             EXPECT_TRUE(loop->Ok() && mount->Ok());
             return std::function<void()>([disk, loop, mount]() mutable {
                 mount.reset();
                 loop.reset();
             });
         }},
        {"loop device over a loop device over the partition node, held exclusively",
         "open exclusively by another program",
         [](Hazards& t) {
             auto disk = t.Disk();
             auto under = std::make_shared<pelmo_test::LoopDevice>(disk->PartitionNode(1));
             auto loop = std::make_shared<pelmo_test::LoopDevice>(under->Node());
             EXPECT_TRUE(under->Ok() && loop->Ok());
             const int fd = open(loop->Node().c_str(), O_RDONLY | O_EXCL);
             EXPECT_GE(fd, 0);
             return std::function<void()>([disk, under, loop, fd]() mutable {
                 close(fd);
                 loop.reset();
                 under.reset();
             });
         }},
        {"partition node of losetup -P, active swap", "active swap",
         [](Hazards& t) {
             auto loop = std::make_shared<pelmo_test::LoopDevice>(t.dst);
             const std::string node = loop->PartitionNode(1);
             EXPECT_EQ(pelmo_test::RunProgram({"mkswap", node}, "", nullptr, true), 0);
             EXPECT_EQ(pelmo_test::RunProgram({"swapon", node}, "", nullptr, true), 0);
             return std::function<void()>([loop, node] {
                 pelmo_test::RunProgram({"swapoff", node}, "", nullptr, true);
             });
         }},
        {"partition node held open exclusively by another program",
         "open exclusively by another program",
         [](Hazards& t) {
             auto loop = std::make_shared<pelmo_test::LoopDevice>(t.dst);
             EXPECT_TRUE(loop->Ok());
             const int fd = open(loop->PartitionNode(1).c_str(), O_RDONLY | O_EXCL);
             EXPECT_GE(fd, 0);
             return std::function<void()>([loop, fd] { close(fd); });
         }},
        // Other programs writing the same bytes, or locking them.
        {"dd still running on the disk's partition node", "is open for writing by dd (pid ",
         [](Hazards& t) {
             auto disk = t.Disk();
             auto dd = StartDd(disk->PartitionNode(1));
             return std::function<void()>([disk, dd]() mutable { dd.reset(); });
         }},
        {"dd still running on the whole disk", "is open for writing by dd (pid ",
         [](Hazards& t) {
             auto disk = t.Disk();
             auto dd = StartDd(disk->Node());
             return std::function<void()>([disk, dd]() mutable { dd.reset(); });
         }},
        {"dd still running on the image file", "is open for writing by dd (pid ",
         [](Hazards& t) {
             auto dd = StartDd(t.dst);
             return std::function<void()>([dd]() mutable { dd.reset(); });
         }},
        {"a virtual machine's lock on a loop device over the partition",
         "is locked by vm-disk (pid ",
         [](Hazards& t) {
             auto disk = t.Disk();
             auto loop = std::make_shared<pelmo_test::LoopDevice>(disk->PartitionNode(1));
             auto vm = std::make_shared<LockHolder>(loop->Node(), "vm-disk");
             EXPECT_TRUE(loop->Ok() && vm->Ok());
             return std::function<void()>([disk, loop, vm]() mutable {
                 vm.reset();
                 loop.reset();
             });
         }},
    };
    for (bool throughLoop : {false, true}) {
        SCOPED_TRACE(throughLoop ? "destination drive: a loop device over the image"
                                 : "destination drive: the image");
        // The swap case wrote over the file system the mounts need.
        ASSERT_TRUE(pelmo_test::WriteBytes(dst, kPartStart, fs.data(), fs.size()));
        if (throughLoop) {
            dstLoop = std::make_shared<pelmo_test::LoopDevice>(dst);
            ASSERT_TRUE(dstLoop->Ok());
            UseDrives(src, dstLoop->Node());
        }
        const std::string drive = throughLoop ? dstLoop->Node() : dst;
        const std::vector<uint8_t> before = pelmo_test::ReadBytes(dst, 0, kDiskBytes);
        for (const Case& c : cases) {
            if (throughLoop && c.imageDriveOnly) continue;
            SCOPED_TRACE(c.what);
            responder.Clear();
            Reasons reasons;
            std::function<void()> undo = c.setUp(*this);
            EXPECT_EQ(Dump(), DumpAbort);
            undo();
            EXPECT_EQ(responder.Texts(), std::vector<std::string>{kWriteFailed});
            ASSERT_EQ(reasons.Lines().size(), 1u) << reasons.All();
            EXPECT_NE(reasons.Lines()[0].find("refusing to write Drive1 (" + drive +
                                              "); nothing was written: "),
                      std::string::npos)
                << reasons.All();
            EXPECT_NE(reasons.Lines()[0].find(c.reason), std::string::npos) << reasons.All();
            ExpectUntouched(before);
        }
    }
    // With every use gone the same dump goes through.
    responder.Clear();
    EXPECT_EQ(Dump(), DumpComplete);
    EXPECT_TRUE(responder.Shown().empty());
    EXPECT_TRUE(CopiedOnto(dst));
    UseDrives(src, dst);
    dstLoop.reset();
}

// What only reads the destination changes nothing there: a probe with its
// shared lock, a reader of the partition node, a writer of the sibling.
TEST_F(Hazards, ReadersOfTheDestinationAndWritersOfItsSiblingDoNotStopADump) {
    pelmo_test::LoopDevice loop(dst);
    ASSERT_TRUE(loop.Ok());
    pelmo_test::BackgroundProgram probe({"flock", "--shared", "--no-fork", loop.Node(), "cat"});
    pelmo_test::BackgroundProgram reader(
        {"bash", "-c", "exec 3<" + loop.PartitionNode(1) + "; exec cat"});
    ASSERT_TRUE(probe.WaitForOpen(loop.Node()) && reader.WaitForOpen(loop.PartitionNode(1)));
    auto sibling = StartDd(loop.PartitionNode(2));
    Reasons reasons;
    EXPECT_EQ(Dump(), DumpComplete) << reasons.All();
    EXPECT_TRUE(responder.Shown().empty());
    EXPECT_TRUE(CopiedOnto(dst));
}

TEST_F(Hazards, AMountedSiblingPartitionDoesNotStopADump) {
    pelmo_test::LoopDevice loop(dst);
    ASSERT_TRUE(loop.Ok());
    pelmo_test::RunProgram({"mkfs.ext4", "-q", "-F", loop.PartitionNode(2)}, "", nullptr, true);
    pelmo_test::Mount sibling(loop.PartitionNode(2));
    ASSERT_TRUE(sibling.Ok());
    Reasons reasons;
    EXPECT_EQ(Dump(), DumpComplete) << reasons.All();
    EXPECT_TRUE(responder.Shown().empty());
    EXPECT_TRUE(CopiedOnto(dst));
}

// A loop device set up over the partition being written while the dump runs
// ends it before its next write, with nothing written after it appeared,
// whether the kernel's device notices reach the program or it looks for
// itself every few milliseconds (the test then waits past the 50 ms within
// which the dump must end). A partition node that the dump holds cannot be
// mounted at all, and the dump goes on.
TEST_F(Hazards, ALoopDeviceSetUpMidDumpEndsItBeforeItsNextWrite) {
    struct Case {
        const char* what;
        bool loopBefore;  // a losetup -P device over the image exists before the dump
        bool endsDump;
    };
    const std::vector<Case> cases = {
        {"mount -o loop,offset of the image", false, true},
        {"losetup -o --sizelimit over the partition", false, true},
        {"losetup -P of the whole image", false, true},
        {"mount of the held partition node of losetup -P", true, false},
    };
    const uint64_t copied = 4 * MiB;
    for (bool notices : {true, false}) {
        SCOPED_TRACE(notices ? "device notices" : "a look every few milliseconds");
        platform::UseDeviceNotices(notices);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(pelmo_test::WriteBytes(dst, kPartStart, fs.data(), fs.size()));
            const std::vector<uint8_t> before = pelmo_test::ReadBytes(dst, 0, kDiskBytes);
            responder.Clear();
            Reasons reasons;
            std::unique_ptr<pelmo_test::LoopDevice> loop;
            if (c.loopBefore) loop = std::make_unique<pelmo_test::LoopDevice>(dst);
            WriteEvents events;
            auto job = OpenJob();
            uint64_t accepted = 0;
            RunPump(*job, events, [&](const CDumpJob&) { return ++accepted * 32768 == copied; });
            ASSERT_EQ(accepted * 32768, copied);
            std::unique_ptr<pelmo_test::Mount> mount;
            std::unique_ptr<pelmo_test::LoopDevice> midDump;
            const std::string range =
                "offset=" + std::to_string(kPartStart) + ",sizelimit=" + std::to_string(kPartBytes);
            if (c.loopBefore) {
                mount = std::make_unique<pelmo_test::Mount>(loop->PartitionNode(1), "ro");
                EXPECT_FALSE(mount->Ok()) << "a partition node held by the dump was mounted";
            } else if (std::string(c.what).find("mount") == 0) {
                mount = std::make_unique<pelmo_test::Mount>(dst, "ro,loop," + range);
            } else if (std::string(c.what).find("-P") != std::string::npos) {
                midDump = std::make_unique<pelmo_test::LoopDevice>(dst);
                EXPECT_TRUE(midDump->Ok());
            } else {
                midDump = std::make_unique<pelmo_test::LoopDevice>(dst, 0, kPartStart, kPartBytes);
                EXPECT_TRUE(midDump->Ok());
            }
            if (!notices) usleep(60 * 1000);
            const DumpStatus status = RunPump(*job, events).status;
            const LONGLONG inOrder = job->GetWrittenInOrder();
            job.reset();
            mount.reset();
            midDump.reset();
            if (!c.endsDump) {
                EXPECT_EQ(status, DumpComplete) << reasons.All();
                continue;
            }
            EXPECT_EQ(status, DumpAbort);
            EXPECT_EQ(responder.Texts(), std::vector<std::string>{kWriteFailed});
            ASSERT_EQ(reasons.Lines().size(), 1u) << reasons.All();
            EXPECT_NE(
                reasons.Lines()[0].find("refusing to write Drive1 (" + dst + ") at byte " +
                                        std::to_string(copied) + " of the partition (byte " +
                                        std::to_string(kPartStart + copied) + " of Drive1): loop"),
                std::string::npos)
                << reasons.All();
            EXPECT_EQ(inOrder, static_cast<LONGLONG>(copied));
            EXPECT_NE(reasons.Lines()[0].find("was set up over the bytes being written"),
                      std::string::npos)
                << reasons.All();
            const std::vector<uint8_t> now = pelmo_test::ReadBytes(dst, 0, kDiskBytes);
            EXPECT_TRUE(std::equal(now.begin() + kPartStart + copied, now.end(),
                                   before.begin() + kPartStart + copied))
                << "written after the loop device appeared";
        }
    }
    platform::UseDeviceNotices(true);
}

// A writer that comes while the dump runs keeps it from counting complete.
TEST_F(Hazards, AWriterThatComesMidDumpEndsItAtTheFlush) {
    pelmo_test::LoopDevice loop(dst);
    ASSERT_TRUE(loop.Ok());
    Reasons reasons;
    WriteEvents events;
    auto job = OpenJob();
    int accepted = 0;
    RunPump(*job, events, [&](const CDumpJob&) { return ++accepted == 1; });
    ASSERT_EQ(accepted, 1);
    auto dd = StartDd(loop.PartitionNode(1));
    EXPECT_EQ(RunPump(*job, events).status, DumpAbort);
    job.reset();
    EXPECT_EQ(responder.Texts(), std::vector<std::string>{kWriteFailed});
    ASSERT_EQ(reasons.Lines().size(), 1u) << reasons.All();
    EXPECT_NE(reasons.Lines()[0].find(
                  "not counting the copy onto Drive1 (" + dst + ") as complete: " + loop.Name() +
                  "p1 is open for writing by dd (pid " + std::to_string(dd->Pid()) + ")"),
              std::string::npos)
        << reasons.All();
}

// Two copies of the program, one given the image and one the loop device
// over it, never both write one partition, whichever starts first.
TEST_F(Hazards, TheImageAndALoopDeviceOverItHaveOneWriterAtATime) {
    pelmo_test::LoopDevice loop(dst);
    ASSERT_TRUE(loop.Ok());
    for (bool imageFirst : {true, false}) {
        SCOPED_TRACE(imageFirst ? "image first" : "loop device first");
        responder.Clear();
        UseDrives(src, imageFirst ? dst : loop.Node());
        WriteEvents events;
        auto job = OpenJob();
        int accepted = 0;
        RunPump(*job, events, [&](const CDumpJob&) { return ++accepted == 1; });
        ASSERT_EQ(accepted, 1);
        const std::vector<uint8_t> held = pelmo_test::ReadBytes(dst, 0, kDiskBytes);
        fflush(nullptr);
        const pid_t other = fork();
        if (other == 0) {
            ScriptedResponder answers;
            Reasons reasons;
            UseDrives(src, imageFirst ? loop.Node() : dst);
            const DumpStatus status = Dump();
            _exit(status == DumpAbort && answers.Texts() == std::vector<std::string>{kWriteFailed}
                      ? 0
                      : 1);
        }
        int wstatus = 0;
        ASSERT_EQ(waitpid(other, &wstatus, 0), other);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
            << "the second writer was not refused";
        EXPECT_TRUE(pelmo_test::ReadBytes(dst, 0, kDiskBytes) == held);
        EXPECT_EQ(RunPump(*job, events).status, DumpComplete);
        job.reset();
        EXPECT_TRUE(responder.Shown().empty());
    }
}

TEST_F(Hazards, AnImageCutShorterMidDumpIsNeverGrownBack) {
    Reasons reasons;
    WriteEvents events;
    auto job = OpenJob();
    int accepted = 0;
    RunPump(*job, events, [&](const CDumpJob&) { return ++accepted == 4; });
    // The cut falls inside a write, not between two.
    const uint64_t cut = kPartStart + 4 * MiB + 4096;
    ASSERT_EQ(truncate(dst.c_str(), static_cast<off_t>(cut)), 0);
    EXPECT_EQ(RunPump(*job, events).status, DumpAbort);
    job.reset();
    EXPECT_EQ(responder.Texts(), std::vector<std::string>{kWriteFailed});
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), cut);
    EXPECT_NE(reasons.All().find("the image file shrank to " + std::to_string(cut) + " bytes"),
              std::string::npos)
        << reasons.All();
}

}  // namespace
