// The drive table: which Linux block device or disk-image file stands behind
// each "\\.\PhysicalDrive%u" name.
//
// By default drive N is the Nth whole disk of the machine, taken from
// /sys/block in name order (see DefaultDrivePaths) once, at the first
// lookup, so numbers stay put for the life of the process. When the program is
// started with paths, drive N is the Nth path instead. Only the program's
// entry point and the tests set the table; the rest of the program only
// ever sees the drive names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class FaultPlan;       // fault_device.h
struct DriveIdentity;  // drive_identity.h

struct DriveEntry {
    std::string path;                   // block device node or disk-image file
    std::shared_ptr<FaultPlan> faults;  // null for a plain device
    // What the drive was when its layout was last asked for; null until then.
    std::shared_ptr<const DriveIdentity> identity = nullptr;
};

// Replaces the whole table. Drive N resolves to entries[N].
void SetDriveTable(std::vector<DriveEntry> entries);
void SetDriveTable(const std::vector<std::string>& paths);

// The entry for a drive number, or null when the number is not in the table.
const DriveEntry* LookupDrive(unsigned number);

// Records what drive N was when its layout was asked for, if drive N still
// has the path `path`; replaces what was recorded before.
void SetDriveIdentity(unsigned number, const std::string& path,
                      std::shared_ptr<const DriveIdentity> identity);

// What was last recorded for drive N, or null.
std::shared_ptr<const DriveIdentity> GetDriveIdentity(unsigned number);

// The whole disks of this machine in a stable order: the entries of
// /sys/block sorted by name as byte strings (vda, vdb, ..., so sdaa comes
// before sdb), leaving out partitions, RAM disks (ram*),
// compressed-RAM disks (zram*), optical drives (sr*) and loop devices that
// have no backing file. Each path is the /dev node of the disk.
std::vector<std::string> DefaultDrivePaths();

// Resolves "\\.\PhysicalDriveN" to N. False for any other text.
bool ParseDriveName(const char* name, unsigned* number);

}  // namespace platform
