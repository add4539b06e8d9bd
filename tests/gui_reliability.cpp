// Batches that meet faults, bad disks and busy destinations, run by the real
// application object one idle call at a time with the progress window up:
// each fault ends its own dump with its message, the next dump runs, and no
// byte outside a destination range changes. Then a whole session of the
// program from launch to exit, driven through its windows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/timer.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/fault_device.h"
#include "platform/kernel/report.h"
#include "tests/support/app_fixtures.h"
#include "tests/support/batch_checks.h"
#include "tests/support/disk_images.h"
#include "tests/support/expected_texts.h"
#include "tests/support/loop_devices.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"
#include "tests/support/window_driver.h"
#include "ui/disk_dump_dlg.h"
#include "ui/dump_progress_dlg.h"
#include "ui/resource_ids.h"

using namespace pelmo_test;
using platform::Fault;
using platform::FaultKind;
using platform::FaultPlan;
using namespace expected_text;

namespace {

constexpr uint64_t kDiskBytes = 8 * MiB;
constexpr uint64_t kPartStart = 1 * MiB;
constexpr uint64_t kPartBytes = 4 * MiB;
const char kTable[] = "label: dos\nstart=2048, size=8192, type=83\n";

class Reliability : public BatchFixture {
  protected:
    // A patterned image with one partition, remembered with its bytes.
    std::string Image(const std::string& name, const std::string& script = kTable,
                      uint64_t bytes = kDiskBytes, bool fill = true) {
        const std::string path = dir.File(name);
        if (fill) {
            EXPECT_TRUE(MakePatternedImage(path, bytes, ++seed, script));
        } else {
            EXPECT_TRUE(MakeImage(path, bytes));
            EXPECT_TRUE(RunSfdisk(path, script));
        }
        return path;
    }

    // Installs the drives and discovers them; remembers every drive's bytes.
    void UseDrives(std::vector<platform::DriveEntry> table) {
        paths.clear();
        before.clear();
        for (const auto& e : table) {
            paths.push_back(e.path);
            before.push_back(ReadAll(e.path));
        }
        platform::SetDriveTable(table);
        app->RestartInventory();
    }

    // Two dumps over four drives: drive 0 onto drive 1, then 2 onto 3.
    void QueueTwoDumps(std::vector<platform::DriveEntry> table) {
        UseDrives(std::move(table));
        Queue(0, 1);
        Queue(2, 3);
    }

    static std::vector<uint8_t> ReadAll(const std::string& path) {
        struct stat st {};
        uint64_t size = 0;
        if (stat(path.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
        if (S_ISBLK(st.st_mode)) size = kDiskBytes;
        return ReadBytes(path, 0, size);
    }

    // Bytes of drive `dst`'s partition that hold drive `src`'s, from the
    // partition's start; every other byte of `dst` must be as it was.
    uint64_t Copied(int src, int dst, uint64_t partBytes = kPartBytes) {
        return CopiedPrefix(ReadAll(paths[dst]), before[dst], before[src], kPartStart, partBytes);
    }

    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> before;
    uint32_t seed = 0;
};

const std::vector<std::string> kBothLabels = {"Overall Progress (1 of 2):",
                                              "Overall Progress (2 of 2):"};

// Each row: a fault on the first dump's source or destination, at a byte
// of the fourth window, or an act on its files midway. The first dump ends
// with the row's message; the second dump, between two other disks, copies
// everything.
TEST_F(Reliability, EachFaultEndsItsOwnDumpAndTheBatchGoesOn) {
    const int64_t F = 3 * 32768 + 1000;  // a partition offset inside the fourth window
    struct Row {
        const char* what;
        bool onSource;
        FaultKind kind;
        uint32_t count;
        std::vector<int> answers;
        std::vector<std::string> boxes;
        int extraWindows;     // whole windows copied past the three before F
        uint32_t extraBytes;  // bytes of the faulty window that land
        bool truncateSource;  // the source image is cut at F midway instead
    };
    const Row rows[] = {
        {"read error", true, FaultKind::FailRead, 0, {}, {kReadFailed}, 0, 0, false},
        {"short read, abandoned",
         true,
         FaultKind::ShortRead,
         512,
         {IDYES},
         {kShortRead},
         0,
         0,
         false},
        {"write error", false, FaultKind::FailWrite, 0, {}, {kWriteFailed}, 0, 0, false},
        {"write error at completion",
         false,
         FaultKind::FailCompletion,
         0,
         {},
         {kCompletionFailed},
         0,
         0,
         false},
        {"short write, abandoned",
         false,
         FaultKind::ShortWrite,
         4096,
         {IDYES},
         {kShortWrite},
         0,
         4096,
         false},
        {"source shrinks midway", true, FaultKind::FailRead, 0, {IDYES}, {kShortRead}, 0, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        responder.Clear();
        auto plan = std::make_shared<FaultPlan>();
        if (!r.truncateSource)
            plan->Add({r.kind, static_cast<int64_t>(kPartStart) + F, r.count, true});
        // Writes stay in flight, so that a failed one is seen at its completion.
        if (r.kind == FaultKind::FailCompletion) plan->ForceCompletion(false);
        std::vector<platform::DriveEntry> table;
        for (int i = 0; i < 4; ++i) table.push_back({Image("d" + std::to_string(i)), nullptr});
        table[r.onSource ? 0 : 1].faults = plan;
        QueueTwoDumps(table);
        for (int a : r.answers) responder.Answer(a);
        uint64_t window = 0;
        bool cut = false;
        RunBatch([&](int) {
            CDumpJob* job = app->GetCurrentJob();
            if (!job || job->GetSrcDisk() != Disk(0)) return;
            window = job->GetWindowLength();
            if (r.truncateSource && !cut && job->GetDone() >= 2 * static_cast<LONGLONG>(window)) {
                ASSERT_EQ(truncate(paths[0].c_str(), static_cast<off_t>(kPartStart + F)), 0);
                cut = true;
            }
        });
        EXPECT_EQ(responder.Texts(), r.boxes);
        EXPECT_EQ(labels, kBothLabels);
        EXPECT_EQ(app->GetDumpsDone(), 1);
        ASSERT_GT(window, 0u);
        if (r.truncateSource) before[0].resize(kPartStart + F);  // what is left to compare with
        EXPECT_EQ(Copied(0, 1, r.truncateSource ? F : kPartBytes),
                  (F / window + r.extraWindows) * window + r.extraBytes);
        EXPECT_EQ(Copied(2, 3), kPartBytes);
    }
}

// Its table runs past the end in either sector size, so which one it counts
// in is a guess: the partition is not queued, nothing of the image changes
// and it does not grow, and the next dump runs.
TEST_F(Reliability, APartitionRunningPastTheEndOfItsImageIsNeverWritten) {
    // The destination claims 32 MiB from 1 MiB on an 8 MiB disk.
    const char longTable[] = "label: dos\nstart=2048, size=65536, type=83\n";
    UseDrives({{Image("src", longTable, 40 * MiB), nullptr},
               {Image("dst", kTable), nullptr},
               {Image("src2"), nullptr},
               {Image("dst2"), nullptr}});
    // sfdisk refuses to write a table larger than the disk: write it on a
    // large image and cut the image afterwards.
    ASSERT_TRUE(RunSfdisk(paths[1], kTable));
    const std::string big = dir.File("big");
    ASSERT_TRUE(MakeImage(big, 40 * MiB));
    ASSERT_TRUE(RunSfdisk(big, longTable));
    std::vector<uint8_t> mbr = ReadBytes(big, 0, 512);
    ASSERT_TRUE(WriteBytes(paths[1], 0, mbr.data(), 512));
    const std::vector<uint8_t> image = ReadBytes(paths[1], 0, kDiskBytes);
    UseDrives({{paths[0], nullptr}, {paths[1], nullptr}, {paths[2], nullptr}, {paths[3], nullptr}});
    ASSERT_EQ(Disk(1)->FindPartition(1)->PartitionLength.QuadPart, static_cast<LONGLONG>(32 * MiB));
    std::vector<std::string> reasons;
    platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    Queue(0, 1);
    platform::SetReasonSink(nullptr);
    EXPECT_EQ(app->GetQueueCount(), 0);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].rfind("partition 1 of Drive1 not queued as a destination: whether " +
                                   paths[1] + " counts 512- or 4096-byte sectors cannot be told",
                               0),
              0u)
        << reasons[0];
    Queue(2, 3);
    RunBatch();
    EXPECT_TRUE(responder.Texts().empty());
    EXPECT_EQ(app->GetDumpsDone(), 1);
    EXPECT_EQ(ReadBytes(paths[1], 0, kDiskBytes), image);
    struct stat st;
    ASSERT_EQ(stat(paths[1].c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kDiskBytes);
    EXPECT_EQ(Copied(2, 3), kPartBytes);
}

TEST_F(Reliability, DiscoveryLeavesOutTablesTooLargeAndRefusesSectorsNoWindowFits) {
    std::string many = "label: gpt\n";
    for (int i = 0; i < 64; ++i) many += ",64K,L\n";
    auto huge = std::make_shared<FaultPlan>();
    huge->ReportSectorSize(65536);
    auto none = std::make_shared<FaultPlan>();
    none->ReportSectorSize(0);
    UseDrives({{Image("ok"), nullptr},
               {Image("many", many, 80 * MiB, false), nullptr},
               {Image("huge"), huge},
               {Image("none"), none},
               {Image("ok2"), nullptr}});
    std::vector<std::string> names;
    for (auto* n = app->GetInventory()->GetHead(); n; n = n->GetNext())
        names.push_back(n->GetPayload()->GetDisplayName());
    EXPECT_EQ(names, (std::vector<std::string>{"Drive0", "Drive2", "Drive3", "Drive4"}));
    Queue(2, 0);
    EXPECT_EQ(responder.Texts(),
              std::vector<std::string>{"Device Sector Size exceeds max buffer size.\n\nAbandoning "
                                       "Disk Dump."});
    EXPECT_EQ(app->GetQueueCount(), 0);
    // A disk reporting no sector size takes the other disk's.
    Queue(3, 4);
    EXPECT_EQ(app->GetQueueCount(), 1);
    RunBatch();
    EXPECT_EQ(Copied(3, 4), kPartBytes);
    for (int d : {0, 1, 2}) EXPECT_EQ(ReadAll(paths[d]), before[d]);
}

// The application, marking the moment it counts a completed dump with an
// access() of a path that exists nowhere, for a trace of its system calls.
class CountMarkingApp : public CDiskDumpApp {
  public:
    int marks = 0;

  protected:
    void OnDumpCounted() override {
        ++marks;
        access("/pelmo-dump-counted-complete", F_OK);
    }
};

// Marks the moment the application counted a completed dump, for a trace of
// the program's system calls (tests/reliability/durability.sh): the
// destination must have been flushed after its last write and before it.
TEST_F(Reliability, CompletionIsCountedAfterTheDestinationWasFlushed) {
    app.reset();  // one application at a time
    auto* marking = new CountMarkingApp;
    app.reset(marking);
    ASSERT_TRUE(app->InitInstance());
    UseDrives({{Image("src"), nullptr}, {Image("dst"), nullptr}});
    auto plan = std::make_shared<FaultPlan>();
    plan->Add({FaultKind::FailFlush, 0, 0, true});
    Queue(0, 1);
    RunBatch();
    EXPECT_EQ(marking->marks, 1);
    EXPECT_EQ(app->GetDumpsDone(), 1);
    EXPECT_EQ(Copied(0, 1), kPartBytes);
    // A flush that fails leaves the dump uncounted.
    UseDrives({{paths[0], plan}, {paths[1], nullptr}});
    Queue(1, 0);
    RunBatch();
    EXPECT_EQ(responder.Texts(), std::vector<std::string>{kWriteFailed});
    EXPECT_EQ(marking->marks, 1);
    EXPECT_EQ(app->GetDumpsDone(), 1);
}

// A destination whose image file was replaced after discovery is refused at
// its first write, and the next dump of the batch runs.
TEST_F(Reliability, ADestinationReplacedAfterDiscoveryIsRefusedAndTheBatchGoesOn) {
    QueueTwoDumps({{Image("d0"), nullptr},
                   {Image("d1"), nullptr},
                   {Image("d2"), nullptr},
                   {Image("d3"), nullptr}});
    const std::string other = Image("other");
    const std::vector<uint8_t> otherBytes = ReadAll(other);
    ASSERT_EQ(rename(other.c_str(), paths[1].c_str()), 0);
    std::vector<std::string> reasons;
    // Without logind every batch also says that it runs without a lock
    // against suspend; that line is not this test's business.
    platform::SetReasonSink([&](const std::string& line) {
        if (line.rfind("no lock against suspend", 0) != 0) reasons.push_back(line);
    });
    RunBatch();
    platform::SetReasonSink(nullptr);
    EXPECT_EQ(responder.Texts(), std::vector<std::string>{kWriteFailed});
    EXPECT_EQ(reasons, std::vector<std::string>{"Drive1 (" + paths[1] +
                                                ") is not the disk that was listed: the file was "
                                                "replaced since discovery; refusing to write"});
    EXPECT_TRUE(ReadAll(paths[1]) == otherBytes) << "the image now at the path changed";
    EXPECT_EQ(app->GetDumpsDone(), 1);
    EXPECT_EQ(Copied(2, 3), kPartBytes);
}

// ---- Real faults on loop devices (root) -----------------------------------------

class RootReliability : public Reliability {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
        Reliability::SetUp();
    }
    static void Settle() { RunProgram({"udevadm", "settle"}, "", nullptr, true); }
};

// A loop device managed here, for the tests that detach it themselves: the
// clean-up touches it only while it still stands for this image.
class OwnLoop {
  public:
    explicit OwnLoop(const std::string& image) : m_image(image) {
        std::string out;
        if (RunProgram({"losetup", "-f", "--show", image}, "", &out) != 0) return;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        m_node = out;
        RunProgram({"partx", "-a", m_node}, "", nullptr, true);
        RunProgram({"udevadm", "settle"}, "", nullptr, true);
    }
    ~OwnLoop() {
        if (m_node.empty() || !Mine()) return;
        RunProgram({"partx", "-d", m_node}, "", nullptr, true);
        RunProgram({"losetup", "-d", m_node}, "", nullptr, true);
    }
    bool Mine() const {
        std::ifstream f("/sys/block/" + m_node.substr(5) + "/loop/backing_file");
        std::string backing;
        std::getline(f, backing);
        char* real = realpath(m_image.c_str(), nullptr);
        const bool same = real && backing == real;
        free(real);
        return same;
    }
    const std::string& Node() const { return m_node; }

  private:
    std::string m_image;
    std::string m_node;
};

TEST_F(RootReliability, RealDeviceFaultsEndTheirDumpAndTheBatchGoesOn) {
    // A destination image on a file system with room for 1 MiB of its
    // partition: the loop device's writes fail with a real I/O error.
    const std::string tiny = dir.File("tiny");
    ASSERT_EQ(mkdir(tiny.c_str(), 0700), 0);
    ASSERT_EQ(RunProgram({"mount", "-t", "tmpfs", "-o", "size=1200k", "tmpfs", tiny}), 0);
    struct Unmount {
        std::string dir;
        ~Unmount() { RunProgram({"umount", "-l", dir}, "", nullptr, true); }
    } unmount{tiny};
    const std::string full = tiny + "/dst.img";
    ASSERT_TRUE(MakeImage(full, kDiskBytes));
    ASSERT_TRUE(RunSfdisk(full, kTable));

    LoopDevice src(Image("src")), dst(full), src2(Image("src2")), dst2(Image("dst2"));
    ASSERT_TRUE(src.Ok() && dst.Ok() && src2.Ok() && dst2.Ok());
    QueueTwoDumps({{src.Node(), nullptr},
                   {dst.Node(), nullptr},
                   {src2.Node(), nullptr},
                   {dst2.Node(), nullptr}});
    RunBatch();
    ASSERT_EQ(responder.Texts().size(), 1u);
    EXPECT_TRUE(responder.Texts()[0] == kWriteFailed || responder.Texts()[0] == kCompletionFailed)
        << responder.Texts()[0];
    EXPECT_EQ(labels, kBothLabels);
    EXPECT_EQ(app->GetDumpsDone(), 1);
    EXPECT_LT(Copied(0, 1), kPartBytes);
    EXPECT_EQ(Copied(2, 3), kPartBytes);
}

TEST_F(RootReliability, ARealSourceThatShrinksEndsItsDump) {
    const std::string image = Image("src");
    LoopDevice src(image), dst(Image("dst")), src2(Image("src2")), dst2(Image("dst2"));
    ASSERT_TRUE(src.Ok() && dst.Ok() && src2.Ok() && dst2.Ok());
    QueueTwoDumps({{src.Node(), nullptr},
                   {dst.Node(), nullptr},
                   {src2.Node(), nullptr},
                   {dst2.Node(), nullptr}});
    responder.Answer(IDYES);
    const uint64_t cutAt = kPartStart + 2 * MiB;
    bool cut = false;
    uint64_t window = 0;
    RunBatch([&](int) {
        CDumpJob* job = app->GetCurrentJob();
        if (cut || !job || job->GetSrcDisk() != Disk(0) || job->GetDone() < 256 * 1024) return;
        window = job->GetWindowLength();
        ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(cutAt)), 0);
        ASSERT_EQ(RunProgram({"losetup", "-c", src.Node()}), 0);
        cut = true;
    });
    EXPECT_TRUE(cut);
    EXPECT_EQ(responder.Texts(), std::vector<std::string>{kShortRead});
    EXPECT_EQ(labels, kBothLabels);
    EXPECT_EQ(app->GetDumpsDone(), 1);
    // The window across the cut came back short and was not written.
    ASSERT_GT(window, 0u);
    EXPECT_EQ(Copied(0, 1), (cutAt - kPartStart) / window * window);
    EXPECT_EQ(Copied(2, 3), kPartBytes);
}

TEST_F(RootReliability, ADestinationDetachedBeforeOrDuringItsDump) {
    for (bool during : {false, true}) {
        SCOPED_TRACE(during ? "during" : "before");
        TearDown();
        SetUp();
        responder.Clear();
        const std::string dstImage = Image("dst");
        const std::vector<uint8_t> dstBefore = ReadAll(dstImage);
        LoopDevice src(Image("src")), src2(Image("src2")), dst2(Image("dst2"));
        OwnLoop dst(dstImage);
        ASSERT_TRUE(src.Ok() && src2.Ok() && dst2.Ok() && !dst.Node().empty());
        QueueTwoDumps({{src.Node(), nullptr},
                       {dst.Node(), nullptr},
                       {src2.Node(), nullptr},
                       {dst2.Node(), nullptr}});
        if (!during) {
            ASSERT_EQ(RunProgram({"partx", "-d", dst.Node()}, "", nullptr, true), 0);
            ASSERT_EQ(RunProgram({"losetup", "-d", dst.Node()}), 0);
            Settle();
        }
        bool detached = !during;
        RunBatch([&](int) {
            CDumpJob* job = app->GetCurrentJob();
            if (detached || !job || job->GetDstDisk() != Disk(1) || job->GetDone() < 256 * 1024)
                return;
            // The job holds the device open: the detach waits for its close.
            ASSERT_EQ(RunProgram({"losetup", "-d", dst.Node()}), 0);
            detached = true;
        });
        EXPECT_TRUE(detached);
        EXPECT_EQ(app->GetDumpsDone(), during ? 2 : 1);
        if (!during) {
            EXPECT_EQ(responder.Texts(), std::vector<std::string>{kWriteFailed});
        }
        // The image shows what reached it: all of it, or nothing.
        paths[1] = dstImage;
        before[1] = dstBefore;
        EXPECT_EQ(Copied(0, 1), during ? kPartBytes : 0);
        EXPECT_EQ(Copied(2, 3), kPartBytes);
    }
}

// A file system on a loop partition, made and filled here.
struct FileSystem {
    FileSystem(const std::string& node, const std::string& mountDir) : dir(mountDir) {
        ok = RunProgram({"mkfs.ext4", "-q", "-F", node}, "", nullptr, true) == 0 &&
             mkdir(dir.c_str(), 0700) == 0;
    }
    bool Mount(const std::string& node) {
        return (mounted = RunProgram({"mount", node, dir}, "", nullptr, true) == 0);
    }
    void Unmount() {
        if (mounted) RunProgram({"umount", dir});
        mounted = false;
    }
    ~FileSystem() { Unmount(); }
    std::string dir;
    bool ok = false;
    bool mounted = false;
};

TEST_F(RootReliability, AMountedDestinationIsRefusedAndItsFileSystemStaysIntact) {
    LoopDevice src(Image("src")), dst(Image("dst")), src2(Image("src2")), dst2(Image("dst2"));
    ASSERT_TRUE(src.Ok() && dst.Ok() && src2.Ok() && dst2.Ok());
    FileSystem fs(dst.PartitionNode(1), dir.File("mnt"));
    ASSERT_TRUE(fs.ok && fs.Mount(dst.PartitionNode(1)));
    const std::vector<uint8_t> content = Pattern(300000, 9);
    {
        std::ofstream out(fs.dir + "/file", std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), content.size());
    }
    sync();
    QueueTwoDumps({{src.Node(), nullptr},
                   {dst.Node(), nullptr},
                   {src2.Node(), nullptr},
                   {dst2.Node(), nullptr}});
    // The real box, read from its window: its own text first and unchanged,
    // the reason beneath it.
    SetMessageBoxResponder(nullptr);
    RealBoxes boxes;
    RunBatch();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].text, OneLine(kWriteFailed));
    EXPECT_EQ(boxes.Seen()[0].icon, wxICON_ERROR);
    EXPECT_EQ(boxes.Seen()[0].cutOff, std::vector<std::string>{});
    const std::string& reason = boxes.Seen()[0].secondary;
    EXPECT_NE(reason.find("refusing to write Drive1 (" + dst.Node() + ")"), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("p1 is mounted at " + fs.dir + " (read-write)"), std::string::npos)
        << reason;
    EXPECT_EQ(app->GetDumpsDone(), 1);
    EXPECT_EQ(ReadBytes(fs.dir + "/file", 0, content.size()), content);
    fs.Unmount();
    EXPECT_EQ(RunProgram({"fsck.ext4", "-n", "-f", dst.PartitionNode(1)}, "", nullptr, true), 0);
    EXPECT_EQ(Copied(2, 3), kPartBytes);
}

TEST_F(RootReliability, APartitionCannotBeMountedWhileADumpWritesIt) {
    LoopDevice src(Image("src")), dst(Image("dst"));
    ASSERT_TRUE(src.Ok() && dst.Ok());
    // The source holds a file system, so the finished copy is mountable too.
    FileSystem srcFs(src.PartitionNode(1), dir.File("srcmnt"));
    FileSystem dstFs(dst.PartitionNode(1), dir.File("mnt"));
    ASSERT_TRUE(srcFs.ok && dstFs.ok);
    // The third write of the dump stays in flight until released.
    auto plan = std::make_shared<FaultPlan>();
    plan->Add({FaultKind::LeavePending, static_cast<int64_t>(kPartStart + 80000), 0, true});
    UseDrives({{src.Node(), nullptr}, {dst.Node(), plan}});
    Queue(0, 1);
    int mountsTried = 0;
    bool mountedMidway = false;
    RunBatch([&](int) {
        CDumpJob* job = app->GetCurrentJob();
        if (!job || mountsTried || job->GetOverlapped().Internal != STATUS_PENDING ||
            job->GetDone() < 3 * static_cast<LONGLONG>(job->GetWindowLength()))
            return;
        ++mountsTried;
        mountedMidway = dstFs.Mount(dst.PartitionNode(1));
        dstFs.Unmount();
        plan->ReleasePending();
    });
    EXPECT_EQ(mountsTried, 1);
    EXPECT_FALSE(mountedMidway);
    EXPECT_EQ(app->GetDumpsDone(), 1);
    // The copy carries the source's UUID: the one box says so.
    ASSERT_EQ(responder.Shown().size(), 1u);
    EXPECT_EQ(responder.Shown()[0].flags, MB_ICONWARNING);
    EXPECT_EQ(responder.Shown()[0].text.rfind("A dumped partition now has the same", 0), 0u);
    EXPECT_TRUE(dstFs.Mount(dst.PartitionNode(1)));
    dstFs.Unmount();
}

// ---- A whole session ----------------------------------------------------------------

// Polls from a timer, which fires inside modal loops too, until `action`
// returns true.
class Poller : public wxTimer {
  public:
    explicit Poller(std::function<bool()> action) : m_action(std::move(action)) { Start(5); }
    void Notify() override {
        if (m_action && m_action()) {
            Stop();
            m_action = nullptr;
        }
    }

  private:
    std::function<bool()> m_action;
};

TEST_F(Reliability, AWholeSessionFromLaunchToExit) {
    // Launch, queue two dumps in the main window, execute, cancel the first
    // while its write is held, let the second finish, exit from the main
    // window shown again, farewell. The application object runs its own
    // main loop, as the program does.
    app.reset(new CDiskDumpApp);
    auto plan = std::make_shared<FaultPlan>();
    plan->Add({FaultKind::LeavePending, static_cast<int64_t>(kPartStart + 80000), 0, true});
    platform::SetDriveTable({{Image("a"), nullptr}, {Image("b"), plan}, {Image("c"), nullptr}});
    paths = {dir.File("a"), dir.File("b"), dir.File("c")};
    for (const auto& p : paths) before.push_back(ReadAll(p));
    responder.AnswerAll({IDYES});  // the confirmation of Execute
    int mainWindows = 0;
    std::function<void(CDialog*)> onMain = [&](CDialog* dialog) {
        auto* main = static_cast<CDiskDumpDlg*>(dialog);
        ++mainWindows;
        if (mainWindows == 1) {
            // Drive0 [1] onto Drive1 [1] and onto Drive2 [1].
            for (int dst : {0, 1}) {
                main->GetSourceList().SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
                main->HandleNotify(IDC_SOURCE_LIST, NM_CLICK);
                main->GetDestList().SetItemState(dst, LVIS_SELECTED, LVIS_SELECTED);
                main->HandleNotify(IDC_DEST_LIST, NM_CLICK);
            }
            EXPECT_EQ(main->GetQueueList().GetItemCount(), 2);
            main->HandleCommand(IDOK);  // Execute
        } else {
            main->HandleCommand(IDCANCEL);  // Exit; nothing queued, no question
        }
    };
    WhenOpen(IDD_DISKDUMP_DIALOG, onMain, 60);
    Poller cancel([&] {
        CDumpJob* job = app->GetCurrentJob();
        CDumpProgressDlg* dlg = app->GetProgressDlg();
        if (!job || !dlg || job->GetOverlapped().Internal != STATUS_PENDING) return false;
        WhenOpen(IDD_CANCEL_CHOICE,
                 [](CDialog* choice) { choice->HandleCommand(IDC_CANCEL_CURRENT); });
        dlg->OnCancel();
        WhenOpen(IDD_DISKDUMP_DIALOG, onMain, 60);  // shown again after the batch
        return true;
    });
    const int status = RunApplication(app.get());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(mainWindows, 2);
    EXPECT_EQ(app->GetDumpsDone(), 1);
    ASSERT_EQ(responder.Shown().size(), 2u);
    EXPECT_EQ(responder.Shown()[1].flags, MB_ICONINFORMATION);  // the farewell
    EXPECT_LT(Copied(0, 1), kPartBytes);
    EXPECT_EQ(Copied(0, 2), kPartBytes);
}

}  // namespace
