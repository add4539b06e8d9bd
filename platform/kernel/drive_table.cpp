/*
 * Maps drive numbers to device or image paths; a drive's number is its index in one process-wide
 * table. UseMachineDrives and UseDrivePaths merely choose the source and mark the table unbuilt,
 * and the first LookupDrive, or an explicit RebuildDriveTable, fills it from /sys/block or from
 * the given paths. SetDriveTable installs entries at once, without probing them. One mutex guards
 * the globals but is not held while devices are examined. Each entry also carries the recorded
 * identity of its drive, which a rebuild discards.
 */
#include "platform/kernel/drive_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/kernel/device_map.h"
#include "platform/kernel/report.h"

namespace platform {

namespace {

std::mutex g_tableMutex;
std::vector<DriveEntry> g_table;
bool g_built = false;
// How the table is made: from the machine, or from these entries (their
// paths as given, and their fault plans).
bool g_fromMachine = true;
std::vector<DriveEntry> g_given;

// A reason line names at most this much of a list of what was left out.
constexpr size_t kListChars = 800;

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool HasPrefix(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLower(char c) {
    return c >= 'a' && c <= 'z';
}

// Kinds of block device by name, in drive order. A kind's name is followed
// by a letter (sda, vdb, xvdc) or by a digit (nvme0n1, mmcblk0, md127,
// dm-3, nbd0, loop7).
struct Kind {
    const char* prefix;
    bool letter;
};
const Kind kDiskKinds[] = {
    {"nvme", false}, {"sd", true}, {"vd", true}, {"xvd", true}, {"mmcblk", false},
};
const Kind kStackedKinds[] = {
    {"md", false},
    {"dm-", false},
    {"nbd", false},
    {"loop", false},
};
// Names of no known kind rank 5, between the disk kinds (0 to 4) and the stacked ones (6 to 9):
// sda is 1, dm-3 is 7.
constexpr int kOtherRank = sizeof kDiskKinds / sizeof kDiskKinds[0];

bool IsOfKind(const std::string& name, const Kind& kind) {
    const size_t n = strlen(kind.prefix);
    if (name.size() <= n || name.compare(0, n, kind.prefix) != 0) return false;
    return kind.letter ? IsLower(name[n]) : IsDigit(name[n]);
}

// The place of a name's kind in drive order.
int Rank(const std::string& name) {
    int rank = 0;
    for (const Kind& k : kDiskKinds) {
        if (IsOfKind(name, k)) return rank;
        ++rank;
    }
    rank = kOtherRank + 1;
    for (const Kind& k : kStackedKinds) {
        if (IsOfKind(name, k)) return rank;
        ++rank;
    }
    return kOtherRank;
}

bool IsStacked(const std::string& name) {
    return Rank(name) > kOtherRank;
}

// Natural order: the names are compared run by run; runs of digits by their
// value, other runs shorter first and then byte by byte, so that sdz comes
// before sdaa as the kernel hands the letters out.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = IsDigit(a[i]), db = IsDigit(b[j]);
        if (da != db) return da;  // a number before a word
        size_t ie = i, je = j;
        while (ie < a.size() && IsDigit(a[ie]) == da) ++ie;
        while (je < b.size() && IsDigit(b[je]) == db) ++je;
        std::string ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
        if (da) {
            // Strips leading zeros but keeps the last digit: "007" becomes "7", and for "000" npos
            // is capped at 2, leaving "0".
            ra.erase(0, std::min(ra.find_first_not_of('0'), ra.size() - 1));
            rb.erase(0, std::min(rb.find_first_not_of('0'), rb.size() - 1));
        }
        // Without leading zeros the longer number is the larger, so no conversion is needed that
        // could overflow: nvme0n2 comes before nvme0n10 because "2" is shorter than "10".
        if (ra.size() != rb.size()) return ra.size() < rb.size();
        if (ra != rb) return ra < rb;
        i = ie;
        j = je;
    }
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    // Keeps names such as md1 and md01 from counting as equal, though their runs match.
    return a < b;  // equal but for leading zeros
}

// "a, b, c", or "a, b and 7 more" when the whole list would make the line
// too long to read.
std::string ListOf(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The first name is taken whatever its length. The count includes the name that did not
        // fit: stopping at index 3 of 10 says 7 more.
        if (!text.empty() && text.size() + names[i].size() > kListChars)
            return text + " and " + std::to_string(names.size() - i) + " more";
        text += (text.empty() ? "" : ", ") + names[i];
    }
    return text;
}

const char* KindOfFile(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of unknown type";
}

std::string NotADisk(mode_t mode) {
    return std::string("not a disk or disk-image file (") + KindOfFile(mode) + ")";
}

bool IsDiskMode(mode_t mode) {
    return S_ISBLK(mode) || S_ISREG(mode);
}

std::vector<DriveEntry> MachineTable() {
    std::vector<std::string> names = MachineDiskNames();
    if (names.size() > kDriveLimit) {
        const std::vector<std::string> left(names.begin() + kDriveLimit, names.end());
        ReportReason("%zu disks found; listing the first %u; left out: %s", names.size(),
                     kDriveLimit, ListOf(left).c_str());
        names.resize(kDriveLimit);
    }
    std::vector<DriveEntry> table;
    for (const std::string& n : names) table.push_back(DriveEntry{"/dev/" + n, nullptr});
    return table;
}

std::vector<DriveEntry> GivenTable(std::vector<DriveEntry> given) {
    if (given.size() > kDriveLimit) {
        std::vector<std::string> left;
        for (size_t i = kDriveLimit; i < given.size(); ++i) left.push_back(given[i].path);
        ReportReason("%zu paths given; using the first %u; left out: %s", given.size(), kDriveLimit,
                     ListOf(left).c_str());
        given.resize(kDriveLimit);
    }
    for (DriveEntry& e : given) {
        e.identity = nullptr;
        if (e.path.empty()) continue;
        std::string why;
        const int fd = OpenDiskPath(e.path, O_RDONLY, &why);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        ReportReason("%s: %s; left out", e.path.c_str(), why.c_str());
        // The entry is blanked, not erased, so later drives keep their numbers: if the second of
        // three paths fails, the third is still drive 2.
        e.path.clear();
    }
    return given;
}

// The components of a path, without empty ones and ".".
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= path.size()) {
        size_t to = path.find('/', from);
        if (to == std::string::npos) to = path.size();
        const std::string part = path.substr(from, to - from);
        if (!part.empty() && part != ".") parts.push_back(part);
        from = to + 1;
    }
    return parts;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& p : parts) path += "/" + p;
    return path.empty() ? "/" : path;
}

// Whether the path is a directory itself, not a symbolic link to one: its
// ".." is then the folder that holds it.
bool IsRealDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Shortens a path without changing what it leads to: with /dev/mapper a real directory,
// "/dev/mapper/../sda" becomes "/dev/sda".
std::string DrivePathName(const std::string& given) {
    // A path without a way round in it is named as it was given.
    const bool plain = given.find("//") == std::string::npos &&
                       ("/" + given + "/").find("/./") == std::string::npos &&
                       ("/" + given + "/").find("/../") == std::string::npos;
    if (given.empty() || plain) return given;
    std::string absolute = given;
    // Folding needs every leading component, so a relative path is put behind the current
    // directory; if that is unknown, the path is returned as given.
    if (given[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return given;
        absolute = std::string(cwd) + "/" + given;
    }
    std::vector<std::string> folded;
    for (const std::string& p : Components(absolute)) {
        if (p != "..") {
            folded.push_back(p);
        } else if (folded.empty()) {
            // "/.." is "/".
        } else if (folded.back() != ".." && IsRealDirectory(Joined(folded))) {
            folded.pop_back();
        } else {
            // The ".." of a link leads to the target's parent, so it stays in the path. Another
            // ".." after it must stay too, or it would cancel the first instead of climbing.
            folded.push_back(p);
        }
    }
    // A trailing slash asks for a directory, and keeps asking.
    const std::string named = Joined(folded);
    return given.back() == '/' && named != "/" ? named + "/" : named;
}

void UseMachineDrives() {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_fromMachine = true;
    g_given.clear();
    g_table.clear();
    g_built = false;
}

void UseDrivePaths(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_fromMachine = false;
    g_given.clear();
    for (std::string& p : paths) g_given.push_back(DriveEntry{std::move(p), nullptr});
    g_table.clear();
    g_built = false;
}

void RebuildDriveTable() {
    bool fromMachine;
    std::vector<DriveEntry> given;
    {
        // Working on copies lets GivenTable blank failing paths without changing g_given, so the
        // next rebuild tries them again.
        std::lock_guard<std::mutex> lock(g_tableMutex);
        fromMachine = g_fromMachine;
        given = g_given;
    }
    // Probing opens devices: outside the lock.
    std::vector<DriveEntry> table = fromMachine ? MachineTable() : GivenTable(std::move(given));
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_table = std::move(table);
    g_built = true;
}

void SetDriveTable(std::vector<DriveEntry> entries) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_fromMachine = false;
    // The copy kept for later rebuilds loses its identities, while g_table keeps those the caller
    // passed in. A rebuild will probe these paths, although this call does not.
    g_given = entries;
    for (DriveEntry& e : g_given) e.identity = nullptr;
    g_table = std::move(entries);
    g_built = true;
}

void SetDriveTable(const std::vector<std::string>& paths) {
    std::vector<DriveEntry> entries;
    for (const std::string& p : paths) entries.push_back(DriveEntry{p, nullptr});
    SetDriveTable(std::move(entries));
}

const DriveEntry* LookupDrive(unsigned number) {
    bool built;
    {
        std::lock_guard<std::mutex> lock(g_tableMutex);
        // Only the flag is read under this lock: RebuildDriveTable takes the same mutex, and
        // holding it across the call would deadlock.
        built = g_built;
    }
    if (!built) RebuildDriveTable();
    std::lock_guard<std::mutex> lock(g_tableMutex);
    // The pointer leads into g_table and holds until the table is next replaced. A given path that
    // was left out still has an entry, with an empty path.
    return number < g_table.size() ? &g_table[number] : nullptr;
}

void SetDriveIdentity(unsigned number, const std::string& path,
                      std::shared_ptr<const DriveIdentity> identity) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    // The table may have been replaced since the handle was opened; matching the path as well
    // keeps the record from landing on another drive with this number.
    if (number < g_table.size() && g_table[number].path == path)
        g_table[number].identity = std::move(identity);
}

std::shared_ptr<const DriveIdentity> GetDriveIdentity(unsigned number) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    // Returns a counted reference, so the record survives a rebuild in the caller's hands. An
    // unbuilt table is not built here and yields null.
    return number < g_table.size() ? g_table[number].identity : nullptr;
}

std::vector<std::string> OrderDiskNames(std::vector<std::string> names) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) {
                                   return HasPrefix(n, "ram") || HasPrefix(n, "zram") ||
                                          HasPrefix(n, "sr");
                               }),
                names.end());
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int ra = Rank(a), rb = Rank(b);
        // Kind decides first, then natural order: loop0, sdb, nvme0n1, sda come out as nvme0n1,
        // sda, sdb, loop0.
        return ra != rb ? ra < rb : NaturalLess(a, b);
    });
    return names;
}

std::vector<std::string> MachineDiskNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/sys/block");
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::string sys = "/sys/block/" + name;
        if (Exists(sys + "/partition")) continue;
        if (HasPrefix(name, "loop") && !Exists(sys + "/loop/backing_file")) continue;
        // An nbd device that is not connected, a stopped array, a mapping
        // being set up: present, but with nothing to read.
        if (IsStacked(name) && ReadSysText(sys + "/size") == "0") continue;
        names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order, so the sort is what makes the drive numbers repeatable.
    return OrderDiskNames(std::move(names));
}

std::vector<std::string> DefaultDrivePaths() {
    std::vector<std::string> paths;
    for (const std::string& n : MachineDiskNames()) paths.push_back("/dev/" + n);
    return paths;
}

int OpenDiskPath(const std::string& path, int flags, std::string* why, struct stat* opened) {
    int fd = -1;
    auto fail = [&](int err, const std::string& text) {
        // close may change errno, so errno is set after it.
        if (fd >= 0) close(fd);
        if (why) *why = text;
        errno = err;
        return -1;
    };
    auto failErrno = [&]() {
        const int err = errno;
        return fail(err, ErrnoText(err));
    };
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return failErrno();
    // Checked before opening, because opening a FIFO or character device can block or have effects
    // of its own.
    if (!IsDiskMode(st.st_mode)) return fail(ENOTBLK, NotADisk(st.st_mode));
    // If the path is swapped after the check, O_NONBLOCK keeps the open from waiting on a FIFO,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failErrno();
    // Checks the descriptor itself, since the path may have led elsewhere by the time of the open.
    // `opened` receives this second result.
    if (fstat(fd, &st) != 0) return failErrno();
    if (!IsDiskMode(st.st_mode)) return fail(ENOTBLK, NotADisk(st.st_mode));
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return failErrno();
    if (opened) *opened = st;
    return fd;
}

bool ParseDriveName(const char* name, unsigned* number) {
    static const char kPrefix[] = "\\\\.\\PhysicalDrive";
    if (!name) return false;
    const size_t n = sizeof kPrefix - 1;
    if (strncasecmp(name, kPrefix, n) != 0) return false;
    const char* digits = name + n;
    if (*digits < '0' || *digits > '9') return false;
    if (digits[0] == '0' && digits[1] != '\0') return false;  // no leading zeros
    unsigned long value = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Tested after each digit, so a long string of digits is refused before `value` can wrap a
        // 64-bit unsigned long: 2147483647 passes, 2147483648 does not.
        if (value > 0x7FFFFFFFul) return false;
    }
    if (number) *number = static_cast<unsigned>(value);
    return true;
}

}  // namespace platform
