// A dump goes to the disks that were listed. When what a drive's path leads
// to changes after discovery (the image file replaced, a link repointed,
// another image attached to the loop device) or a listed partition moved,
// the job still opens but its first read or write is refused with the usual
// message, one reason line names the drive, and no byte of any disk changes.
// A fresh discovery lists the disk as it is now, and that dump then runs.
// A destination that comes to lead to its source's own bytes is refused
// before that, when the job opens, and is never verified against it.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dump/dump_verify.h"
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
using pelmo_test::LoopDevice;
using namespace expected_text;

namespace {

using pelmo_test::Reasons;

using pelmo_test::MiB;
constexpr uint64_t kDiskBytes = 4 * MiB;
const char kTable[] = "label: dos\nstart=2048, size=4096, type=83\n";
const char kMovedTable[] = "label: dos\nstart=4096, size=4096, type=83\n";  // 1 MiB further on

enum class Change {
    None,          // both drives image files
    NoneOnLoop,    // both drives loop devices
    ReplaceFile,   // another file renamed over the drive's image
    RepointLink,   // the drive's path is a link, pointed at another image
    ReattachLoop,  // the loop device detached and attached to another image
    MoveOnImage,   // the table rewritten: partition 1 starts 1 MiB later
    MoveOnLoop,    // the same through a loop device, the kernel told
};

enum Side { kSource = 0, kDestination = 1 };

struct Case {
    Change change;
    Side side;  // the drive that changes
};

bool OnLoop(const Case& c, int side) {
    if (c.change == Change::NoneOnLoop) return true;
    return side == c.side && (c.change == Change::ReattachLoop || c.change == Change::MoveOnLoop);
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

// Two drives with one partition at 1 MiB each, both discovered; for the drive
// whose image is swapped, a second image of the same size and table with
// other bytes.
class Rig {
  public:
    explicit Rig(const Case& c) : m_case(c) {}
    ~Rig() { platform::SetDriveTable(std::vector<std::string>{}); }

    void SetUp() {
        for (int s = 0; s < 2; ++s) {
            listed[s] = dir.File("listed" + std::to_string(s) + ".img");
            other[s] = dir.File("other" + std::to_string(s) + ".img");
            ASSERT_TRUE(pelmo_test::MakePatternedImage(listed[s], kDiskBytes, 10 + s, kTable));
            if (Swapped(s)) {
                ASSERT_TRUE(pelmo_test::MakePatternedImage(other[s], kDiskBytes, 20 + s, kTable));
            }
            drive[s] = listed[s];
            if (OnLoop(m_case, s)) {
                loop[s] = std::make_unique<LoopDevice>(listed[s]);
                ASSERT_TRUE(loop[s]->Ok());
                drive[s] = loop[s]->Node();
            } else if (s == m_case.side && m_case.change == Change::ReplaceFile) {
                drive[s] = dir.File("drive" + std::to_string(s) + ".img");
                ASSERT_EQ(link(listed[s].c_str(), drive[s].c_str()), 0);
            } else if (s == m_case.side && m_case.change == Change::RepointLink) {
                drive[s] = dir.File("drive" + std::to_string(s) + ".link");
                ASSERT_EQ(symlink(listed[s].c_str(), drive[s].c_str()), 0);
            }
        }
        platform::SetDriveTable(std::vector<std::string>{drive[0], drive[1]});
        Discover();
    }

    void Discover() {
        src = DiscoverDisk(0);
        dst = DiscoverDisk(1);
        ASSERT_TRUE(src && dst);
        ASSERT_TRUE(src->FindPartition(1) && dst->FindPartition(1));
    }

    // Makes the case's change; false when a loop node was taken by another
    // process in between (the device is then no longer ours).
    bool MakeChange() {
        const int s = m_case.side;
        const std::string tmp = dir.File("tmp");
        switch (m_case.change) {
            case Change::None:
            case Change::NoneOnLoop:
                break;
            case Change::ReplaceFile:
                EXPECT_EQ(link(other[s].c_str(), tmp.c_str()), 0);
                EXPECT_EQ(rename(tmp.c_str(), drive[s].c_str()), 0);
                break;
            case Change::RepointLink:
                EXPECT_EQ(symlink(other[s].c_str(), tmp.c_str()), 0);
                EXPECT_EQ(rename(tmp.c_str(), drive[s].c_str()), 0);
                break;
            case Change::ReattachLoop:
                if (!loop[s]->Reattach(other[s])) return false;
                break;
            case Change::MoveOnImage:
                EXPECT_TRUE(pelmo_test::RunSfdisk(listed[s], kMovedTable));
                break;
            case Change::MoveOnLoop:
                EXPECT_TRUE(pelmo_test::RunSfdisk(drive[s], kMovedTable));
                EXPECT_EQ(pelmo_test::RunProgram({"partx", "-u", drive[s]}, "", nullptr, true), 0);
                break;
        }
        return true;
    }

    bool Changed() const {
        return m_case.change != Change::None && m_case.change != Change::NoneOnLoop;
    }

    // Whether the change puts the other image behind drive `s`.
    bool Swapped(int s) const {
        return s == m_case.side &&
               (m_case.change == Change::ReplaceFile || m_case.change == Change::RepointLink ||
                m_case.change == Change::ReattachLoop);
    }

    // The image that drive `s` leads to now.
    const std::string& Behind(int s) const { return Swapped(s) ? other[s] : listed[s]; }

    // The one reason line the refusal gives: its beginning and its end.
    std::pair<std::string, std::string> ExpectedReason() const {
        const int s = m_case.side;
        const std::string who = "Drive" + std::to_string(s) + " (" + drive[s] + ") ";
        const std::string listedNot = who + "is not the disk that was listed: ";
        const std::string end = s == kSource ? "; refusing to read" : "; refusing to write";
        switch (m_case.change) {
            case Change::ReplaceFile:
                return {listedNot + "the file was replaced since discovery", end};
            case Change::RepointLink:
                return {listedNot + "the path now leads to " + RealPath(other[s]) + ", not " +
                            RealPath(listed[s]),
                        end};
            case Change::ReattachLoop:
                return {listedNot +
                            "a different disk was attached to the device since discovery (disk "
                            "sequence ",
                        ", now backed by " + RealPath(other[s]) + end};
            case Change::MoveOnImage:
            case Change::MoveOnLoop:
                return {who +
                            "partition 1 moved since discovery: was bytes 1048576+2097152, now "
                            "2097152+2097152",
                        end};
            default:
                return {"", ""};
        }
    }

    // Every image file, byte for byte.
    std::vector<std::vector<uint8_t>> Snapshot() const {
        std::vector<std::vector<uint8_t>> all;
        for (int s = 0; s < 2; ++s) {
            all.push_back(pelmo_test::ReadBytes(listed[s], 0, kDiskBytes));
            all.push_back(pelmo_test::ReadBytes(other[s], 0, kDiskBytes));
        }
        return all;
    }

    // Opens and runs the dump of partition 1 onto partition 1 of the disks
    // as they were listed.
    PumpRun Dump() {
        CDumpJob job(src.get(), src->FindPartition(1), dst.get(), dst->FindPartition(1));
        EXPECT_EQ(job.Prepare(), 0);
        WriteEvents events;
        EXPECT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 0);
        PumpRun run = RunPump(job, events);
        job.Close();
        return run;
    }

    // The destination's partition holds the source's, as the records now
    // place them; every other byte of every image is as in `before`.
    void ExpectCopied(const std::vector<std::vector<uint8_t>>& before) const {
        const auto srcStart = static_cast<size_t>(src->FindPartition(1)->StartingOffset.QuadPart);
        const auto dstStart = static_cast<size_t>(dst->FindPartition(1)->StartingOffset.QuadPart);
        const auto length = static_cast<size_t>(dst->FindPartition(1)->PartitionLength.QuadPart);
        const std::vector<uint8_t> from = pelmo_test::ReadBytes(Behind(kSource), 0, kDiskBytes);
        std::vector<std::vector<uint8_t>> expected = before;
        const size_t target = Behind(kDestination) == listed[1] ? 2 : 3;
        std::copy(from.begin() + srcStart, from.begin() + srcStart + length,
                  expected[target].begin() + dstStart);
        ExpectImages(expected);
    }

    // Every image file is byte for byte as in `expected`.
    void ExpectImages(const std::vector<std::vector<uint8_t>>& expected) const {
        const std::vector<std::vector<uint8_t>> now = Snapshot();
        for (size_t i = 0; i < now.size(); ++i) {
            const std::string& image = i % 2 ? other[i / 2] : listed[i / 2];
            EXPECT_EQ(dump_test::FirstDifference(now[i], expected[i]), -1)
                << image << " differs at this byte";
        }
    }

    pelmo_test::TempDir dir;
    std::string listed[2], other[2], drive[2];
    std::unique_ptr<LoopDevice> loop[2];
    std::unique_ptr<CDiskRecord> src, dst;

  private:
    Case m_case;
};

const char* Name(Change change) {
    switch (change) {
        case Change::None:
            return "nothing changed";
        case Change::NoneOnLoop:
            return "nothing changed on loop devices";
        case Change::ReplaceFile:
            return "image file replaced";
        case Change::RepointLink:
            return "link repointed";
        case Change::ReattachLoop:
            return "loop device re-attached";
        case Change::MoveOnImage:
            return "partition moved on an image";
        case Change::MoveOnLoop:
            return "partition moved on a loop device";
    }
    return "";
}

// Runs one case; gives back why it could not run, or nothing.
std::string RunCase(const Case& c, ScriptedResponder& responder) {
    SCOPED_TRACE(std::string(Name(c.change)) + (c.side == kSource ? ", source" : ", destination"));
    responder.Clear();
    Rig rig(c);
    rig.SetUp();
    if (testing::Test::HasFatalFailure()) return "";
    if (!rig.MakeChange()) return "the loop device was taken by another process while detached";
    const std::vector<std::vector<uint8_t>> before = rig.Snapshot();

    Reasons reasons;
    PumpRun run = rig.Dump();
    if (!rig.Changed()) {
        EXPECT_EQ(run.status, DumpComplete);
        EXPECT_TRUE(responder.Shown().empty());
        EXPECT_TRUE(reasons.Lines().empty());
        rig.ExpectCopied(before);
        return "";
    }
    EXPECT_EQ(run.status, DumpAbort);
    EXPECT_EQ(responder.Texts(),
              std::vector<std::string>{c.side == kSource ? kReadFailed : kWriteFailed});
    rig.ExpectImages(before);
    const auto [begins, ends] = rig.ExpectedReason();
    EXPECT_EQ(reasons.Lines().size(), 1u);
    for (const std::string& line : reasons.Lines()) {
        EXPECT_EQ(line.compare(0, begins.size(), begins), 0) << line;
        EXPECT_TRUE(line.size() >= ends.size() &&
                    line.compare(line.size() - ends.size(), ends.size(), ends) == 0)
            << line;
    }

    // A fresh discovery lists the disks as they are now: that dump runs.
    responder.Clear();
    reasons.Clear();
    rig.Discover();
    run = rig.Dump();
    EXPECT_EQ(run.status, DumpComplete);
    EXPECT_TRUE(responder.Shown().empty());
    EXPECT_TRUE(reasons.Lines().empty());
    rig.ExpectCopied(before);
    return "";
}

TEST(DumpIdentity, ImageFilesChangedAfterDiscoveryAreRefused) {
    ScriptedResponder responder;
    for (Change change : {Change::ReplaceFile, Change::RepointLink, Change::MoveOnImage})
        for (Side side : {kSource, kDestination}) RunCase({change, side}, responder);
    RunCase({Change::None, kDestination}, responder);
}

TEST(DumpIdentity, LoopDevicesChangedAfterDiscoveryAreRefused) {
    if (!pelmo_test::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    ScriptedResponder responder;
    for (Change change : {Change::ReattachLoop, Change::MoveOnLoop})
        for (Side side : {kSource, kDestination}) {
            const std::string skip = RunCase({change, side}, responder);
            if (!skip.empty()) GTEST_SKIP() << skip;
        }
    RunCase({Change::NoneOnLoop, kDestination}, responder);
}

// A destination whose path comes to lead to the source's own image after
// discovery (its link repointed there) shares every byte with the source:
// the job does not open, with the destination's message and the reason
// beneath, nothing of the image changes, and a verification of the pair,
// which would read the source back as the copy, fails with its reason.
TEST(DumpIdentity, ADestinationThatCameToLeadToItsSourceIsRefusedAtOpenAndNotVerified) {
    pelmo_test::TempDir dir;
    const std::string src = dir.File("src.img"), other = dir.File("other.img");
    const std::string link = dir.File("dst.img");
    for (const std::string& image : {src, other}) {
        ASSERT_TRUE(pelmo_test::MakeImage(image, kDiskBytes));
        ASSERT_TRUE(pelmo_test::RunSfdisk(image, kTable));
    }
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    platform::SetDriveTable(std::vector<std::string>{src, link});
    std::unique_ptr<CDiskRecord> srcDisk = DiscoverDisk(0), dstDisk = DiscoverDisk(1);
    ASSERT_TRUE(srcDisk && dstDisk);
    ScriptedResponder responder;
    CDumpJob job(srcDisk.get(), srcDisk->GetPartition(0), dstDisk.get(), dstDisk->GetPartition(0));
    ASSERT_EQ(job.Prepare(), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(src.c_str(), link.c_str()), 0);
    const std::vector<uint8_t> before = pelmo_test::ReadBytes(src, 0, kDiskBytes);

    Reasons reasons;
    WriteEvents events;
    EXPECT_EQ(job.Open(WriteEvents::kOverlapName, WriteEvents::kSyncName), 1);
    ExpectBoxes(responder, {{kNoDestination, MB_ICONERROR}});
    const std::string bytes = "bytes 1048576 to 3145727 of " + src + " lie in both";
    EXPECT_EQ(reasons.Take(),
              std::vector<std::string>{"not writing partition 1 of Drive1, the destination of "
                                       "partition 1 of Drive0: it shares bytes with the source: " +
                                       bytes});
    job.Close();
    EXPECT_EQ(VerifyDump(job, [] { return false; }).kind, VerifyResult::ReadFailed);
    EXPECT_EQ(reasons.Take(),
              std::vector<std::string>{"partition 1 of Drive1 cannot be verified against partition "
                                       "1 of Drive0: they share bytes: " +
                                       bytes});
    EXPECT_TRUE(pelmo_test::ReadBytes(src, 0, kDiskBytes) == before);
    platform::SetDriveTable(std::vector<std::string>{});
}

}  // namespace
