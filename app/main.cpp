// Program entry and command line. With paths (block devices or disk-image
// files), drive N is the Nth path; without, drive N is the Nth whole disk of
// the machine. --list prints the drives and their partitions without
// opening a window, --dump runs dumps without one; --help and --version
// print and leave.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "app/dump_command.h"
#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"
#include "ui/resource_ids.h"

// The one application object.
static CDiskDumpApp theApp;

namespace {

// Exit statuses besides 0.
constexpr int kExitNoDisplay = 1;
constexpr int kExitLeftOut = 1;  // --list: a path given lists no partition
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: pelmo [OPTION]... [DISK-OR-IMAGE]...\n"
    "       pelmo [--yes] [--verify] --dump SOURCE DESTINATION... [DISK-OR-IMAGE]...\n"
    "Copy the raw contents of one disk partition onto another of the same type.\n"
    "\n"
    "Without paths, Drive0, Drive1 ... are the machine's whole disks, real disks\n"
    "(nvme, sd, vd, xvd, mmcblk) first, then md, dm, nbd and loop devices (at most\n"
    "20); with paths, drive N is the Nth path, a whole-disk block device or a\n"
    "disk-image file.\n"
    "\n"
    "Options:\n"
    "  -l, --list     print the drives (path, model, size) and their partitions as\n"
    "                 the lists show them, and exit without opening a window\n"
    "  --dump SOURCE DESTINATION\n"
    "                 copy partition SOURCE onto partition DESTINATION without a\n"
    "                 window; give it again to queue more dumps, which run in order\n"
    "                 as one batch. A partition is DriveN:K, the drive and partition\n"
    "                 that --list prints, or a partition's device node (/dev/sdb1).\n"
    "                 Questions are asked on the terminal; progress and results go\n"
    "                 to standard error\n"
    "  -y, --yes      with --dump: answer Yes to every question (execute, give up\n"
    "                 the dump, cancel); needed where no terminal can answer\n"
    "  --verify       with --dump: read each completed dump back from the\n"
    "                 destination's medium and compare it with the source\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the name and version and exit\n"
    "  --             take every later argument as a path\n"
    "\n"
    "Example: copy partition 1 of the first image onto partition 1 of the second,\n"
    "answering every question Yes, and check the copy:\n"
    "  pelmo --list a.img b.img\n"
    "  pelmo --yes --verify --dump Drive0:1 Drive1:1 a.img b.img\n"
    "\n"
    "Exit status: 0 when the user leaves, and after --list, --help or --version;\n"
    "1 when no display can be opened; 2 for an unknown option or a wrong operand.\n"
    "With --dump: 0 when every dump completed (and verified, with --verify); 1 when\n"
    "any did not, or none ran; 2 for an operand that names no partition that may\n"
    "be dumped there; 128 plus the signal's number when a signal ended the batch.\n";

enum class Action { Run, List, Dump };

// The sysfs folder of a block device node, as /sys/dev/block/MAJ:MIN.
std::string SysfsOf(const struct stat& st) {
    return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
           std::to_string(minor(st.st_rdev));
}

// A partition's node is no whole disk: drives are disks, and the lists
// show their partitions. One line on standard error says so.
bool IsPartitionNode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    struct stat part;
    if (stat((SysfsOf(st) + "/partition").c_str(), &part) != 0) return false;
    platform::ReportReason(
        "%s: a partition, not a whole disk (give the disk it belongs to); left out", path.c_str());
    return true;
}

// "64.0 MiB (67108864 bytes)"; below 1 KiB only "512 bytes".
std::string FormatBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char text[80];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
        return text;
    }
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s (%llu bytes)", value, kUnits[unit],
                  static_cast<unsigned long long>(bytes));
    return text;
}

struct DriveFacts {
    std::string model;  // what the disk says it is, or what kind of file it is
    std::string size;
    std::string openError;  // why it cannot be read; empty when it can
};

// Only a disk is opened to learn its size: a path of any other kind (a
// FIFO, a character device, a directory) is told by its type alone, and has
// no facts to show.
DriveFacts FactsOf(const std::string& path) {
    DriveFacts facts;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        facts.openError = platform::ErrnoText(errno);
        return facts;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return facts;
    uint64_t bytes = 0;
    bool haveSize = false;
    if (S_ISREG(st.st_mode)) {
        facts.model = "disk-image file";
        bytes = static_cast<uint64_t>(st.st_size);
        haveSize = true;
    } else if (S_ISBLK(st.st_mode)) {
        const std::string sys = SysfsOf(st);
        const std::string backing = platform::ReadSysText(sys + "/loop/backing_file");
        if (!backing.empty())
            facts.model = "loop device over " + backing;
        else
            facts.model = platform::ReadSysText(sys + "/device/model");
        // The kernel counts a block device's size in 512-byte units.
        const std::string sectors = platform::ReadSysText(sys + "/size");
        if (!sectors.empty()) {
            bytes = std::strtoull(sectors.c_str(), nullptr, 10) * 512;
            haveSize = true;
        }
    }
    // Opened as the drives are, so that a path swapped for a FIFO since the
    // stat is not opened either.
    struct stat opened;
    const int fd = platform::OpenDiskPath(path, O_RDONLY, &facts.openError, &opened);
    if (fd >= 0) {
        uint64_t device = 0;
        if (S_ISBLK(opened.st_mode) && ioctl(fd, BLKGETSIZE64, &device) == 0) {
            bytes = device;
            haveSize = true;
        }
        close(fd);
    }
    if (haveSize) facts.size = FormatBytes(bytes);
    return facts;
}

// Prints rows as columns two spaces apart; the last column is not padded.
// A control character in a cell (a path is the user's bytes) is shown
// escaped, never sent to the terminal.
void PrintTable(std::vector<std::vector<std::string>> rows) {
    for (auto& row : rows)
        for (std::string& cell : row) cell = platform::EscapeControls(cell);
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// The drive table with what each drive is, then the partitions as the
// source list shows them, from the same discovery the window runs. Paths
// that were refused already have had their line on standard error, and so
// have disks that list no partition. True when every drive lists at least
// one partition.
bool ListDrives(const std::vector<std::string>& paths, const std::vector<bool>& usable) {
    std::vector<std::vector<std::string>> drives = {{"Drive", "Path", "Model", "Size"}};
    for (size_t n = 0; n < paths.size(); ++n) {
        const std::string name = "Drive" + std::to_string(n);
        const DriveFacts facts = FactsOf(paths[n]);
        drives.push_back({name, paths[n], facts.model.empty() ? "-" : facts.model,
                          facts.size.empty() ? "-" : facts.size});
        if (usable[n] && !facts.openError.empty())
            platform::ReportReason("%s (%s) cannot be read: %s; it has no partitions listed",
                                   name.c_str(), paths[n].c_str(), facts.openError.c_str());
    }
    PrintTable(drives);
    std::printf("\n");

    std::vector<std::vector<std::string>> parts = {{"Source", "Partition", "Type", "Size"}};
    std::vector<bool> listed(paths.size(), false);
    COwnedList<CDiskRecord>* inventory = CDiskDumpApp::DiscoverDisks();
    for (auto* node = inventory->GetHead(); node; node = inventory->GetNext(node)) {
        const CDiskRecord* disk = node->GetPayload();
        unsigned drive = 0;
        const bool known = platform::ParseDriveName(disk->GetPath(), &drive);
        for (DWORD i = 0; i < disk->GetPartitionCount(); ++i) {
            const PARTITION_INFORMATION* entry = disk->GetPartition(i);
            if (!IsListable(entry)) continue;
            if (known && drive < listed.size()) listed[drive] = true;
            char* number = disk->FormatPartitionNumber(entry);
            char* size = disk->FormatPartitionSize(entry);
            parts.push_back(
                {disk->GetDisplayName(), number, disk->GetPartitionTypeName(entry), size});
            delete[] number;
            delete[] size;
        }
    }
    delete inventory;
    PrintTable(parts);
    return std::find(listed.begin(), listed.end(), false) == listed.end();
}

// True when the environment names a display; whether it answers shows
// only when the toolkit starts.
bool DisplayNamed() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

// What the command line asks for. Help and the version are printed here;
// an unknown option is reported. Returns the exit status when the program
// ends here, or nothing to go on with `*action` and the disk-image `paths`.
std::optional<int> ReadCommandLine(int argc, char** argv, Action* action,
                                   std::vector<std::string>* paths, DumpCommand* dump) {
    bool optionsEnd = false;
    bool answersGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            paths->push_back(arg);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-V" || arg == "--version") {
            std::printf("pelmo %s\n", PELMO_VERSION);
            return 0;
        } else if (arg == "-l" || arg == "--list") {
            *action = Action::List;
        } else if (arg == "--dump") {
            // An option in an operand's place means the operand is missing.
            const auto operand = [&](int k) {
                return k < argc && !(argv[k][0] == '-' && argv[k][1] != '\0');
            };
            if (!operand(i + 1) || !operand(i + 2)) {
                platform::ReportReason(
                    "--dump needs a SOURCE and a DESTINATION partition; see "
                    "'pelmo --help'");
                return kExitUsage;
            }
            dump->pairs.push_back({argv[i + 1], argv[i + 2]});
            i += 2;
        } else if (arg == "-y" || arg == "--yes") {
            dump->yes = true;
            answersGiven = true;
        } else if (arg == "--verify") {
            dump->verify = true;
            answersGiven = true;
        } else {
            platform::ReportReason("unknown option '%s'; see 'pelmo --help'", arg.c_str());
            return kExitUsage;
        }
    }
    if (!dump->pairs.empty()) {
        if (*action == Action::List) {
            platform::ReportReason("--list and --dump do not go together; see 'pelmo --help'");
            return kExitUsage;
        }
        *action = Action::Dump;
    } else if (answersGiven) {
        platform::ReportReason("--yes and --verify go with --dump; see 'pelmo --help'");
        return kExitUsage;
    }
    return std::nullopt;
}

// The table is built at its first lookup and again at every Re-Start; each
// build reports the paths it leaves out. A path left out keeps its number,
// so the others keep theirs.
void ChooseDrives(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        platform::UseMachineDrives();
        return;
    }
    std::vector<std::string> table = paths;
    for (size_t n = 0; n < table.size() && n < platform::kDriveLimit; ++n)
        if (IsPartitionNode(table[n])) table[n].clear();
    platform::UseDrivePaths(table);
}

// Standard input, output and error are opened on /dev/null where the
// program was started without them (`2>&-`): else the first disk opened
// would take the free number, and the lines meant for standard error would
// be written into that disk.
void OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one, as those below it are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) close(opened);
    }
}

}  // namespace

int main(int argc, char** argv) {
    OpenStandardDescriptors();
    Action action = Action::Run;
    std::vector<std::string> paths;
    DumpCommand dump;
    if (const std::optional<int> ended = ReadCommandLine(argc, argv, &action, &paths, &dump))
        return *ended;
    const bool given = !paths.empty();
    ChooseDrives(paths);

    if (action == Action::List) {
        std::vector<std::string> listed;
        std::vector<bool> usable;
        for (unsigned n = 0; const platform::DriveEntry* entry = platform::LookupDrive(n); ++n) {
            listed.push_back(given ? paths[n] : entry->path);
            usable.push_back(!entry->path.empty());
        }
        // Every path given was asked for: one that lists nothing fails.
        const bool all = ListDrives(listed, usable);
        std::fflush(stdout);
        // Beyond the 20th, paths are left out too.
        return given && (!all || paths.size() > listed.size()) ? kExitLeftOut : 0;
    }

    // A dump, from the terminal or the window, is never ended by a reader of
    // standard error that went away (`2>&1 | head`): the write fails with
    // EPIPE instead, and the dumps go on with their lines in the journal.
    // --list writes nothing to a disk, and ends as any filter does.
    signal(SIGPIPE, SIG_IGN);
    if (action == Action::Dump) return RunDumpCommand(theApp, dump);

    if (!DisplayNamed()) {
        // The window that would build the table never opens: build it here,
        // so that what it leaves out is said all the same.
        platform::LookupDrive(0);
        platform::ReportReason(
            "no display: neither DISPLAY nor WAYLAND_DISPLAY is set; start Pelmo from a desktop "
            "session, or use --list");
        return kExitNoDisplay;
    }
    // The program draws nothing with OpenGL. Without this, GTK opens a GL
    // context at start-up only to choose its visuals, which on many machines
    // loads a software renderer of some 40 MB.
    setenv("GDK_GL", "disable", 0);
    RegisterPelmoResources();
    // The toolkit sees only the program name: the paths are ours.
    const int status = AfxWinMain(1, argv);
    if (status < 0) {
        // Only a toolkit that could not start returns without running.
        const char* x = std::getenv("DISPLAY");
        platform::ReportReason("no display: cannot open the display %s",
                               x && *x ? x : std::getenv("WAYLAND_DISPLAY"));
        return kExitNoDisplay;
    }
    return status;
}
