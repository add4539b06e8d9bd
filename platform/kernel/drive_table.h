// The drive table: which Linux block device or disk-image file stands behind
// each "\\.\PhysicalDrive%u" name.
//
// The table is made one of two ways, and remembers which:
// - from the machine (UseMachineDrives, also the default): drive N is the Nth
//   whole disk of MachineDiskNames;
// - from given paths (UseDrivePaths, and every table the tests set): drive N
//   is the Nth path. A path that is not there, or is neither a block device
//   nor a regular file, keeps its number with no disk behind it, so that the
//   other drives keep their names when a later build finds it.
// Either way the table holds at most kDriveLimit drives. It is built at the
// first lookup and again at every RebuildDriveTable, which the Re-Start
// calls, so that disks attached, removed or repartitioned since are seen.
// Each build reports what it left out on standard error (report.h). Only the
// program's entry point, the Re-Start and the tests make the table; the rest
// of the program only ever sees the drive names.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class FaultPlan;       // fault_device.h
struct DriveIdentity;  // drive_identity.h

// Discovery probes Drive0 to Drive19 only.
constexpr unsigned kDriveLimit = 20;

struct DriveEntry {
    std::string path;                   // block device node or disk-image file; empty: no disk
    std::shared_ptr<FaultPlan> faults;  // null for a plain device
    // What the drive was when its layout was last asked for; null until then.
    std::shared_ptr<const DriveIdentity> identity = nullptr;
};

// The table is the machine's whole disks, built at the next lookup or
// rebuild.
void UseMachineDrives();

// The table is the given paths, in this order, probed at the next lookup or
// rebuild.
void UseDrivePaths(std::vector<std::string> paths);

// The path a drive given on the command line is named and opened by. One
// with "." or ".." components or repeated slashes is made absolute, with
// "." and the repeated slashes taken out, and each ".." with the component
// before it where that is a directory (after a symbolic link, or a name
// that is not there, ".." leads elsewhere or nowhere, and both stay). Any
// other path stays as it was given, relative or not.
std::string DrivePathName(const std::string& given);

// Builds the table again the way it was made: the machine's disks as they
// are now, or the same paths probed again. Drive numbers may then stand for
// other disks, and what was recorded about each drive is dropped: call it
// only when nothing refers to a drive number of the old table.
void RebuildDriveTable();

// For tests: replaces the whole table at once, unprobed; drive N resolves to
// entries[N]. A rebuild probes the same entries again, keeping their fault
// plans.
void SetDriveTable(std::vector<DriveEntry> entries);
void SetDriveTable(const std::vector<std::string>& paths);

// The entry for a drive number, or null when the number is not in the table.
// The entry lives until the table is built again.
const DriveEntry* LookupDrive(unsigned number);

// Records what drive N was when its layout was asked for, if drive N still
// has the path `path`; replaces what was recorded before.
void SetDriveIdentity(unsigned number, const std::string& path,
                      std::shared_ptr<const DriveIdentity> identity);

// What was last recorded for drive N, or null.
std::shared_ptr<const DriveIdentity> GetDriveIdentity(unsigned number);

// Puts the names of /sys/block entries in drive order and leaves out those
// that are never disks: RAM disks (ram*), compressed-RAM disks (zram*) and
// optical drives (sr*). First the disks of the machine, by kind: nvme, sd,
// vd, xvd, mmcblk; then block devices of any other kind; then those made of
// other devices or files: md, dm, nbd, loop. Within a kind the names are in
// natural order: numbers by value, letters shorter first (sdz before sdaa,
// nvme1n1 before nvme10n1, loop2 before loop10).
std::vector<std::string> OrderDiskNames(std::vector<std::string> names);

// The whole disks of this machine, in the order of OrderDiskNames, leaving
// out partitions, loop devices without a backing file, and md, dm, nbd and
// loop devices of size zero (nbd devices that are not connected, stopped
// arrays). All of them, however many; the table takes the first kDriveLimit.
std::vector<std::string> MachineDiskNames();

// MachineDiskNames as /dev nodes.
std::vector<std::string> DefaultDrivePaths();

// Opens `path` as a disk: only a block device or a regular file. Its type is
// checked with stat before the open, since opening a FIFO waits for a writer
// and opening a character device may act on the device; the open itself
// adds O_NONBLOCK and O_NOCTTY, in case the path was replaced in between,
// and fstat confirms the type. O_NONBLOCK is cleared again on the
// descriptor, so reads and writes wait as usual. `flags` are open(2)'s;
// O_CLOEXEC is always added. Returns the descriptor, with what fstat said
// in *opened when given; or -1 with errno set (ENOTBLK for a path of another
// type) and, when `why` is given, the reason in words: "No such file or
// directory", "not a disk or disk-image file (a FIFO)".
int OpenDiskPath(const std::string& path, int flags, std::string* why = nullptr,
                 struct stat* opened = nullptr);

// Resolves "\\.\PhysicalDriveN" to N. False for any other text.
bool ParseDriveName(const char* name, unsigned* number);

}  // namespace platform
