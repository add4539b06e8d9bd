/*
 * Asks libblkid what a disk or disk-image file holds, either at a byte range or as a whole, and
 * turns the answer into a short English phrase. The whole-disk probe looks for a partition table
 * first and falls back on the range probe when there is none. The size of a file system comes from
 * libblkid where it offers one, otherwise from the superblock, read through the same descriptor.
 * Failures aren't reported as errors: a path that can't be opened gives back default facts, and a
 * size that can't be found is 0.
 */
#include "platform/kernel/file_systems.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/kernel/drive_table.h"

namespace platform {

namespace {

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[0]) << 24;
}
uint64_t Be64(const uint8_t* p) {
    return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4);
}

// All or nothing: short reads are continued, but an error or the end of the device before `length`
// bytes gives false, with the buffer possibly part filled.
bool ReadAt(int fd, uint64_t at, uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(at + done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The length that the superblock at `start` gives for a file system of
// `type`, or 0 when it is not one of the kinds read here or does not say.
// libblkid has checked the magic numbers already.
uint64_t SuperblockBytes(int fd, uint64_t start, const std::string& type) {
    uint8_t sb[512];
    if (type == "ext2" || type == "ext3" || type == "ext4") {
        if (!ReadAt(fd, start + 1024, sb, sizeof sb)) return 0;
        const uint32_t log = Le32(sb + 0x18);
        // Bounds the shift below. A log of 2 means 1024 << 2 = 4096-byte blocks, so 262144 blocks
        // make 1 GiB.
        if (log > 16) return 0;
        uint64_t blocks = Le32(sb + 0x04);
        // The upper half of the block count is used only when this flag is set; otherwise the
        // count is 32 bits.
        if (Le32(sb + 0x60) & 0x80) blocks |= static_cast<uint64_t>(Le32(sb + 0x150)) << 32;
        return blocks * (1024ull << log);
    }
    if (type == "vfat") {
        if (!ReadAt(fd, start, sb, sizeof sb)) return 0;
        const uint64_t sector = Le16(sb + 11);
        // A 16-bit count of zero means the 32-bit field holds it: 512-byte sectors with 0 and
        // 204800 give 104857600 bytes.
        const uint64_t sectors = Le16(sb + 19) != 0 ? Le16(sb + 19) : Le32(sb + 32);
        return sector * sectors;
    }
    if (type == "ntfs") {
        if (!ReadAt(fd, start, sb, sizeof sb)) return 0;
        // The count leaves out the boot sector's copy in the sector after.
        const uint64_t sector = Le16(sb + 11);
        const uint64_t sectors = Le64(sb + 0x28);
        // Zero stays "unknown" rather than becoming one sector.
        return sectors == 0 ? 0 : sector * (sectors + 1);
    }
    if (type == "xfs") {
        if (!ReadAt(fd, start, sb, sizeof sb)) return 0;
        return static_cast<uint64_t>(Be32(sb + 4)) * Be64(sb + 8);  // block size, data blocks
    }
    return 0;
}

// Copies the value out, because libblkid's pointer is good only while the probe lives; call it
// before blkid_free_probe. A missing value gives an empty string.
std::string Value(blkid_probe pr, const char* name) {
    const char* value = nullptr;
    size_t length = 0;
    if (blkid_probe_lookup_value(pr, name, &value, &length) != 0 || !value) return {};
    return std::string(value, strnlen(value, length));
}

}  // namespace

FileSystemFacts ProbeFileSystem(const std::string& path, uint64_t offset, uint64_t length) {
    FileSystemFacts facts;
    const int fd = OpenDiskPath(path, O_RDONLY);
    if (fd < 0) return facts;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        // The disk's cache may hold bytes older than the medium's, as after
        // a write through a partition node: read the medium.
        posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                      POSIX_FADV_DONTNEED);
    }
    blkid_probe pr = blkid_new_probe();
    if (pr && blkid_probe_set_device(pr, fd, static_cast<blkid_loff_t>(offset),
                                     static_cast<blkid_loff_t>(length)) == 0) {
        blkid_probe_enable_partitions(pr, 0);
        blkid_probe_enable_topology(pr, 0);
        blkid_probe_enable_superblocks(pr, 1);
        int flags = BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL;
#ifdef BLKID_SUBLKS_FSINFO
        flags |= BLKID_SUBLKS_FSINFO;
#endif
        blkid_probe_set_superblocks_flags(pr, flags);
        // Only 0 means one clear answer. Nothing found, conflicting signatures and errors all
        // leave the facts empty.
        if (blkid_do_safeprobe(pr) == 0) {
            facts.type = Value(pr, "TYPE");
            facts.label = Value(pr, "LABEL");
            // Newer libblkid reads the size itself.
            const std::string size = Value(pr, "FSSIZE");
            // The probe works relative to `offset`, but SuperblockBytes reads from the descriptor
            // directly and so needs the absolute position.
            facts.bytes = size.empty() ? SuperblockBytes(fd, offset, facts.type)
                                       : std::strtoull(size.c_str(), nullptr, 10);
        }
    }
    if (pr) blkid_free_probe(pr);
    close(fd);
    return facts;
}

DiskContents ProbeDiskContents(const std::string& path) {
    DiskContents contents;
    const int fd = OpenDiskPath(path, O_RDONLY);
    if (fd < 0) return contents;
    blkid_probe pr = blkid_new_probe();
    if (pr && blkid_probe_set_device(pr, fd, 0, 0) == 0) {
        blkid_probe_enable_topology(pr, 0);
        blkid_probe_enable_superblocks(pr, 0);
        blkid_probe_enable_partitions(pr, 1);
        // Finding nothing returns 1 and still counts as probed, which tells a disk without a table
        // from one that couldn't be examined.
        contents.probed = blkid_do_safeprobe(pr) >= 0;
        contents.tableType = Value(pr, "PTTYPE");
    }
    if (pr) blkid_free_probe(pr);
    close(fd);
    // A length of 0 makes libblkid take everything from the offset to the end.
    if (contents.probed && contents.tableType.empty())
        contents.wholeDisk = ProbeFileSystem(path, 0, 0);
    return contents;
}

// Gives, for example, an ext4 file system (label "data"), or an empty string when no type was
// found.
std::string DescribeFileSystem(const FileSystemFacts& facts) {
    if (facts.type.empty()) return {};
    std::string text = facts.type == "swap" ? "a swap area" : "";
    if (text.empty()) {
        // "an ext4", "an xfs", "a vfat": by the sound of the first letter.
        const bool vowel = std::strchr("aefhilmnorsxAEFHILMNORSX", facts.type[0]) != nullptr;
        text = std::string(vowel ? "an " : "a ") + facts.type + " file system";
    }
    if (!facts.label.empty()) text += " (label \"" + facts.label + "\")";
    return text;
}

}  // namespace platform
