/*
 * Keeps one process-wide list that maps drive numbers to device or image paths, and parses the
 * drive names that carry those numbers. The list comes either from a caller or, at the first
 * lookup, from a scan of /sys/block. The table functions share it under one mutex, while the scan
 * and the name parser keep no state.
 */
#include "platform/drive_table.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::mutex g_tableMutex;
std::vector<DriveEntry> g_table;
// Tells a table set empty on purpose from one not filled yet; only the latter triggers the scan.
bool g_tableSet = false;

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool HasPrefix(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

void SetDriveTable(std::vector<DriveEntry> entries) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_table = std::move(entries);
    g_tableSet = true;
}

void SetDriveTable(const std::vector<std::string>& paths) {
    std::vector<DriveEntry> entries;
    for (const std::string& p : paths) entries.push_back(DriveEntry{p, nullptr});
    // Takes no lock here: the other overload locks the mutex, which is not recursive.
    SetDriveTable(std::move(entries));
}

const DriveEntry* LookupDrive(unsigned number) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (!g_tableSet) {
        // The machine's disks are numbered once, on first use, so that a
        // drive keeps its number for the life of the process.
        for (const std::string& p : DefaultDrivePaths()) g_table.push_back(DriveEntry{p, nullptr});
        g_tableSet = true;
    }
    return number < g_table.size() ? &g_table[number] : nullptr;
}

void SetDriveIdentity(unsigned number, const std::string& path,
                      std::shared_ptr<const DriveIdentity> identity) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    // The table may have been replaced since the caller looked the drive up, so a number whose
    // path differs keeps its own identity.
    if (number < g_table.size() && g_table[number].path == path)
        g_table[number].identity = std::move(identity);
}

// Does not fill the table, so it returns null before the first lookup. The returned shared pointer
// keeps the identity alive even if another replaces it.
std::shared_ptr<const DriveIdentity> GetDriveIdentity(unsigned number) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    return number < g_table.size() ? g_table[number].identity : nullptr;
}

std::vector<std::string> DefaultDrivePaths() {
    std::vector<std::string> names;
    DIR* dir = opendir("/sys/block");
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        if (HasPrefix(name, "ram") || HasPrefix(name, "zram") || HasPrefix(name, "sr")) continue;
        std::string sys = "/sys/block/" + name;
        if (Exists(sys + "/partition")) continue;
        if (HasPrefix(name, "loop") && !Exists(sys + "/loop/backing_file")) continue;
        names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order, and the position in this list becomes the drive number.
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string& n : names) paths.push_back("/dev/" + n);
    return paths;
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
        // Checked after each digit, so a long number is refused early: 2147483647 passes,
        // 2147483648 does not.
        if (value > 0x7FFFFFFFul) return false;
    }
    if (number) *number = static_cast<unsigned>(value);
    return true;
}

}  // namespace platform
