// The lock against suspend while a batch runs: logind lists Pelmo's
// "sleep:idle" block lock (systemd-inhibit --list) from Execute until the
// batch ends, whether it ends by itself or by Cancel All, and also once the
// process that held it has died. The logind is the machine's own where a
// system bus runs; elsewhere, as root, the machine's systemd-logind on a
// private bus (tests/support/private_logind.sh); otherwise these tests skip
// and say why. Without any logind the batch runs as before and says so in
// one line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/disk_dump_app.h"
#include "app/sleep_inhibitor.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"
#include "tests/support/app_fixtures.h"
#include "tests/support/batch_checks.h"
#include "tests/support/disk_images.h"
#include "tests/support/message_boxes.h"
#include "tests/support/programs.h"
#include "tests/support/size_units.h"
#include "tests/support/skips.h"
#include "tests/support/window_driver.h"
#include "ui/resource_ids.h"

using namespace pelmo_test;

namespace {

constexpr uint64_t kDiskBytes = 8 * MiB;
const char kWhy[] =
    "Dumping 2 partitions: Drive0 partition 1 onto Drive1 partition 1, Drive0 partition 1 "
    "onto Drive2 partition 1";

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The locks logind lists whose holder is the process `pid`, one line each
// ("Pelmo 0 root PID COMM WHAT WHY MODE").
std::vector<std::string> LocksOf(pid_t pid) {
    std::string out;
    std::vector<std::string> found;
    if (RunProgram({"systemd-inhibit", "--list", "--no-legend"}, "", &out, true) != 0) {
        ADD_FAILURE() << "systemd-inhibit --list failed";
        return found;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string who, uid, user, holder;
        words >> who >> uid >> user >> holder;
        if (holder == std::to_string(pid)) found.push_back(line);
    }
    return found;
}

// logind notices a closed lock on its own time: waits until `pid` holds none.
bool LocksGone(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!LocksOf(pid).empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Where the tests find a logind, started for them when need be.
class Logind {
  public:
    static Logind& Get() {
        static Logind logind;
        return logind;
    }
    const std::string& SkipReason() const { return m_skip; }
    // Whether the reason holds on any machine (no root to start one), or is
    // a lack that the CI machine does not have.
    bool SkipIsRight() const { return m_rightSkip; }
    ~Logind() {
        if (m_helper > 0) {
            kill(m_helper, SIGTERM);
            waitpid(m_helper, nullptr, 0);
        }
    }

  private:
    Logind() {
        if (RunProgram({"systemd-inhibit", "--list"}, "", nullptr, true) == 0) return;
        const std::string source = __FILE__;
        const std::string helper =
            source.substr(0, source.rfind('/')) + "/support/private_logind.sh";
        if (!IsRoot()) {
            m_skip = "no logind answers on the system bus, and starting one needs root";
            m_rightSkip = true;
        } else if (!Exists("/lib/systemd/systemd-logind")) {
            m_skip = "no logind answers on the system bus, and systemd-logind is not installed";
        } else if (RunProgram({"sh", "-c", "command -v dbus-daemon && command -v unshare"}, "",
                              nullptr, true) != 0) {
            m_skip = "no logind answers on the system bus, and dbus-daemon or unshare is missing";
        } else {
            Start(helper);
        }
    }

    void Start(const std::string& helper) {
        m_dir = std::make_unique<TempDir>();
        m_helper = fork();
        if (m_helper == 0) {
            execlp("bash", "bash", helper.c_str(), m_dir->Path().c_str(), nullptr);
            _exit(127);
        }
        const std::string ready = m_dir->File("ready");
        for (int i = 0; i < 400 && !Exists(ready); ++i) {
            if (waitpid(m_helper, nullptr, WNOHANG) == m_helper) {
                m_helper = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!Exists(ready)) {
            std::ifstream log(m_dir->File("logind.log"));
            std::stringstream text;
            text << log.rdbuf();
            m_skip = "systemd-logind did not come up on a private bus: " + text.str();
            return;
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_dir->File("bus")).c_str(), 1);
    }

    std::string m_skip;
    bool m_rightSkip = false;
    std::unique_ptr<TempDir> m_dir;
    pid_t m_helper = -1;
};

class SleepLock : public BatchFixture {
  protected:
    void TearDown() override {
        ReleaseSleepInhibitor();
        BatchFixture::TearDown();
    }

    // Three disks with one NTFS partition each; Drive0's partition queued
    // onto the other two.
    void QueueTwoDumps() {
        std::vector<std::string> paths;
        for (int i = 0; i < 3; ++i) {
            const std::string path = dir.File("disk" + std::to_string(i) + ".img");
            ASSERT_TRUE(MakePatternedImage(path, kDiskBytes, 300 + i,
                                           "label: dos\nstart=2048, size=8192, type=7\n"));
            paths.push_back(path);
        }
        platform::SetDriveTable(paths);
        app->RestartInventory();
        CDiskRecord* src = app->FindDiskByName("Drive0");
        ASSERT_NE(src, nullptr);
        for (const char* name : {"Drive1", "Drive2"}) {
            CDiskRecord* dst = app->FindDiskByName(name);
            ASSERT_NE(dst, nullptr);
            app->QueueJob(src, src->FindPartition(1), dst, dst->FindPartition(1));
        }
        ASSERT_EQ(app->GetQueueCount(), 2);
    }
};

// The one lock this process holds, as systemd-inhibit lists it, checked
// field by field.
void ExpectOurLock(const std::vector<std::string>& locks) {
    ASSERT_EQ(locks.size(), 1u) << "locks held by this process";
    const std::string& line = locks[0];
    EXPECT_EQ(line.rfind("Pelmo ", 0), 0u) << line;
    EXPECT_NE(line.find(" sleep:idle " + std::string(kWhy) + " block"), std::string::npos) << line;
}

// Skips a test without a logind, with the reason; a failure under CI=true
// unless the reason holds on any machine.
#define SKIP_WITHOUT_LOGIND()                                          \
    do {                                                               \
        const Logind& logind = Logind::Get();                          \
        if (logind.SkipReason().empty()) break;                        \
        if (logind.SkipIsRight()) GTEST_SKIP() << logind.SkipReason(); \
        SKIP_UNLESS_CI(logind.SkipReason());                           \
    } while (0)

}  // namespace

// Held from Execute to the end of the batch, and given back however the
// batch ends.
TEST_F(SleepLock, HeldWhileTheBatchRunsAndGoneAfterIt) {
    SKIP_WITHOUT_LOGIND();
    struct Case {
        const char* name;
        bool cancelAll;
        int dumpsDone;
    };
    for (const Case& c : {Case{"to its end", false, 2}, Case{"by Cancel All", true, 0}}) {
        SCOPED_TRACE(c.name);
        QueueTwoDumps();
        const int before = app->GetDumpsDone();
        std::vector<std::string> during;
        DriveBatch(app.get(), [&](int step) {
            if (step != 1) return;
            // Execute has run and the first dump is under way.
            ASSERT_EQ(app->GetRunState(), Dumping);
            EXPECT_TRUE(SleepInhibitorHeld());
            during = LocksOf(getpid());
            if (c.cancelAll) SetEvent(app->GetEvent(EventCancelAll));
        });
        ASSERT_EQ(app->GetRunState(), Selecting);
        ExpectOurLock(during);
        EXPECT_EQ(app->GetDumpsDone() - before, c.dumpsDone);
        EXPECT_FALSE(SleepInhibitorHeld());
        EXPECT_TRUE(LocksGone(getpid())) << "the lock outlived the batch";
    }
}

// The lock is the process's own descriptor: a process that dies holding it
// holds it no longer.
TEST_F(SleepLock, GoneWhenTheHolderDies) {
    SKIP_WITHOUT_LOGIND();
    QueueTwoDumps();
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toChild[1]);
        close(toParent[0]);
        HoldSleepInhibitor(*app->GetQueue());
        const char held = SleepInhibitorHeld() ? 'y' : 'n';
        (void)!write(toParent[1], &held, 1);
        char any;
        (void)!read(toChild[0], &any, 1);  // until the parent has looked
        _exit(0);                          // without giving the lock back
    }
    char held = 0;
    ASSERT_EQ(read(toParent[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    ExpectOurLock(LocksOf(child));
    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(LocksGone(child)) << "the lock outlived its process";
    close(toChild[0]);
    close(toParent[0]);
    close(toParent[1]);
}

// Without logind the batch runs as before, with one line that says so.
TEST_F(SleepLock, WithoutLogindTheBatchRunsAndSaysSo) {
    QueueTwoDumps();
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string restore = saved ? saved : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.File("no-bus")).c_str(), 1);
    std::vector<std::string> reasons;
    platform::SetReasonSink([&](const std::string& line) { reasons.push_back(line); });
    DriveBatch(app.get());
    platform::SetReasonSink(nullptr);
    if (saved)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", restore.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(app->GetRunState(), Selecting);
    EXPECT_EQ(app->GetDumpsDone(), 2);
    EXPECT_TRUE(responder.Shown().empty());
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0],
              "no lock against suspend for this batch: logind did not give one (No such file or "
              "directory); the dumps run all the same, but the machine may sleep during them");
    EXPECT_FALSE(SleepInhibitorHeld());
}
