#include "disk/shared_bytes.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_table.h"

namespace {

// The path the drive table gives a record's drive; empty when it has none.
std::string DrivePath(const CDiskRecord* disk) {
    unsigned number = 0;
    if (!platform::ParseDriveName(disk->GetPath(), &number)) return "";
    const platform::DriveEntry* entry = platform::LookupDrive(number);
    return entry ? entry->path : "";
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// A partition's bytes on the medium, [start, end): its own range moved by
// where the drive's byte 0 lies there, and cut where the drive ends. False
// for a range that is no range of a disk.
bool RangeOnMedium(const PARTITION_INFORMATION* entry, const platform::Placement& drive,
                   uint64_t* start, uint64_t* end) {
    const LONGLONG from = entry->StartingOffset.QuadPart;
    const LONGLONG length = entry->PartitionLength.QuadPart;
    if (from < 0 || length <= 0) return false;
    *start = SaturatingAdd(drive.start, static_cast<uint64_t>(from));
    *end = std::min(SaturatingAdd(*start, static_cast<uint64_t>(length)), drive.end);
    return *start < *end;
}

std::string MediumName(const platform::Medium& medium) {
    if (!medium.file) return "/dev/" + medium.disk;
    return medium.path.empty() ? "the same image file" : medium.path;
}

}  // namespace

SharedBytes FindSharedBytes(const CDiskRecord* srcDisk, const PARTITION_INFORMATION* srcEntry,
                            const CDiskRecord* dstDisk, const PARTITION_INFORMATION* dstEntry) {
    SharedBytes shared;
    if (!srcDisk || !srcEntry || !dstDisk || !dstEntry) return shared;
    const std::string srcPath = DrivePath(srcDisk);
    const std::string dstPath = DrivePath(dstDisk);

    platform::Placement srcPlace, dstPlace;
    const bool oneDrive = srcDisk == dstDisk ||
                          std::strcmp(srcDisk->GetPath(), dstDisk->GetPath()) == 0 ||
                          (!srcPath.empty() && srcPath == dstPath);
    if (oneDrive) {
        // One drive under one name: its own bytes are the medium.
        srcPlace.end = dstPlace.end = UINT64_MAX;
        srcPlace.medium.path = dstPlace.medium.path =
            srcPath.empty() ? srcDisk->GetDisplayName() : srcPath;
    } else {
        if (srcPath.empty() || dstPath.empty()) return shared;
        for (const std::string* path : {&srcPath, &dstPath}) {
            if (!platform::PlacePath(*path, path == &srcPath ? &srcPlace : &dstPlace)) {
                shared.kind = SharedBytes::Unknown;
                shared.unplaced = *path;
                return shared;
            }
        }
        if (!(srcPlace.medium == dstPlace.medium)) return shared;
    }

    uint64_t srcStart = 0, srcEnd = 0, dstStart = 0, dstEnd = 0;
    if (!RangeOnMedium(srcEntry, srcPlace, &srcStart, &srcEnd) ||
        !RangeOnMedium(dstEntry, dstPlace, &dstStart, &dstEnd))
        return shared;
    if (srcEnd <= dstStart || dstEnd <= srcStart) return shared;
    shared.kind = srcStart == dstStart && srcEnd == dstEnd ? SharedBytes::SamePartition
                                                           : SharedBytes::Overlap;
    // A file's name as the source's drive gives it, where it has one.
    shared.medium = MediumName(
        srcPlace.medium.path.empty() && srcPlace.medium.file ? dstPlace.medium : srcPlace.medium);
    shared.start = std::max(srcStart, dstStart);
    shared.end = std::min(srcEnd, dstEnd);
    return shared;
}

std::string DescribeSharedBytes(const SharedBytes& shared) {
    switch (shared.kind) {
        case SharedBytes::None:
            return "";
        case SharedBytes::Unknown:
            return "where the bytes of " + shared.unplaced +
                   " lie cannot be told, so neither whether the source's are among them";
        case SharedBytes::SamePartition:
        case SharedBytes::Overlap:
            break;
    }
    return "bytes " + std::to_string(shared.start) + " to " + std::to_string(shared.end - 1) +
           " of " + shared.medium + " lie in both";
}
