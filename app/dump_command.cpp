#include "app/dump_command.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/batch_view.h"
#include "app/disk_dump_app.h"
#include "disk/shared_bytes.h"
#include "dump/dump_verify.h"
#include "platform/gui/terminal.h"
#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/process_end.h"
#include "platform/kernel/report.h"
#include "platform/kernel/wake.h"
#include "ui/execute_questions.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the progress line is drawn: in place on a terminal, as a line of
// its own on a file or a pipe.
constexpr auto kTerminalRedraw = std::chrono::milliseconds(100);
constexpr auto kPlainLineEvery = std::chrono::seconds(5);
// The longest sleep of the loop while a write is in flight; a write that
// ends or a signal wakes it at once.
constexpr auto kWaitSlice = std::chrono::milliseconds(500);

// "27.0 MiB"; below 1 KiB "512 bytes".
std::string FormatAmount(double bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    char text[48];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f bytes", bytes);
        return text;
    }
    double value = bytes / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string FormatDuration(double seconds) {
    if (seconds < 0) seconds = 0;
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// "Drive0 Partition 1", as the window's labels name a partition.
std::string PartitionLabel(const CDiskRecord* disk, const PARTITION_INFORMATION* part) {
    return std::string(disk->GetDisplayName()) + " Partition " +
           std::to_string(part->PartitionNumber);
}

// A byte of the job's destination partition, for the result lines.
std::string DestinationByte(const CDumpJob& job, LONGLONG at) {
    return platform::PartitionByte(at, job.GetDstPart()->StartingOffset.QuadPart,
                                   job.GetDstDisk()->GetDisplayName());
}

// What became of each dump of the command line.
enum class Outcome { NotRun, Completed, Verified, VerifyFailed, Refused, Abandoned, Cancelled };

struct Entry {
    std::string label;  // "Drive0 Partition 1 -> Drive1 Partition 1"
    Outcome outcome = Outcome::NotRun;
};

// The batch on standard error: one progress line for the dump that runs,
// and one line for each dump's result.
class CTerminalBatch : public CBatchView {
  public:
    CTerminalBatch(std::vector<Entry>* entries, bool verify)
        : m_entries(entries), m_verify(verify), m_inPlace(StandardErrorIsTerminal()) {}

    // The job stands for the dump at this index of the command line.
    void Expect(const CDumpJob* job, size_t index) { m_indexOf.push_back({job, index}); }

    // A signal that came while a dump was verified, not yet served.
    int TakeSignal() {
        const int signo = m_signal;
        m_signal = 0;
        return signo;
    }

    void DumpStarting(const CDumpJob& job) override {
        platform::ReleaseReasons();
        m_current = IndexOf(&job);
        m_start = Clock::now();
        m_lastDraw = m_start;
        m_reasonsBefore = platform::ReasonsReported();
        TakeTerminalFailure();
        Draw(job);
    }

    void DumpProgress(const CDumpJob& job) override {
        const auto now = Clock::now();
        if (now - m_lastDraw < (m_inPlace ? kTerminalRedraw : kPlainLineEvery)) return;
        m_lastDraw = now;
        Draw(job);
    }

    void DumpFinished(const CDumpJob& job, DumpStatus reason) override {
        if (m_current >= m_entries->size()) return;
        Entry& entry = (*m_entries)[m_current];
        const LONGLONG at = job.GetWrittenInOrder();
        const LONGLONG total = job.GetTotal();
        const std::string where =
            platform::PartitionByte(at, job.GetDstPart()->StartingOffset.QuadPart,
                                    job.GetDstDisk()->GetDisplayName(), total);
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        std::string result;
        switch (reason) {
            case DumpComplete: {
                char text[128];
                std::snprintf(text, sizeof text, "%s in %.1f s",
                              FormatAmount(static_cast<double>(total)).c_str(), seconds);
                result = std::string("completed, ") + text;
                entry.outcome = Outcome::Completed;
                if (m_verify) result = Verify(job, &entry.outcome, text);
                break;
            }
            case DumpCancelled:
            case DumpCancelledAll:
                result = "cancelled at " + where;
                entry.outcome = Outcome::Cancelled;
                break;
            default: {
                // Refused: ended before any byte of it reached the
                // destination; abandoned: ended part way.
                const std::string why = Why();
                if (at <= 0) {
                    result = "refused, nothing written: " + why;
                    entry.outcome = Outcome::Refused;
                } else {
                    result = "abandoned at " + where + ": " + why;
                    entry.outcome = Outcome::Abandoned;
                }
                break;
            }
        }
        platform::ShowStatusLine("");
        platform::ReleaseReasons();
        platform::WriteStandardError(Heading(m_current) + ": " + result + "\n");
        // Nobody reads standard error any more: the journal keeps the result.
        if (platform::StandardErrorLost())
            platform::ReportNote("%s: %s", Heading(m_current).c_str(), result.c_str());
    }

    // The heading of the dump at this index: "Dump 1 of 2: Drive0 ...".
    std::string Heading(size_t index) const {
        return "Dump " + std::to_string(index + 1) + " of " + std::to_string(m_entries->size()) +
               ": " + (*m_entries)[index].label;
    }

  private:
    size_t IndexOf(const CDumpJob* job) const {
        for (const auto& known : m_indexOf)
            if (known.first == job) return known.second;
        return m_entries->size();
    }

    // Why the dump ended: the first paragraph of the failure it showed, and
    // after it the last reason reported while it ran; or the question
    // answered Yes that gave it up.
    std::string Why() const {
        bool question = false;
        const std::string box = TakeTerminalFailure(&question);
        const bool reason = platform::ReasonsReported() != m_reasonsBefore;
        if (box.empty()) return reason ? platform::LastReason() : "ended without a reason given";
        if (question || !reason) return box;
        return box + " (" + platform::LastReason() + ")";
    }

    void Draw(const CDumpJob& job) {
        if (m_current >= m_entries->size()) return;
        const LONGLONG done = job.GetDone();
        const LONGLONG total = job.GetTotal();
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        const double rate = seconds > 0.05 ? static_cast<double>(done) / seconds : 0;
        char text[256];
        std::snprintf(text, sizeof text, "  %3d%%  %s of %s", total > 0 ? job.GetPercent() : 100,
                      FormatAmount(static_cast<double>(done)).c_str(),
                      FormatAmount(static_cast<double>(total)).c_str());
        std::string line = Heading(m_current) + text;
        if (rate > 0) {
            line += "  " + FormatAmount(rate) + "/s  " +
                    FormatDuration(static_cast<double>(total - done) / rate) + " left";
        }
        if (m_inPlace)
            platform::ShowStatusLine(line);
        else
            platform::WriteStandardError(line + "\n");
    }

    // Reads the completed dump back; the result line it ends with. `done`
    // says how much was copied in how long.
    std::string Verify(const CDumpJob& job, Outcome* outcome, const std::string& done) {
        if (m_inPlace) platform::ShowStatusLine(Heading(m_current) + "  verifying ...");
        const auto start = Clock::now();
        const VerifyResult check = VerifyDump(job, [this] {
            if (m_signal == 0) m_signal = TakeEndSignal();
            return m_signal != 0;
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        char text[200];
        *outcome = Outcome::VerifyFailed;
        switch (check.kind) {
            case VerifyResult::Same:
                *outcome = Outcome::Verified;
                std::snprintf(text, sizeof text, "completed and verified, %s, read back in %.1f s",
                              done.c_str(), seconds);
                return text;
            case VerifyResult::Differs:
                std::snprintf(text, sizeof text,
                              "failed verification: %s reads back 0x%02x where the source "
                              "holds 0x%02x (%s)",
                              DestinationByte(job, check.at).c_str(), check.destination,
                              check.source, done.c_str());
                return text;
            case VerifyResult::ReadFailed:
                return "failed verification: " + platform::LastReason() + " (" + done + ")";
            case VerifyResult::Stopped:
                return "not verified: stopped at " + DestinationByte(job, check.at) + " (" + done +
                       ")";
        }
        return done;
    }

    std::vector<Entry>* m_entries;
    bool m_verify;
    bool m_inPlace;
    std::vector<std::pair<const CDumpJob*, size_t>> m_indexOf;
    size_t m_current = SIZE_MAX;
    Clock::time_point m_start;
    Clock::time_point m_lastDraw;
    unsigned m_reasonsBefore = 0;
    int m_signal = 0;
};

// The drive number of a whole-disk block device among the drives, by its
// device number; false when no drive is that device.
bool FindDriveOfDevice(dev_t device, unsigned* number) {
    for (unsigned n = 0; const platform::DriveEntry* entry = platform::LookupDrive(n); ++n) {
        struct stat st;
        if (entry->path.empty() || stat(entry->path.c_str(), &st) != 0) continue;
        if (S_ISBLK(st.st_mode) && st.st_rdev == device) {
            *number = n;
            return true;
        }
    }
    return false;
}

// "DriveN:K" into its drive name and partition number, the number's digits
// as given. A number too large for any partition is 0, which names none.
bool ParseDriveOperand(const std::string& text, std::string* drive, std::string* digits,
                       DWORD* number) {
    const size_t colon = text.find(':');
    if (text.compare(0, 5, "Drive") != 0 || colon == std::string::npos || colon == 5) return false;
    for (size_t i = 5; i < colon; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    const std::string rest = text.substr(colon + 1);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return false;
    *drive = text.substr(0, colon);
    *digits = rest;
    unsigned long long value = 0;
    for (const char c : rest) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT_MAX) {
            value = 0;
            break;
        }
    }
    *number = static_cast<DWORD>(value);
    return true;
}

// Finds the partition an operand names, as the lists show it; on failure
// the reason is reported and false returned.
bool ResolveOperand(const CDiskDumpApp& app, const std::string& text, CDiskRecord** disk,
                    PARTITION_INFORMATION** part) {
    std::string drive;
    std::string digits;
    DWORD number = 0;
    if (!ParseDriveOperand(text, &drive, &digits, &number)) {
        // Any other operand is a path, relative or absolute, to a node or a
        // link to one; a word that names nothing is taken for a mistyped
        // DriveN:K.
        struct stat st;
        const bool found = !text.empty() && stat(text.c_str(), &st) == 0;
        const int err = errno;
        if (!found && text.find('/') == std::string::npos) {
            platform::ReportReason(
                "%s: not a partition: give DriveN:K as 'pelmo --list' prints them (drive and "
                "partition), or a partition's device node such as /dev/sdb1",
                text.c_str());
            return false;
        }
        if (!found) {
            platform::ReportReason("%s: %s", text.c_str(), platform::ErrnoText(err).c_str());
            return false;
        }
        const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev));
        const std::string partition =
            S_ISBLK(st.st_mode) ? platform::ReadSysText(sys + "/partition") : "";
        if (partition.empty()) {
            platform::ReportReason("%s: not a partition's device node", text.c_str());
            return false;
        }
        digits = partition;
        number = static_cast<DWORD>(std::strtoul(partition.c_str(), nullptr, 10));
        // The partition's sysfs folder lies inside its disk's.
        char resolved[PATH_MAX];
        const std::string diskDev = realpath(sys.c_str(), resolved)
                                        ? platform::ReadSysText(std::string(resolved) + "/../dev")
                                        : "";
        unsigned major = 0;
        unsigned minor = 0;
        unsigned n = 0;
        if (std::sscanf(diskDev.c_str(), "%u:%u", &major, &minor) != 2 ||
            !FindDriveOfDevice(makedev(major, minor), &n)) {
            platform::ReportReason(
                "%s: its disk is not one of the drives; 'pelmo --list' prints them (give the disk "
                "as a path to use it)",
                text.c_str());
            return false;
        }
        drive = "Drive" + std::to_string(n);
    }
    *disk = app.FindDiskByName(drive.c_str());
    if (!*disk) {
        platform::ReportReason("%s: no drive %s with partitions; 'pelmo --list' prints them",
                               text.c_str(), drive.c_str());
        return false;
    }
    *part = number > 0 ? (*disk)->FindPartition(number) : nullptr;
    if (!*part || !IsListable(*part)) {
        platform::ReportReason("%s: %s has no partition %s to dump; 'pelmo --list' prints them",
                               text.c_str(), drive.c_str(), digits.c_str());
        return false;
    }
    return true;
}

struct Resolved {
    CDiskRecord* srcDisk = nullptr;
    PARTITION_INFORMATION* srcPart = nullptr;
    CDiskRecord* dstDisk = nullptr;
    PARTITION_INFORMATION* dstPart = nullptr;
};

// "2 dumps: 1 completed, 1 refused, 0 abandoned; exit status 1"; what else
// became of a dump (cancelled, not run, failed verification) only where it
// did.
std::string Summary(const std::vector<Entry>& entries, bool verify, int status) {
    auto count = [&](Outcome o) {
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [o](const Entry& e) { return e.outcome == o; }));
    };
    std::string text =
        std::to_string(entries.size()) + (entries.size() == 1 ? " dump: " : " dumps: ");
    if (verify)
        text += std::to_string(count(Outcome::Verified)) + " completed and verified, ";
    else
        text += std::to_string(count(Outcome::Completed)) + " completed, ";
    text += std::to_string(count(Outcome::Refused)) + " refused, " +
            std::to_string(count(Outcome::Abandoned)) + " abandoned";
    const std::pair<Outcome, const char*> others[] = {
        {Outcome::VerifyFailed, " failed verification"},
        {Outcome::Cancelled, " cancelled"},
        {Outcome::NotRun, " not run"},
    };
    for (const auto& other : others)
        if (const int n = count(other.first)) text += ", " + std::to_string(n) + other.second;
    return text + "; exit status " + std::to_string(status);
}

// A signal before the batch runs: nothing has been written.
[[noreturn]] void EndBeforeBatch(int signo) {
    platform::HoldReasons(false);
    platform::ReportNote("%s: stopped before any dump ran; nothing was written",
                         platform::EndSignalName(signo).c_str());
    _exit(128 + signo);
}

// Sleeps between two pump steps that found nothing, for up to kWaitSlice,
// until a write ends, an event is set or a signal comes. A device notice
// asks nothing of the pump (the write in flight looks at the devices
// before the next one lands): the sleep goes on.
void WaitForBatchWake() {
    const auto until = std::chrono::steady_clock::now() + kWaitSlice;
    while (platform::WaitForWake(EndSignalFd(), until - std::chrono::steady_clock::now()) ==
           platform::WakeCause::DeviceNotice) {
    }
}

}  // namespace

int RunDumpCommand(CDiskDumpApp& app, const DumpCommand& command) {
    WatchEndSignalsWithoutToolkit();
    UseTerminalMessageBoxes(command.yes ? TerminalAnswers::Yes : TerminalAnswers::Ask);
    SetQuestionSignalHandler([&app](int signo) {
        // During the batch the application ends it in order as far as it
        // can with a question open: every destination flushed, the line
        // that says where the dump stopped, and 128 + the number.
        platform::HoldReasons(false);
        if (app.GetRunState() == Dumping) app.OnEndSignal(signo);
        EndBeforeBatch(signo);
    });
    app.InitInstance();
    app.RestartInventory();

    // Every operand first: a command line with a pair that may not be
    // dumped runs nothing.
    std::vector<Resolved> pairs;
    bool usable = true;
    for (const DumpCommand::Pair& given : command.pairs) {
        Resolved r;
        if (!ResolveOperand(app, given.source, &r.srcDisk, &r.srcPart) ||
            !ResolveOperand(app, given.destination, &r.dstDisk, &r.dstPart)) {
            usable = false;
            continue;
        }
        // One partition named twice, by the same name or through another
        // path, a loop device or an offset onto the same bytes.
        const SharedBytes shared = FindSharedBytes(r.srcDisk, r.srcPart, r.dstDisk, r.dstPart);
        if (shared.kind == SharedBytes::SamePartition) {
            const bool named = r.srcDisk == r.dstDisk;
            platform::ReportReason(
                "--dump %s %s: the source and the destination are the same partition%s%s%s",
                given.source.c_str(), given.destination.c_str(), named ? "" : " (",
                named ? "" : DescribeSharedBytes(shared).c_str(), named ? "" : ")");
            usable = false;
            continue;
        }
        // Refused as a destination click would be, with the same line.
        if (!app.MayQueue(r.srcDisk, r.srcPart, r.dstDisk, r.dstPart)) {
            usable = false;
            continue;
        }
        pairs.push_back(r);
    }
    if (!usable) return kDumpUsage;

    // From here on a reason found before its box is shown waits for the
    // box, which it is written beneath; the rest are written after each
    // step.
    platform::HoldReasons(true);
    std::vector<Entry> entries(pairs.size());
    CTerminalBatch view(&entries, command.verify);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Resolved& r = pairs[i];
        entries[i].label =
            PartitionLabel(r.srcDisk, r.srcPart) + " -> " + PartitionLabel(r.dstDisk, r.dstPart);
        const int before = app.GetQueueCount();
        TakeTerminalFailure();
        app.QueueJob(r.srcDisk, r.srcPart, r.dstDisk, r.dstPart);
        platform::ReleaseReasons();
        if (app.GetQueueCount() > before) {
            CDumpJob* job = app.GetQueue()->GetTail()->GetPayload();
            // Large pieces, several in flight: a dump at the disks' own speed.
            job->SetPattern(CDumpJob::kStreamPattern);
            view.Expect(job, i);
        } else {
            const std::string box = TakeTerminalFailure();
            platform::WriteStandardError(view.Heading(i) + ": not queued" +
                                         (box.empty() ? ", abandoned" : ": " + box) + "\n");
        }
    }
    if (const int signo = TakeEndSignal()) EndBeforeBatch(signo);
    if (app.GetQueueCount() == 0) {
        platform::HoldReasons(false);
        platform::ReportNote("no dump was queued; nothing was written");
        return kDumpNotAllDone;
    }
    const bool execute = ConfirmExecute(app);
    platform::ReleaseReasons();
    if (!execute) {
        platform::HoldReasons(false);
        if (!TerminalQuestionUnanswered())
            platform::ReportNote("the dumps were not executed; nothing was written");
        return kDumpNotAllDone;
    }
    if (const int signo = TakeEndSignal()) EndBeforeBatch(signo);

    // The batch, driven by the same pump as under the window. Between two
    // pump steps that found nothing to do, the loop sleeps until a write
    // ends, an event is set or a signal comes.
    app.SetBatchView(&view);
    app.Execute();
    for (LONG count = 1; app.GetRunState() == Dumping; ++count) {
        int signo = TakeEndSignal();
        if (signo == 0) signo = view.TakeSignal();
        if (signo != 0) {
            // The application may end the process from here.
            platform::HoldReasons(false);
            app.OnEndSignal(signo);
            continue;
        }
        platform::BeginIdleWatch();
        app.Pump(count);
        platform::ReleaseReasons();
        if (platform::IdleFoundNothing()) WaitForBatchWake();
    }
    platform::ShowStatusLine("");
    platform::HoldReasons(false);
    app.SetBatchView(nullptr);
    // The window leaves through its farewell box; the terminal ends with a
    // summary of the batch and the status it leaves with. Ended by a signal,
    // the application has said where, and the status is its own.
    int status = kDumpAllDone;
    if (app.GetRunState() == Exiting) {
        status = app.ExitInstance();
    } else {
        app.SetRunState(Exiting);
        const Outcome wanted = command.verify ? Outcome::Verified : Outcome::Completed;
        for (const Entry& entry : entries)
            if (entry.outcome != wanted) status = kDumpNotAllDone;
    }
    platform::WriteStandardError(Summary(entries, command.verify, status) + "\n");
    return status;
}
