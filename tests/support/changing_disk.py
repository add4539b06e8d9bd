#!/usr/bin/python3
"""A disk whose bytes read back differently from what was written to them.

    changing_disk.py BACKING MOUNTPOINT OFFSET [DELAY [HOLD [FAILAT]]]

Mounts a FUSE file system at MOUNTPOINT holding one file, disk.img, that is
BACKING: writes go to BACKING as they are, each DELAY seconds late (a slow
disk; none by default) and, with HOLD (not empty), not before a file HOLD
exists (a write that stays in flight until the test lets it go), except that
a write reaching byte FAILAT or past it fails with EIO and writes nothing
(-1, the default: none fails); every read returns BACKING's bytes except the
one at OFFSET (-1: none), which comes back inverted. Mounted with
direct_io, so that no page cache stands between a reader and this daemon. A
loop device over disk.img is then a real block device that reads back one
byte other than it was given. Runs in the foreground until unmounted.
"""
import errno
import os
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class ChangingDisk(Operations):
    def __init__(self, backing, offset, delay, hold, fail_at):
        self.fd = os.open(backing, os.O_RDWR)
        self.size = os.fstat(self.fd).st_size
        self.offset = offset
        self.delay = delay
        self.hold = hold
        self.fail_at = fail_at

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path == "/disk.img":
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": self.size}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk.img"]

    def open(self, path, flags):
        if path != "/disk.img":
            raise FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        data = bytearray(os.pread(self.fd, size, offset))
        if offset <= self.offset < offset + len(data):
            data[self.offset - offset] ^= 0xFF
        return bytes(data)

    def write(self, path, data, offset, fh):
        if offset + len(data) > self.size:
            raise FuseOSError(errno.ENOSPC)
        if self.delay:
            time.sleep(self.delay)
        while self.hold and not os.path.exists(self.hold):
            time.sleep(0.01)
        if 0 <= self.fail_at < offset + len(data):
            raise FuseOSError(errno.EIO)
        return os.pwrite(self.fd, data, offset)

    def truncate(self, path, length, fh=None):
        raise FuseOSError(errno.EPERM)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(self.fd)
        return 0


if __name__ == "__main__":
    delay = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    hold = sys.argv[5] if len(sys.argv) > 5 else ""
    fail_at = int(sys.argv[6]) if len(sys.argv) > 6 else -1
    FUSE(ChangingDisk(sys.argv[1], int(sys.argv[3]), delay, hold, fail_at), sys.argv[2], foreground=True,
         nothreads=True, direct_io=True)
