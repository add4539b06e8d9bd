/*
 * Reads a disk's partition table through libblkid into fixed-layout partition records.
 * ReadDiskLayout probes the caller's descriptor, takes the disk signature from an MBR, then
 * converts each partition to byte offsets and a one-byte type. GPT types go through a GUID lookup
 * table, where an unlisted type becomes 0.
 */
#include "platform/layout.h"

#include <blkid/blkid.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

struct GptType {
    const char* guid;
    BYTE mbrType;
};

// GPT partition types with a well-known MBR counterpart.
const GptType kGptTypes[] = {
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0x07},  // basic data
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83},  // Linux filesystem
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", 0x83},  // Linux root (x86-64)
    {"44479540-F297-41B2-9AF7-D131D5F0458A", 0x83},  // Linux root (x86)
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", 0x83},  // Linux /home
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", 0x83},  // Linux /srv
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82},  // Linux swap
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 0x8E},  // Linux LVM
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", 0xFD},  // Linux RAID
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF},  // EFI system
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0x27},  // Windows recovery
};

// Frees the probe on every way out.
struct Probe {
    blkid_probe pr = blkid_new_probe();
    ~Probe() {
        if (pr) blkid_free_probe(pr);
    }
};

// The whole text must be hexadecimal, with or without 0x: "0x1a2b" gives 0x1A2B, while "12-34"
// stops at the dash and gives 0. Null also gives 0.
DWORD ParseHex32(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 16);
    return end && *end == '\0' ? static_cast<DWORD>(v) : 0;
}

}  // namespace

BYTE MbrTypeForGptType(const char* guid) {
    if (!guid) return 0;
    for (const GptType& t : kGptTypes)
        if (strcasecmp(t.guid, guid) == 0) return t.mbrType;
    return 0;
}

bool ReadDiskLayout(int fd, uint32_t sectorSize, DiskLayout* out) {
    // Cleared before the first failure return, so a false result leaves no data from an earlier
    // read.
    out->signature = 0;
    out->partitions.clear();
    // Zero would otherwise be the divisor for HiddenSectors below.
    if (sectorSize == 0) sectorSize = 512;
    Probe probe;
    if (!probe.pr || blkid_probe_set_device(probe.pr, fd, 0, 0) != 0) return false;
    // With superblocks and topology off, the result code speaks of partition tables alone; a
    // filesystem on a bare disk does not count as a find.
    blkid_probe_enable_superblocks(probe.pr, 0);
    blkid_probe_enable_topology(probe.pr, 0);
    blkid_probe_enable_partitions(probe.pr, 1);
    blkid_probe_set_partitions_flags(probe.pr, 0);

    int rc = blkid_do_safeprobe(probe.pr);
    if (rc < 0 && rc != -2) return false;  // -2: two tables that contradict each other
    blkid_partlist list = blkid_probe_get_partitions(probe.pr);
    // A missing list after a result of 0 is a failure, not an empty disk.
    if (!list) return rc == 1 || rc == -2;  // nothing found: a disk without a table
    blkid_parttable table = blkid_partlist_get_table(list);
    const char* tableType = table ? blkid_parttable_get_type(table) : nullptr;
    if (tableType && strcmp(tableType, "dos") == 0)
        out->signature = ParseHex32(blkid_parttable_get_id(table));

    int count = blkid_partlist_numof_partitions(list);
    // The limit counts stored records, so skipped entries do not use it up.
    for (int i = 0; i < count && out->partitions.size() < kMaxLayoutPartitions; ++i) {
        blkid_partition par = blkid_partlist_get_partition(list, i);
        if (!par) continue;
        // libblkid counts start and size in 512-byte units whatever the
        // disk's logical sector size.
        blkid_loff_t start = blkid_partition_get_start(par);
        blkid_loff_t size = blkid_partition_get_size(par);
        int partno = blkid_partition_get_partno(par);
        if (start < 0 || size < 0 || partno < 0) continue;
        // Keeps the multiplications by 512 below within a signed 64-bit value.
        if (start > INT64_MAX / 512 || size > INT64_MAX / 512) continue;

        PARTITION_INFORMATION info;
        // The type and boot flag stay 0 for a partition whose table is neither dos nor gpt.
        memset(&info, 0, sizeof info);
        info.StartingOffset.QuadPart = start * 512;
        info.PartitionLength.QuadPart = size * 512;
        // Start 2048 is byte 1048576, which gives 2048 hidden sectors at 512 bytes each but 256 at
        // 4096.
        info.HiddenSectors = static_cast<DWORD>(info.StartingOffset.QuadPart / sectorSize);
        info.PartitionNumber = static_cast<DWORD>(partno);
        info.RecognizedPartition = TRUE;

        // The partition's own table decides how its type is read, since a nested table can differ
        // in kind from the disk's main one.
        blkid_parttable own = blkid_partition_get_table(par);
        const char* ownType = own ? blkid_parttable_get_type(own) : nullptr;
        if (ownType && strcmp(ownType, "dos") == 0) {
            info.PartitionType = static_cast<BYTE>(blkid_partition_get_type(par));
            info.BootIndicator = (blkid_partition_get_flags(par) & 0x80) ? TRUE : FALSE;
        } else if (ownType && strcmp(ownType, "gpt") == 0) {
            info.PartitionType = MbrTypeForGptType(blkid_partition_get_type_string(par));
        }
        out->partitions.push_back(info);
    }
    return true;
}

}  // namespace platform
