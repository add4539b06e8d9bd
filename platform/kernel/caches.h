// Dropping what the kernel caches of a drive, so that the next read of it,
// through any node, fetches what its medium holds.
#pragma once

#include <string>

namespace platform {

// For the block device or disk-image file at `path`: writes back what is
// cached dirty and drops the cached pages (BLKFLSBUF for a device,
// POSIX_FADV_DONTNEED for a file). For a loop device the same is done to
// its backing file, and so on down a chain of loop devices, since the loop
// driver reads its backing file through that file's own cache.
void DropCachedPages(const std::string& path);

}  // namespace platform
