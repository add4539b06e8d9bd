// What a stretch of a disk holds, as libblkid recognises it, and how long a
// file system there says it is: for the question before a longer partition
// is copied onto a shorter one, and for the line about a disk that has no
// partitions to list.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct FileSystemFacts {
    std::string type;   // libblkid's name of what it found ("ext4", "swap"); empty for nothing
    std::string label;  // its label, if it has one
    // The bytes the file system occupies by its own count, from its
    // superblock; 0 when that cannot be told (nothing found, or a kind whose
    // size is not read).
    uint64_t bytes = 0;
};

// Probes bytes [offset, offset + length) of the disk or disk-image file at
// `path` (length 0: to its end), read past any cached copy of a block
// device. Nothing found, or a path that cannot be opened, gives empty facts.
FileSystemFacts ProbeFileSystem(const std::string& path, uint64_t offset, uint64_t length);

// What libblkid finds on the whole disk or disk-image file at `path`: the
// type of its partition table ("dos", "gpt"; empty for none) and, when it
// has none, what lies at its start.
struct DiskContents {
    bool probed = false;  // false: the path could not be opened or probed
    std::string tableType;
    FileSystemFacts wholeDisk;
};
DiskContents ProbeDiskContents(const std::string& path);

// "an ext4 file system (label "data")", "a swap area", or "" for nothing.
std::string DescribeFileSystem(const FileSystemFacts& facts);

}  // namespace platform
