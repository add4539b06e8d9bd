// Whether a source and a destination partition reach any of the same bytes
// of the medium beneath them, whatever names their drives go by: the same
// image file given twice or by another path, a loop device over it (at an
// offset or not), a loop device over a partition node or over another loop
// device, a whole disk and a loop device over one of its partitions. A dump
// between two such partitions would overwrite what it has still to read.
#pragma once

#include <cstdint>
#include <string>

#include "disk/disk_record.h"

struct SharedBytes {
    enum Kind {
        None,           // apart, or on different media
        SamePartition,  // exactly the same bytes: one partition, named twice
        Overlap,        // some of the same bytes
        Unknown,        // where one drive's bytes lie cannot be told
    } kind = None;
    // For SamePartition and Overlap: the medium (an image file's path, or a
    // disk's device node) and the bytes [start, end) of it that both reach.
    std::string medium;
    uint64_t start = 0;
    uint64_t end = 0;
    // For Unknown: the path of the drive that could not be placed.
    std::string unplaced;
};

// Compares the bytes of `srcEntry` on `srcDisk` with those of `dstEntry`
// on `dstDisk` where they finally lie, as the system maps them now. Two
// records of the same drive, or of drives with the same path, are on one
// medium without asking. A drive that is not in the drive table is never
// opened, so it shares nothing with another.
SharedBytes FindSharedBytes(const CDiskRecord* srcDisk, const PARTITION_INFORMATION* srcEntry,
                            const CDiskRecord* dstDisk, const PARTITION_INFORMATION* dstEntry);

// One line for the administrator on what the two share: "bytes 1048576 to
// 5242879 of /tmp/a.img lie in both", or why that cannot be told.
std::string DescribeSharedBytes(const SharedBytes& shared);
