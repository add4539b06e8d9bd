// Measures a real dump through the real application: throughput against dd
// with the same transfer pattern and with large blocks, CPU time and peak
// memory of the program during the dump, what a pump step costs beside its
// read and write, and how long disk discovery takes. Prints figures; fails
// nothing. Needs a display (the progress window is up): run it under
// xvfb-run. Loop-device runs need root and are skipped without it.
#include <fcntl.h>
#include <liburing.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/kernel/drive_info.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/layout.h"
#include "platform/kernel/other_writers.h"
#include "ui/dump_progress_dlg.h"
#include "ui/resource_ids.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t MiB = 1 << 20;
constexpr int64_t kPartStart = MiB;          // partition offset on both disks
constexpr int64_t kPartLength = 1024 * MiB;  // 1 GiB copied per run
constexpr int kRuns = 8;                     // rounds, each in a rotated order

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double Cpu(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// User and system time of the whole process (its io_uring workers included).
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Cpu(usage);
}

// User and system time of the calling thread: the program's one thread.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return Cpu(usage);
}

long PeakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int Run(const std::vector<std::string>& argv, bool quiet = true, double* cpu = nullptr) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (quiet) {
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (cpu) *cpu = Cpu(usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::vector<std::string>& argv, double* cpu = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (cpu) *cpu = Cpu(usage);
    return out;
}

// A disk image with one NTFS-typed partition of 1 GiB at 1 MiB, its blocks
// written (random bytes, or zeros) so that no run writes into holes of the
// file: the first copy would otherwise pay for allocating them.
bool MakeDisk(const std::string& path, bool random) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, kPartStart + kPartLength + MiB) == 0;
    std::vector<uint32_t> block(4 * MiB / 4);
    uint32_t x = 2463534242u;
    for (int64_t off = 0; ok && off < kPartLength; off += 4 * MiB) {
        if (random) {
            for (auto& w : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                w = x;
            }
        }
        ok = pwrite(fd, block.data(), 4 * MiB, kPartStart + off) == 4 * MiB;
    }
    ok = ok && fsync(fd) == 0;
    close(fd);
    if (!ok) return false;
    const std::string script =
        "label: dos\nstart=2048, size=" + std::to_string(kPartLength / 512) + ", type=7\n";
    std::string tmp = path + ".sfdisk";
    {
        std::ofstream s(tmp);
        s << script;
    }
    const int rc =
        Run({"sh", "-c", "sfdisk --no-reread --no-tell-kernel -q '" + path + "' < '" + tmp + "'"});
    unlink(tmp.c_str());
    return rc == 0;
}

// ---- The child: one real dump through the application's idle loop ------------

class BenchApp : public CDiskDumpApp {
  public:
    explicit BenchApp(bool click) : m_click(click) {}

    BOOL InitInstance() override {
        CDiskDumpApp::InitInstance();
        RestartInventory();
        CDiskRecord* src = FindDiskByName("Drive0");
        CDiskRecord* dst = FindDiskByName("Drive1");
        if (!src || !dst || !src->FindPartition(1) || !dst->FindPartition(1)) {
            std::fprintf(stderr, "bench: disks not found\n");
            return FALSE;
        }
        // As in the main window, the tooltips describe both drives and the
        // partitions chosen, which probes the partitions' first bytes.
        for (unsigned drive : {0u, 1u}) {
            const platform::PartitionBytes part{static_cast<uint64_t>(kPartStart),
                                                static_cast<uint64_t>(kPartLength)};
            platform::DescribeDrive(drive, &part);
        }
        QueueJob(src, src->FindPartition(1), dst, dst->FindPartition(1));
        // In the program the main window has been on screen before a batch
        // starts, so the toolkit has loaded its theme and fonts by then: the
        // main window's template is shown for a moment first, and the clock
        // starts at Execute.
        m_warmUp.Create(IDD_DISKDUMP_DIALOG);
        m_warmUp.ShowWindow(SW_SHOW);
        m_warmUpStart = Clock::now();
        return TRUE;
    }

    BOOL OnIdle(LONG count) override {
        if (m_phase < 0) {
            if (Seconds(m_warmUpStart, Clock::now()) < 0.3) return 1;
            m_warmUp.DestroyWindow();
            m_phase = 0;
            m_cpu0 = CpuSeconds();
            m_thread0 = ThreadCpuSeconds();
            m_t0 = Clock::now();
            Execute();
            return 1;
        }
        if (m_phase == 0) {
            if (GetRunState() == Dumping) {
                ++m_steps;
                if (m_click && m_clickAt < 0 && Seconds(m_t0, Clock::now()) > 1.0) ClickCancel();
                return CDiskDumpApp::OnIdle(count);
            }
            m_wall = Seconds(m_t0, Clock::now());
            m_cpu = CpuSeconds() - m_cpu0;
            m_threadCpu = ThreadCpuSeconds() - m_thread0;
            m_rss = PeakRssKiB();
            m_phase = 1;
            m_idleStart = Clock::now();
            return 1;
        }
        // Idle calls with nothing to do, for half a second. Calls follow each
        // other back to back within a slice; a gap of over a microsecond is
        // the toolkit's own round trip between two slices.
        const Clock::time_point now = Clock::now();
        if (m_idles > 0) {
            const double gap = Seconds(m_lastIdle, now);
            if (gap > 1e-6) {
                m_roundTrips.push_back(gap);
            } else {
                m_backToBack += gap;
                ++m_backToBackCalls;
            }
        }
        ++m_idles;
        m_lastIdle = Clock::now();
        if (Seconds(m_idleStart, now) < 0.5) return 1;
        m_pMainWnd->DestroyWindow();
        return 0;
    }

    // A second into the dump, a real click on the progress window's Cancel
    // button; the box it opens is answered No by the responder, which notes
    // when it was asked, so the dump goes on. Paints of the three bars are
    // counted from then on.
    void ClickCancel() {
        CDumpProgressDlg* dlg = GetProgressDlg();
        CWnd* button = dlg ? dlg->GetDlgItem(IDCANCEL) : nullptr;
        if (!button || !button->GetWx()) return;
        for (int id : {IDC_FINE_BAR, IDC_JOB_BAR, IDC_OVERALL_BAR}) {
            CWnd* bar = dlg->GetDlgItem(id);
            if (!bar || !bar->GetWx()) continue;
            bar->GetWx()->Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
                ++m_paints;
                event.Skip();
            });
        }
        SetMessageBoxResponder([this](const std::string&, UINT) {
            if (m_boxAt < 0) m_boxAt = Seconds(m_t0, Clock::now());
            return IDNO;
        });
        wxWindow* w = button->GetWx();
        wxUIActionSimulator input;
        input.MouseMove(w->GetScreenPosition() + w->GetSize() / 2);
        m_clickAt = Seconds(m_t0, Clock::now());
        input.MouseClick();
    }

    void Report() {
        // The poll of an idle pump step: nothing signalled.
        SetRunState(Dumping);
        const int polls = 200000;
        auto a = Clock::now();
        for (int i = 0; i < polls; ++i) Pump(0);
        const double pollNs = Seconds(a, Clock::now()) / polls * 1e9;
        SetRunState(Selecting);
        std::sort(m_roundTrips.begin(), m_roundTrips.end());
        const double roundTrip = m_roundTrips.empty() ? 0 : m_roundTrips[m_roundTrips.size() / 2];
        const double cancelMs = m_boxAt >= 0 && m_clickAt >= 0 ? (m_boxAt - m_clickAt) * 1e3 : -1;
        const double paintsPerSecond =
            m_clickAt >= 0 && m_wall > m_clickAt ? m_paints / 3.0 / (m_wall - m_clickAt) : -1;
        std::printf("%.6f %.6f %ld %ld %.1f %.1f %.1f %.6f %.3f %.2f\n", m_wall, m_cpu, m_rss,
                    m_steps, m_backToBack / std::max<long>(m_backToBackCalls, 1) * 1e9,
                    roundTrip * 1e9, pollNs, m_threadCpu, cancelMs, paintsPerSecond);
    }

  private:
    bool m_click;      // Cancel is clicked a second into the dump
    int m_phase = -1;  // -1 warming up, 0 dumping, 1 counting idle calls
    CDialog m_warmUp{IDD_DISKDUMP_DIALOG};
    Clock::time_point m_warmUpStart;
    Clock::time_point m_t0, m_idleStart, m_lastIdle;
    double m_cpu0 = 0, m_wall = 0, m_cpu = 0, m_backToBack = 0, m_thread0 = 0, m_threadCpu = 0;
    double m_clickAt = -1, m_boxAt = -1;
    long m_paints = 0;
    long m_rss = 0, m_steps = 0, m_idles = 0, m_backToBackCalls = 0;
    std::vector<double> m_roundTrips;
};

int ChildDump(const std::string& src, const std::string& dst, bool spin, bool click, char* argv0) {
    setenv("GDK_GL", "disable", 0);  // as the program itself does
    SetIdleSleep(!spin);
    platform::SetDriveTable(std::vector<std::string>{src, dst});
    RegisterPelmoResources();
    auto* app = new BenchApp(click);
    char* args[] = {argv0, nullptr};
    const int rc = AfxWinMain(1, args);
    app->Report();
    delete app;
    return rc;
}

// Bar updates: what the pump asks of the progress window after every write.
int ChildBars(char* argv0) {
    class BarsApp : public CWinApp {
      public:
        BOOL InitInstance() override {
            m_pMainWnd = new CWnd;
            return TRUE;
        }
        BOOL OnIdle(LONG) override {
            auto* dlg = new CDumpProgressDlg(1, "none", "none", nullptr);
            dlg->Create();
            const int n = 32768;  // the writes of 1 GiB in 32 KiB chunks
            auto a = Clock::now();
            for (int i = 0; i < n; ++i) {
                const int p = static_cast<int>(static_cast<int64_t>(i) * 100 / n);
                dlg->SetFinePos(i % 100);
                dlg->SetJobPos(p);
                dlg->SetOverallPos(p);
            }
            std::printf("%.1f\n", Seconds(a, Clock::now()) / n * 1e9);
            dlg->DestroyWindow();
            m_pMainWnd->DestroyWindow();
            delete m_pMainWnd;
            m_pMainWnd = nullptr;
            return 0;
        }
    };
    RegisterPelmoResources();
    auto* app = new BarsApp;
    char* args[] = {argv0, nullptr};
    const int rc = AfxWinMain(1, args);
    delete app;
    return rc;
}

// ---- The floor: the copy's own pattern and nothing else --------------------------

// One synchronous read of a 32 KiB window, then one direct write of those
// bytes through io_uring, waited for before the next read; the destination
// flushed at the end. The source is read as the program reads it: a block
// device direct, an image file through the page cache; `bufferedSource`
// reads a block device through its cache too, dropped once at the start,
// with the kernel's read-ahead. No page of the destination is cached at the
// start, so that every write ends where the device's completion arrives.
// Prints the wall seconds of the copy.
int ChildFloor(const std::string& src, const std::string& dst, bool bufferedSource) {
    struct stat st {};
    if (stat(src.c_str(), &st) != 0) return 1;
    const bool direct = S_ISBLK(st.st_mode) && !bufferedSource;
    const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    const int out = open(dst.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
    if (in < 0 || out < 0) return 1;
    if (bufferedSource) posix_fadvise(in, 0, 0, POSIX_FADV_DONTNEED);
    posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
    io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) != 0) return 1;
    constexpr unsigned kWindow = 32768;
    void* window = nullptr;
    if (posix_memalign(&window, 4096, kWindow) != 0) return 1;
    const auto t0 = Clock::now();
    for (int64_t done = 0; done < kPartLength; done += kWindow) {
        if (pread(in, window, kWindow, kPartStart + done) != kWindow) return 1;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_write(sqe, out, window, kWindow, kPartStart + done);
        if (io_uring_submit(&ring) != 1) return 1;
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) != 0 || cqe->res != static_cast<int>(kWindow)) return 1;
        io_uring_cqe_seen(&ring, cqe);
    }
    if (fdatasync(out) != 0) return 1;
    std::printf("%.6f\n", Seconds(t0, Clock::now()));
    io_uring_queue_exit(&ring);
    free(window);
    close(in);
    close(out);
    return 0;
}

// ---- The orchestrator ------------------------------------------------------------

struct AppRun {
    double wall = 0, cpu = 0, idleNs = 0, roundTripNs = 0, pollNs = 0, threadCpu = 0;
    double cancelMs = -1, paintsPerSecond = -1;
    long rss = 0, steps = 0;
    bool ok = false;
};

AppRun RunApp(const std::string& program, const std::string& mode, const std::string& src,
              const std::string& dst) {
    AppRun r;
    const std::string out = Capture({program, mode, src, dst});
    r.ok = std::sscanf(out.c_str(), "%lf %lf %ld %ld %lf %lf %lf %lf %lf %lf", &r.wall, &r.cpu,
                       &r.rss, &r.steps, &r.idleNs, &r.roundTripNs, &r.pollNs, &r.threadCpu,
                       &r.cancelMs, &r.paintsPerSecond) == 10;
    return r;
}

// Wall and CPU seconds of a run of dd or of the floor (user and system of
// the whole process); wall -1 when it failed.
struct Timed {
    double wall = -1, cpu = 0;
};

Timed RunDd(const std::string& src, const std::string& dst, const std::string& bs,
            bool directIn = false) {
    Timed r;
    auto a = Clock::now();
    const int rc =
        Run({"dd", "if=" + src, "of=" + dst, "bs=" + bs,
             std::string("iflag=skip_bytes,count_bytes") + (directIn ? ",direct" : ""),
             "skip=" + std::to_string(kPartStart), "count=" + std::to_string(kPartLength),
             "oflag=direct,seek_bytes", "seek=" + std::to_string(kPartStart),
             "conv=notrunc,fdatasync", "status=none"},
            true, &r.cpu);
    if (rc == 0) r.wall = Seconds(a, Clock::now());
    return r;
}

// The floor's own wall time is taken inside it, from its first read to the
// end of its flush, as the program's is from Execute to the end of the batch.
Timed RunFloor(const std::string& self, const std::string& src, const std::string& dst,
               bool bufferedSource) {
    Timed r;
    const std::string out = Capture(
        {self, bufferedSource ? "--child-floor-buffered" : "--child-floor", src, dst}, &r.cpu);
    double wall = 0;
    if (std::sscanf(out.c_str(), "%lf", &wall) == 1) r.wall = wall;
    return r;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// "median [min .. max]".
std::string Spread(const std::vector<double>& v, const char* format) {
    if (v.empty()) return "-";
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, format, Median(v));
    std::snprintf(b, sizeof b, format, *std::min_element(v.begin(), v.end()));
    std::snprintf(c, sizeof c, format, *std::max_element(v.begin(), v.end()));
    return std::string(a) + " [" + b + " .. " + c + "]";
}

double MBps(double seconds) {
    return seconds > 0 ? kPartLength / 1e6 / seconds : 0;
}

std::vector<double> MBpsOf(const std::vector<double>& walls) {
    std::vector<double> v;
    for (double w : walls) v.push_back(MBps(w));
    return v;
}

bool SameBytes(const std::string& a, const std::string& b) {
    const std::string cmd = "cmp -s -n " + std::to_string(kPartLength) + " -i " +
                            std::to_string(kPartStart) + " '" + a + "' '" + b + "'";
    return Run({"sh", "-c", cmd}) == 0;
}

struct Options {
    std::string before;  // another build's pelmo_bench, run as "before" in the same turns
    bool spinning = false;
    int rounds = kRuns;
};

// What takes turns in a round.
enum class Turn {
    Pelmo,
    PelmoClick,
    Before,
    BeforeClick,
    Spinning,
    Floor,
    FloorBuffered,
    Dd32,
    Dd32DirectIn,
    Dd1M
};

// What one way of running the program gave over the rounds.
struct AppFigures {
    const char* label = "";
    std::vector<double> wall, cpu, ratioFloor, ratio, cpuRatio, overhead, onCpu, idle, trip, poll,
        cancel, paints;
    long rss = 0, steps = 0;
    bool verified = true;
};

struct TimedFigures {
    std::vector<double> wall, cpu;
    std::vector<double> ratio;  // speed against the row it is set against, round by round
};

void PrintApp(const AppFigures& f) {
    std::printf("  %s\n", f.label);
    std::printf("    throughput                 %s MB/s   (copy verified: %s)\n",
                Spread(MBpsOf(f.wall), "%.1f").c_str(), f.verified ? "yes" : "NO");
    std::printf("    ratio to the floor         %s\n", Spread(f.ratioFloor, "%.3f").c_str());
    std::printf("    overhead per step          %s us\n", Spread(f.overhead, "%.2f").c_str());
    std::printf("    ratio to dd bs=32K         %s\n", Spread(f.ratio, "%.3f").c_str());
    std::printf("    CPU per GiB                %s s\n", Spread(f.cpu, "%.3f").c_str());
    std::printf("    CPU ratio to the floor     %s\n", Spread(f.cpuRatio, "%.2f").c_str());
    std::printf("    thread on the CPU          %s %% of the dump\n",
                Spread(f.onCpu, "%.1f").c_str());
    std::printf("    Cancel click to its box    %s ms\n", Spread(f.cancel, "%.1f").c_str());
    std::printf("    bar repaints               %s per second each\n",
                Spread(f.paints, "%.1f").c_str());
    std::printf("    peak resident memory       %8.1f MB\n", f.rss / 1024.0);
    std::printf("    pump steps (idle calls)    %8ld\n", f.steps);
    std::printf("    idle call, back to back    %8.0f ns\n", Median(f.idle));
    std::printf("    toolkit round trip         %8.0f ns\n", Median(f.trip));
    std::printf("    poll of an idle pump step  %8.0f ns\n", Median(f.poll));
}

// The program, the floor and dd take turns in a rotating order, so that
// none always runs right after the same other one (the host's disk cache
// carries work from one run into the next). Each program run is set
// against the floor and the dd bs=32K run of the same round. On block
// devices the floor and dd also read the source through its cache, to
// weigh the program's direct reads.
void Throughput(const std::string& self, const Options& options, const std::string& label,
                const std::string& srcDisk, const std::string& dstDisk, bool block) {
    std::vector<Turn> turns = {Turn::Pelmo, Turn::Floor, Turn::Dd32, Turn::Dd1M, Turn::PelmoClick};
    if (!options.before.empty()) {
        turns.push_back(Turn::Before);
        turns.push_back(Turn::BeforeClick);
    }
    if (options.spinning) turns.push_back(Turn::Spinning);
    if (block) {
        turns.push_back(Turn::FloorBuffered);
        turns.push_back(Turn::Dd32DirectIn);
    }
    AppFigures pelmo, before, spinning;
    pelmo.label = "pelmo (this build)";
    before.label = "pelmo (the build given with --before)";
    spinning.label = "pelmo, polling back to back (the loop before it slept)";
    TimedFigures floor, floorBuffered, dd32, dd32DirectIn, dd1m;
    const double writes = static_cast<double>(kPartLength) / 32768;
    for (int i = 0; i < options.rounds; ++i) {
        struct Pending {
            AppFigures* f;
            AppRun r;
            bool click;
        };
        std::vector<Pending> apps;
        Timed fl, flb, d32, d32d;
        for (size_t t = 0; t < turns.size(); ++t) {
            const Turn turn = turns[(i + t) % turns.size()];
            switch (turn) {
                case Turn::Floor:
                case Turn::FloorBuffered: {
                    const Timed r = RunFloor(self, srcDisk, dstDisk, turn == Turn::FloorBuffered);
                    TimedFigures& f = turn == Turn::Floor ? floor : floorBuffered;
                    if (r.wall > 0) f.wall.push_back(r.wall);
                    f.cpu.push_back(r.cpu);
                    (turn == Turn::Floor ? fl : flb) = r;
                    break;
                }
                case Turn::Dd32:
                case Turn::Dd32DirectIn:
                case Turn::Dd1M: {
                    const Timed r = RunDd(srcDisk, dstDisk, turn == Turn::Dd1M ? "1M" : "32K",
                                          turn == Turn::Dd32DirectIn);
                    TimedFigures& f = turn == Turn::Dd32   ? dd32
                                      : turn == Turn::Dd1M ? dd1m
                                                           : dd32DirectIn;
                    if (r.wall > 0) f.wall.push_back(r.wall);
                    f.cpu.push_back(r.cpu);
                    if (turn == Turn::Dd32) d32 = r;
                    if (turn == Turn::Dd32DirectIn) d32d = r;
                    break;
                }
                default: {
                    const bool isBefore = turn == Turn::Before || turn == Turn::BeforeClick;
                    const bool click = turn == Turn::PelmoClick || turn == Turn::BeforeClick;
                    AppFigures* f = turn == Turn::Spinning ? &spinning
                                    : isBefore             ? &before
                                                           : &pelmo;
                    const std::string& program = isBefore ? options.before : self;
                    AppRun r = RunApp(program,
                                      turn == Turn::Spinning ? "--child-dump-spin"
                                      : click                ? "--child-dump-click"
                                                             : "--child-dump",
                                      srcDisk, dstDisk);
                    if (!r.ok) {
                        std::printf("  %s: %s, run %d failed\n", label.c_str(), f->label, i);
                        return;
                    }
                    if (i == 0 && !click) f->verified = SameBytes(srcDisk, dstDisk);
                    apps.push_back({f, r, click});
                }
            }
        }
        auto pair = [](TimedFigures& f, const Timed& r, const Timed& against) {
            if (r.wall > 0 && against.wall > 0) f.ratio.push_back(against.wall / r.wall);
        };
        pair(floor, fl, d32);
        if (block) {
            pair(floorBuffered, flb, fl);
            pair(dd32DirectIn, d32d, d32);
        }
        for (const Pending& p : apps) {
            AppFigures& f = *p.f;
            const AppRun& r = p.r;
            if (p.click) {
                if (r.cancelMs >= 0) f.cancel.push_back(r.cancelMs);
                if (r.paintsPerSecond >= 0) f.paints.push_back(r.paintsPerSecond);
                continue;
            }
            f.wall.push_back(r.wall);
            f.cpu.push_back(r.cpu);
            if (fl.wall > 0) {
                f.ratioFloor.push_back(fl.wall / r.wall);
                f.overhead.push_back((r.wall - fl.wall) / writes * 1e6);
                f.cpuRatio.push_back(fl.cpu > 0 ? r.cpu / fl.cpu : 0);
            }
            if (d32.wall > 0) f.ratio.push_back(d32.wall / r.wall);
            f.onCpu.push_back(r.wall > 0 ? 100 * r.threadCpu / r.wall : 0);
            f.idle.push_back(r.idleNs);
            f.trip.push_back(r.roundTripNs);
            f.poll.push_back(r.pollNs);
            f.rss = std::max(f.rss, r.rss);
            f.steps = r.steps;
        }
    }
    std::printf("%s (1 GiB, %d rounds in turns; median [min .. max]):\n", label.c_str(),
                options.rounds);
    auto row = [](const char* name, const TimedFigures& f, const char* against) {
        std::printf("  %-28s %s MB/s   CPU %s s\n", name, Spread(MBpsOf(f.wall), "%.1f").c_str(),
                    Spread(f.cpu, "%.3f").c_str());
        if (against)
            std::printf("  %-28s %s of %s\n", "", Spread(f.ratio, "%.3f").c_str(), against);
    };
    row("dd bs=32K oflag=direct", dd32, nullptr);
    if (block) row("  with iflag=direct", dd32DirectIn, "dd bs=32K's speed");
    row("dd bs=1M oflag=direct", dd1m, nullptr);
    row("floor (the pattern alone)", floor, "dd bs=32K's speed");
    if (block) row("  with buffered reads", floorBuffered, "the floor's speed");
    PrintApp(pelmo);
    if (!options.before.empty()) PrintApp(before);
    if (options.spinning) PrintApp(spinning);
}

void Discovery(const std::string& dir) {
    std::vector<std::string> images;
    for (int i = 0; i < 20; ++i) {
        const std::string path = dir + "/disc" + std::to_string(i) + ".img";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, 64 * MiB) != 0) return;
        close(fd);
        Run({"sh", "-c",
             "printf 'label: dos\\nstart=2048, size=40960, type=7\\nsize=40960, type=83\\n' | "
             "sfdisk --no-reread --no-tell-kernel -q '" +
                 path + "'"});
        images.push_back(path);
    }
    auto time = [](const std::vector<std::string>& table, int* count) {
        platform::SetDriveTable(table);
        std::vector<double> t;
        for (int i = 0; i < 21; ++i) {
            auto a = Clock::now();
            COwnedList<CDiskRecord>* list = CDiskDumpApp::DiscoverDisks();
            t.push_back(Seconds(a, Clock::now()));
            *count = list->GetCount();
            delete list;
        }
        return Median(t);
    };
    int n = 0;
    const double images20 = time(images, &n);
    std::printf("Discovery (median of 21):\n");
    std::printf("  20 image-file drives         %8.2f ms   (%d found)\n", images20 * 1e3, n);
    const std::vector<std::string> own = platform::DefaultDrivePaths();
    const double machine = time(own, &n);
    std::printf("  this machine's disks         %8.2f ms   (%zu in table, %d answered)\n",
                machine * 1e3, own.size(), n);
    for (const auto& p : images) unlink(p.c_str());
}

// The look for other programs that write or lock a destination, which each
// dump takes twice (before its first write and before its completing
// flush): every process's open files and the kernel's lock table.
void OtherWriters(const std::string& image) {
    struct stat st;
    if (stat(image.c_str(), &st) != 0) return;
    platform::WatchedBytes watched;
    watched.files.push_back({st.st_dev, st.st_ino, image});
    std::vector<double> t;
    size_t found = 0;
    for (int i = 0; i < 21; ++i) {
        auto a = Clock::now();
        found += platform::FindOtherWriters(watched).size();
        t.push_back(Seconds(a, Clock::now()));
    }
    std::printf("Other writers (median of 21):\n");
    std::printf("  one look                     %8.2f ms   (%zu found)\n", Median(t) * 1e3,
                found / 21);
}

// The read of a destination's partition table from the medium that each
// dump takes before it counts as complete (and, on a block device, again
// at each notice about its disk): direct reads of the table's sectors into
// a private copy, which libblkid reads. Beside it, the same table read
// through the page cache, as discovery reads it.
void TableReadBack(const char* what, const std::string& path) {
    const int direct = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    const int cached = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (direct < 0 || cached < 0) {
        if (direct >= 0) close(direct);
        if (cached >= 0) close(cached);
        return;
    }
    struct stat st;
    uint64_t bytes = 0;
    if (fstat(cached, &st) == 0 && S_ISBLK(st.st_mode))
        ioctl(cached, BLKGETSIZE64, &bytes);
    else
        bytes = static_cast<uint64_t>(st.st_size);
    constexpr uint64_t kAlign = 4096;
    void* area = nullptr;
    if (posix_memalign(&area, kAlign, 1 << 20) != 0) area = nullptr;
    const platform::MediumReader read = [&](uint64_t offset, uint32_t length, uint8_t* out) {
        const uint64_t from = offset / kAlign * kAlign;
        const uint64_t to =
            std::min<uint64_t>((offset + length + kAlign - 1) / kAlign * kAlign, bytes);
        if (!area || to - from > (1u << 20)) return false;
        const ssize_t n = pread(direct, area, to - from, static_cast<off_t>(from));
        if (n < 0 || static_cast<uint64_t>(n) < offset + length - from) return false;
        std::memcpy(out, static_cast<uint8_t*>(area) + (offset - from), length);
        return true;
    };
    std::vector<double> fromMedium, throughCache;
    size_t found = 0;
    for (int i = 0; i < 21; ++i) {
        platform::DiskLayout layout;
        auto a = Clock::now();
        if (platform::ReadDiskLayoutFromMedium(read, bytes, 512, &layout))
            found = layout.partitions.size();
        fromMedium.push_back(Seconds(a, Clock::now()));
        a = Clock::now();
        platform::ReadDiskLayout(cached, 512, &layout);
        throughCache.push_back(Seconds(a, Clock::now()));
    }
    std::printf("Partition table read back (median of 21), %s:\n", what);
    std::printf("  from the medium              %8.2f ms   (%zu partitions)\n",
                Median(fromMedium) * 1e3, found);
    std::printf("  through the page cache       %8.2f ms\n", Median(throughCache) * 1e3);
    free(area);
    close(direct);
    close(cached);
}

std::string Loop(const std::string& image) {
    std::string node = Capture({"losetup", "-f", "--show", image});
    while (!node.empty() && (node.back() == '\n' || node.back() == ' ')) node.pop_back();
    if (!node.empty()) Run({"partx", "-a", node});
    return node;
}

void Unloop(const std::string& node) {
    Run({"partx", "-d", node});
    Run({"losetup", "-d", node});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child-dump") == 0)
        return ChildDump(argv[2], argv[3], false, false, argv[0]);
    if (argc == 4 && std::strcmp(argv[1], "--child-dump-click") == 0)
        return ChildDump(argv[2], argv[3], false, true, argv[0]);
    if (argc == 4 && std::strcmp(argv[1], "--child-dump-spin") == 0)
        return ChildDump(argv[2], argv[3], true, false, argv[0]);
    if (argc == 2 && std::strcmp(argv[1], "--child-bars") == 0) return ChildBars(argv[0]);
    if (argc == 4 && std::strcmp(argv[1], "--child-floor") == 0)
        return ChildFloor(argv[2], argv[3], false);
    if (argc == 4 && std::strcmp(argv[1], "--child-floor-buffered") == 0)
        return ChildFloor(argv[2], argv[3], true);
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
            options.before = argv[++i];
        } else if (std::strcmp(argv[i], "--spinning") == 0) {
            options.spinning = true;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: pelmo_bench [--before OTHER-PELMO_BENCH] [--spinning] "
                         "[--rounds N]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 1;
    self[len] = 0;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "pelmo_bench: needs a display; run it under xvfb-run\n");
        return 1;
    }
    char dirTemplate[] = "/var/tmp/pelmo-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::string dir = dirTemplate;
    std::printf("Pelmo benchmark on %ld cores\n\n", sysconf(_SC_NPROCESSORS_ONLN));

    const std::string src = dir + "/src.img", dst = dir + "/dst.img";
    if (!MakeDisk(src, true) || !MakeDisk(dst, false)) {
        std::fprintf(stderr, "pelmo_bench: cannot make the disk images in %s\n", dir.c_str());
        return 1;
    }
    Throughput(self, options, "Image files", src, dst, false);

    if (geteuid() == 0) {
        const std::string a = Loop(src), b = Loop(dst);
        if (!a.empty() && !b.empty()) {
            Throughput(self, options, "Loop devices", a, b, true);
            TableReadBack("loop device", b);
        } else
            std::printf("Loop devices: could not be set up\n");
        if (!b.empty()) Unloop(b);
        if (!a.empty()) Unloop(a);
    } else {
        std::printf("Loop devices: skipped (needs root)\n");
    }

    const std::string bars = Capture({self, "--child-bars"});
    std::printf("Progress bars: one write's three updates  %s ns\n",
                bars.empty() ? "?" : std::string(bars.begin(), bars.end() - 1).c_str());

    Discovery(dir);
    OtherWriters(dst);
    TableReadBack("image file", dst);
    unlink(src.c_str());
    unlink(dst.c_str());
    rmdir(dir.c_str());
    return 0;
}
