#include "platform/kernel/layout.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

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

DWORD ParseHex32(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 16);
    return end && *end == '\0' ? static_cast<DWORD>(v) : 0;
}

// ---- Table extents ----------------------------------------------------------

// An extended chain longer than this is not followed to its end.
constexpr size_t kMaxChainLinks = 4096;
constexpr uint64_t kGptSignature = 0x5452415020494645ull;  // "EFI PART"

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Le64(const uint8_t* p) {
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool ReadBytesAt(int fd, uint64_t offset, uint8_t* buffer, size_t length) {
    if (offset > static_cast<uint64_t>(INT64_MAX) - length) return false;
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void AddExtent(std::vector<ByteRange>* extents, uint64_t start, uint64_t length) {
    if (length == 0) return;
    const uint64_t end = start > UINT64_MAX - length ? UINT64_MAX : start + length;
    extents->push_back(ByteRange{start, end});
}

bool IsExtendedType(BYTE type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Follows the chain of extended boot records of one extended partition, as
// the table reader does, and adds every sector it reads: also the one that
// ends the chain for want of a boot signature, since writing one there would
// lengthen the chain. Links count from the container's first sector, which
// holds the first record.
void AddExtendedChain(int fd, uint32_t sectorSize, uint64_t containerStart,
                      uint64_t containerLength, std::vector<ByteRange>* extents) {
    std::set<uint64_t> visited;
    uint64_t at = containerStart;
    for (size_t links = 0;; ++links) {
        if (links == kMaxChainLinks) {
            AddExtent(extents, containerStart, containerLength);
            return;
        }
        // A record seen before: every link from here on has been taken.
        if (!visited.insert(at).second) return;
        AddExtent(extents, at, sectorSize);
        uint8_t record[512];
        if (!ReadBytesAt(fd, at, record, sizeof record)) return;
        if (record[510] != 0x55 || record[511] != 0xAA) return;
        // The first entry of an extended type with a size is the link.
        uint64_t next = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* entry = record + 446 + 16 * i;
            if (!IsExtendedType(entry[4]) || Le32(entry + 12) == 0) continue;
            next = Le32(entry + 8);
            break;
        }
        if (next == 0) return;  // no link, or one back to the first record
        at = containerStart + next * sectorSize;
    }
}

// A GPT header whose signature, size, own position and checksum hold.
bool IsGptHeader(const std::vector<uint8_t>& sector, uint64_t lba) {
    if (sector.size() < 92 || Le64(sector.data()) != kGptSignature) return false;
    const uint32_t size = Le32(&sector[12]);
    if (size < 92 || size > sector.size() || Le64(&sector[24]) != lba) return false;
    std::vector<uint8_t> header(sector.begin(), sector.begin() + size);
    std::memset(&header[16], 0, 4);
    return Crc32(header.data(), header.size()) == Le32(&sector[16]);
}

// The GPT's headers and entry arrays: the primary header's and the backup
// header's sectors whatever they hold, and for every header that holds,
// its entries, the header it names as its other copy, and the standard
// places of both arrays, where a repair from this header would write them.
void AddGptStructures(int fd, uint32_t sectorSize, uint64_t diskBytes,
                      std::vector<ByteRange>* extents) {
    if (diskBytes / sectorSize < 2) return;
    const uint64_t lastLba = diskBytes / sectorSize - 1;
    std::vector<uint64_t> headers = {1, lastLba};
    std::set<uint64_t> seen;
    std::vector<uint8_t> sector(sectorSize);
    // The two places and the copies they name; a header naming yet another
    // one is not followed further.
    for (size_t i = 0; i < headers.size() && i < 4; ++i) {
        const uint64_t lba = headers[i];
        if (lba == 0 || lba > lastLba || !seen.insert(lba).second) continue;
        AddExtent(extents, lba * sectorSize, sectorSize);
        if (!ReadBytesAt(fd, lba * sectorSize, sector.data(), sector.size())) continue;
        if (!IsGptHeader(sector, lba)) continue;
        const uint64_t arrayBytes = static_cast<uint64_t>(Le32(&sector[80])) * Le32(&sector[84]);
        const uint64_t arraySectors = arrayBytes / sectorSize + (arrayBytes % sectorSize != 0);
        const uint64_t arrayLength = SaturatingMul(arraySectors, sectorSize);
        AddExtent(extents, SaturatingMul(Le64(&sector[72]), sectorSize), arrayLength);
        AddExtent(extents, 2ull * sectorSize, arrayLength);
        if (arraySectors < lastLba)
            AddExtent(extents, (lastLba - arraySectors) * sectorSize, arrayLength);
        headers.push_back(Le64(&sector[32]));
    }
}

void MergeExtents(std::vector<ByteRange>* extents) {
    std::sort(extents->begin(), extents->end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    std::vector<ByteRange> merged;
    for (const ByteRange& r : *extents) {
        if (!merged.empty() && r.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    *extents = std::move(merged);
}

// Finds where the table that libblkid read keeps its own structures.
void FindTableExtents(int fd, blkid_probe pr, blkid_partlist list, DiskLayout* out) {
    uint32_t sectorSize = blkid_probe_get_sectorsize(pr);
    if (sectorSize < 512) sectorSize = 512;
    const blkid_loff_t size = blkid_probe_get_size(pr);
    const uint64_t diskBytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    AddExtent(&out->tableExtents, 0, sectorSize);

    blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
    const char* type = table ? blkid_parttable_get_type(table) : nullptr;
    if (!type) {
        out->tableType = PELMO_TABLE_NONE;
    } else if (strcmp(type, "gpt") == 0) {
        out->tableType = PELMO_TABLE_GPT;
        AddGptStructures(fd, sectorSize, diskBytes, &out->tableExtents);
    } else if (strcmp(type, "dos") == 0) {
        out->tableType = PELMO_TABLE_MBR;
        // Logical partitions are never of an extended type: every extended
        // entry is a container in the boot sector.
        const int count = blkid_partlist_numof_partitions(list);
        for (int i = 0; i < count; ++i) {
            blkid_partition par = blkid_partlist_get_partition(list, i);
            blkid_parttable own = par ? blkid_partition_get_table(par) : nullptr;
            const char* ownType = own ? blkid_parttable_get_type(own) : nullptr;
            if (!ownType || strcmp(ownType, "dos") != 0) continue;
            if (!IsExtendedType(static_cast<BYTE>(blkid_partition_get_type(par)))) continue;
            const blkid_loff_t start = blkid_partition_get_start(par);
            const blkid_loff_t length = blkid_partition_get_size(par);
            if (start <= 0 || length < 0 || start > INT64_MAX / 512 || length > INT64_MAX / 512)
                continue;
            AddExtendedChain(fd, sectorSize, static_cast<uint64_t>(start) * 512,
                             static_cast<uint64_t>(length) * 512, &out->tableExtents);
        }
    } else {
        out->tableType = PELMO_TABLE_OTHER;
    }
    MergeExtents(&out->tableExtents);
}

// ---- The sector size of an image file -----------------------------------------

constexpr uint32_t kSmallSector = 512;
constexpr uint32_t kLargeSector = 4096;
// Entry arrays larger than this are not read to check their checksum;
// partitioning tools write 16 KiB.
constexpr uint64_t kMaxGptArrayBytes = 4u << 20;
// Bounds on the work of telling the sizes apart: records followed in one
// extended chain, and partitions probed for a file system under each size.
constexpr size_t kMaxSizingLinks = 256;
constexpr size_t kMaxProbedPartitions = 16;

// A GPT header at `lba` whose signature, own position and checksum hold,
// and whose entry array matches the checksum it gives.
bool HoldsGptHeaderAt(int fd, uint32_t sectorSize, uint64_t lba) {
    std::vector<uint8_t> sector(sectorSize);
    if (!ReadBytesAt(fd, lba * sectorSize, sector.data(), sector.size())) return false;
    if (!IsGptHeader(sector, lba)) return false;
    const uint64_t arrayBytes = static_cast<uint64_t>(Le32(&sector[80])) * Le32(&sector[84]);
    if (arrayBytes > kMaxGptArrayBytes) return false;
    std::vector<uint8_t> entries(arrayBytes);
    const uint64_t at = SaturatingMul(Le64(&sector[72]), sectorSize);
    if (!entries.empty() && !ReadBytesAt(fd, at, entries.data(), entries.size())) return false;
    return Crc32(entries.data(), entries.size()) == Le32(&sector[88]);
}

// A GPT for `sectorSize`: its primary header in the second sector or its
// backup in the last.
bool HoldsGpt(int fd, uint64_t fileBytes, uint32_t sectorSize) {
    const uint64_t sectors = fileBytes / sectorSize;
    if (sectors < 3) return false;
    return HoldsGptHeaderAt(fd, sectorSize, 1) || HoldsGptHeaderAt(fd, sectorSize, sectors - 1);
}

// Whether libblkid finds an MBR partition table (and not, say, the boot
// sector of a FAT file system) in the first sector.
bool HoldsMbr(int fd) {
    Probe probe;
    if (!probe.pr || blkid_probe_set_device(probe.pr, fd, 0, 0) != 0) return false;
    blkid_probe_enable_superblocks(probe.pr, 0);
    blkid_probe_enable_topology(probe.pr, 0);
    blkid_probe_enable_partitions(probe.pr, 1);
    if (blkid_do_safeprobe(probe.pr) != 0) return false;
    blkid_partlist list = blkid_probe_get_partitions(probe.pr);
    blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
    const char* type = table ? blkid_parttable_get_type(table) : nullptr;
    return type && strcmp(type, "dos") == 0;
}

// An MBR read as counting in one sector size.
struct MbrReading {
    bool fits = true;                   // every partition ends within the file
    bool chainsResolve = true;          // every extended chain leads through signed records only
    std::vector<ByteRange> partitions;  // the partitions that hold data, in bytes
};

// Places a partition of `size` sectors at sector `start`.
void PlacePartition(MbrReading* r, uint64_t fileBytes, uint32_t sectorSize, uint64_t start,
                    uint64_t size, bool holdsData) {
    const ByteRange range{start * sectorSize, (start + size) * sectorSize};
    if (range.end > fileBytes) r->fits = false;
    if (holdsData) r->partitions.push_back(range);
}

// Follows one extended chain as the kernel does: in each record, entries of
// an extended type link on (the first one counts, from the container's
// start), any other entry with a size is a logical partition (from the
// record's own sector).
void FollowChain(int fd, uint64_t fileBytes, uint32_t sectorSize, uint64_t containerStart,
                 MbrReading* r) {
    std::set<uint64_t> visited;
    uint64_t at = containerStart;
    for (size_t links = 0; links < kMaxSizingLinks && visited.insert(at).second; ++links) {
        uint8_t record[512];
        if (!ReadBytesAt(fd, at * sectorSize, record, sizeof record) || record[510] != 0x55 ||
            record[511] != 0xAA) {
            r->chainsResolve = false;
            return;
        }
        uint64_t next = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* entry = record + 446 + 16 * i;
            const uint32_t start = Le32(entry + 8), size = Le32(entry + 12);
            if (size == 0) continue;
            if (!IsExtendedType(entry[4]))
                PlacePartition(r, fileBytes, sectorSize, at + start, size, true);
            else if (next == 0)
                next = start;
        }
        if (next == 0) return;
        at = containerStart + next;
    }
}

MbrReading ReadMbrAs(int fd, uint64_t fileBytes, const uint8_t* mbr, uint32_t sectorSize) {
    MbrReading r;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = mbr + 446 + 16 * i;
        const uint32_t start = Le32(entry + 8), size = Le32(entry + 12);
        if (size == 0) continue;
        const bool container = IsExtendedType(entry[4]);
        PlacePartition(&r, fileBytes, sectorSize, start, size, !container);
        if (container) FollowChain(fd, fileBytes, sectorSize, start, &r);
    }
    return r;
}

// Whether libblkid finds a file system, swap or another known signature at
// the start of `range`, read with `sectorSize`-byte sectors.
bool HoldsSignature(int fd, uint32_t sectorSize, const ByteRange& range) {
    Probe probe;
    if (!probe.pr || range.end <= range.start ||
        blkid_probe_set_device(probe.pr, fd, static_cast<blkid_loff_t>(range.start),
                               static_cast<blkid_loff_t>(range.end - range.start)) != 0)
        return false;
    blkid_probe_set_sectorsize(probe.pr, sectorSize);
    blkid_probe_enable_partitions(probe.pr, 0);
    blkid_probe_enable_topology(probe.pr, 0);
    blkid_probe_enable_superblocks(probe.pr, 1);
    blkid_probe_set_superblocks_flags(probe.pr, BLKID_SUBLKS_TYPE);
    const int rc = blkid_do_safeprobe(probe.pr);
    return rc == 0 || rc == -2;  // -2: more than one signature, still something there
}

bool AnySignature(int fd, uint32_t sectorSize, const MbrReading& r) {
    for (size_t i = 0; i < r.partitions.size() && i < kMaxProbedPartitions; ++i)
        if (HoldsSignature(fd, sectorSize, r.partitions[i])) return true;
    return false;
}

ImageSectorSize TellSectorSize(int fd, uint64_t fileBytes) {
    ImageSectorSize told;
    const bool gptSmall = HoldsGpt(fd, fileBytes, kSmallSector);
    const bool gptLarge = HoldsGpt(fd, fileBytes, kLargeSector);
    if (gptSmall && gptLarge) {
        told.undecided = "it holds a valid GPT header for either size";
        return told;
    }
    if (gptSmall || gptLarge) {
        told.bytes = gptLarge ? kLargeSector : kSmallSector;
        return told;
    }

    uint8_t mbr[512];
    if (!HoldsMbr(fd) || !ReadBytesAt(fd, 0, mbr, sizeof mbr)) return told;
    bool any = false;
    for (int i = 0; i < 4; ++i) any = any || Le32(mbr + 446 + 16 * i + 12) != 0;
    if (!any) return told;  // an empty table reads the same either way
    const MbrReading small = ReadMbrAs(fd, fileBytes, mbr, kSmallSector);
    const MbrReading large = ReadMbrAs(fd, fileBytes, mbr, kLargeSector);
    // A chain that resolves under one size only rules the other out; one
    // that resolves under neither (a container whose first record was never
    // written) tells nothing.
    const bool chainsTell = small.chainsResolve != large.chainsResolve;
    const bool smallHolds = small.fits && (!chainsTell || small.chainsResolve);
    const bool largeHolds = large.fits && (!chainsTell || large.chainsResolve);
    if (smallHolds != largeHolds) {
        told.bytes = largeHolds ? kLargeSector : kSmallSector;
        return told;
    }
    if (!smallHolds) {
        told.undecided = "its partitions do not fit the file in either size";
        return told;
    }
    const bool signatureSmall = AnySignature(fd, kSmallSector, small);
    const bool signatureLarge = AnySignature(fd, kLargeSector, large);
    if (signatureSmall != signatureLarge) {
        told.bytes = signatureLarge ? kLargeSector : kSmallSector;
        return told;
    }
    told.undecided = signatureSmall
                         ? "file systems are found at its partitions' starts in either size"
                         : "its partitions fit the file in either size and no file system is "
                           "found at their starts";
    return told;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseGuid(const char* text, GUID* out) {
    std::memset(out, 0, sizeof *out);
    if (!text || std::strlen(text) != 36) return false;
    // The 16 bytes in the order the text gives them.
    BYTE bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[n++] = static_cast<BYTE>(high << 4 | low);
        i += 2;
    }
    GUID guid;
    guid.Data1 = static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 |
                 static_cast<DWORD>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    *out = guid;
    return true;
}

BYTE MbrTypeForGptType(const char* guid) {
    if (!guid) return 0;
    for (const GptType& t : kGptTypes)
        if (strcasecmp(t.guid, guid) == 0) return t.mbrType;
    return 0;
}

namespace {

// Readies a probe of the partition table of `fd`, for an image file in
// `sectorSize`-byte sectors. False when libblkid cannot look at it.
bool SetUpTableProbe(const Probe& probe, int fd, uint32_t sectorSize) {
    if (!probe.pr || blkid_probe_set_device(probe.pr, fd, 0, 0) != 0) return false;
    // libblkid takes a block device's sector size from the device; an image
    // file's is the one its opener found.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && sectorSize <= kLargeSector &&
        (sectorSize & (sectorSize - 1)) == 0)
        blkid_probe_set_sectorsize(probe.pr, sectorSize);
    blkid_probe_enable_superblocks(probe.pr, 0);
    blkid_probe_enable_topology(probe.pr, 0);
    blkid_probe_enable_partitions(probe.pr, 1);
    blkid_probe_set_partitions_flags(probe.pr, 0);
    return true;
}

// One partition libblkid found, as a layout entry and its GPT type (all
// zeros for an MBR's partitions). False for one that cannot be described.
bool DescribePartition(blkid_partition par, uint32_t sectorSize, PARTITION_INFORMATION* info,
                       GUID* typeGuid) {
    // libblkid counts start and size in 512-byte units whatever the
    // disk's logical sector size.
    blkid_loff_t start = blkid_partition_get_start(par);
    blkid_loff_t size = blkid_partition_get_size(par);
    int partno = blkid_partition_get_partno(par);
    if (start < 0 || size < 0 || partno < 0) return false;
    if (start > INT64_MAX / 512 || size > INT64_MAX / 512) return false;

    memset(info, 0, sizeof *info);
    info->StartingOffset.QuadPart = start * 512;
    info->PartitionLength.QuadPart = size * 512;
    info->HiddenSectors = static_cast<DWORD>(info->StartingOffset.QuadPart / sectorSize);
    info->PartitionNumber = static_cast<DWORD>(partno);
    info->RecognizedPartition = TRUE;

    memset(typeGuid, 0, sizeof *typeGuid);
    blkid_parttable own = blkid_partition_get_table(par);
    const char* ownType = own ? blkid_parttable_get_type(own) : nullptr;
    if (ownType && strcmp(ownType, "dos") == 0) {
        info->PartitionType = static_cast<BYTE>(blkid_partition_get_type(par));
        info->BootIndicator = (blkid_partition_get_flags(par) & 0x80) ? TRUE : FALSE;
    } else if (ownType && strcmp(ownType, "gpt") == 0) {
        const char* typeText = blkid_partition_get_type_string(par);
        info->PartitionType = MbrTypeForGptType(typeText);
        ParseGuid(typeText, typeGuid);
    }
    return true;
}

}  // namespace

bool ReadDiskLayout(int fd, uint32_t sectorSize, DiskLayout* out) {
    out->signature = 0;
    out->partitions.clear();
    out->partitionTypes.clear();
    out->tableType = PELMO_TABLE_NONE;
    out->tableExtents.clear();
    if (sectorSize == 0) sectorSize = 512;
    Probe probe;
    if (!SetUpTableProbe(probe, fd, sectorSize)) return false;

    int rc = blkid_do_safeprobe(probe.pr);
    if (rc < 0 && rc != -2) return false;  // -2: two tables that contradict each other
    blkid_partlist list = blkid_probe_get_partitions(probe.pr);
    FindTableExtents(fd, probe.pr, list, out);
    if (!list) return rc == 1 || rc == -2;  // nothing found: a disk without a table
    blkid_parttable table = blkid_partlist_get_table(list);
    const char* tableType = table ? blkid_parttable_get_type(table) : nullptr;
    if (tableType && strcmp(tableType, "dos") == 0)
        out->signature = ParseHex32(blkid_parttable_get_id(table));

    int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count && out->partitions.size() < kMaxLayoutPartitions; ++i) {
        blkid_partition par = blkid_partlist_get_partition(list, i);
        PARTITION_INFORMATION info;
        GUID typeGuid;
        if (!par || !DescribePartition(par, sectorSize, &info, &typeGuid)) continue;
        out->partitions.push_back(info);
        out->partitionTypes.push_back(typeGuid);
    }
    return true;
}

namespace {

// The most of a disk that a read of its table from the medium fetches:
// far more than any partitioning tool's structures (an MBR chain of a
// thousand records, a GPT's arrays of 16 KiB).
constexpr uint64_t kMaxFetchedBytes = 16u << 20;
// Where the nested tables that libblkid looks for inside an MBR partition
// of these types lie: within the partition's first 16 KiB (a BSD label in
// its second sector, a Solaris VTOC in its second, a UnixWare one in its
// thirtieth, a Minix table in its first).
constexpr uint64_t kNestedTableBytes = 16384;
// Fetched first at each end of a disk.
constexpr uint64_t kEndBytes = 65536;

bool HoldsNestedTable(BYTE type) {
    return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0x63 || type == 0x82 ||
           type == 0x81;
}

// Every byte range of the disk that its table reader may read, as far as
// the copy on `fd` tells so far: sector 0, the GPT's headers and arrays,
// each extended chain's records, and the start of each partition that may
// hold a nested table.
std::vector<ByteRange> StructureExtents(int fd, uint32_t sectorSize, uint64_t diskBytes) {
    std::vector<ByteRange> extents;
    AddExtent(&extents, 0, sectorSize);
    AddGptStructures(fd, sectorSize, diskBytes, &extents);
    uint8_t mbr[512];
    if (ReadBytesAt(fd, 0, mbr, sizeof mbr) && mbr[510] == 0x55 && mbr[511] == 0xAA) {
        for (int i = 0; i < 4; ++i) {
            const uint8_t* entry = mbr + 446 + 16 * i;
            const uint64_t start = SaturatingMul(Le32(entry + 8), sectorSize);
            const uint64_t length = SaturatingMul(Le32(entry + 12), sectorSize);
            if (length == 0) continue;
            if (IsExtendedType(entry[4])) AddExtendedChain(fd, sectorSize, start, length, &extents);
            if (HoldsNestedTable(entry[4])) AddExtent(&extents, start, kNestedTableBytes);
        }
    }
    // Logical partitions that may hold one, as the reader found them.
    DiskLayout layout;
    if (ReadDiskLayout(fd, sectorSize, &layout))
        for (const PARTITION_INFORMATION& e : layout.partitions)
            if (HoldsNestedTable(e.PartitionType) && e.StartingOffset.QuadPart >= 0)
                AddExtent(&extents, static_cast<uint64_t>(e.StartingOffset.QuadPart),
                          kNestedTableBytes);
    for (ByteRange& r : extents) r.end = std::min(r.end, diskBytes);
    MergeExtents(&extents);
    return extents;
}

}  // namespace

bool ReadDiskLayoutFromMedium(const MediumReader& read, uint64_t diskBytes, uint32_t sectorSize,
                              DiskLayout* out) {
    if (sectorSize == 0) sectorSize = 512;
    if (diskBytes < 2ull * sectorSize || diskBytes > static_cast<uint64_t>(INT64_MAX)) return false;
    const int copy = memfd_create("pelmo-table", MFD_CLOEXEC);
    if (copy < 0) return false;
    bool ok = ftruncate(copy, static_cast<off_t>(diskBytes)) == 0;
    // The ends of the disk, where tables begin and a GPT keeps its backup,
    // with room for the tables that keep a map of blocks near their start.
    const uint64_t ends = std::min<uint64_t>(kEndBytes, diskBytes / sectorSize * sectorSize);
    std::vector<ByteRange> wanted = {{0, ends},
                                     {diskBytes / sectorSize * sectorSize - ends, diskBytes}};
    std::vector<ByteRange> held;  // in the copy already, merged
    uint64_t fetched = 0;
    std::vector<uint8_t> piece;
    bool complete = false;
    // Each round fetches what the copy lacks of the extents it names; an
    // extended chain's next record is named once the one before is there.
    for (size_t round = 0; ok && round < kMaxLayoutPartitions + 8; ++round) {
        std::vector<ByteRange> missing;
        for (const ByteRange& w : wanted) {
            uint64_t at = w.start;
            for (const ByteRange& h : held) {
                if (h.end <= at || h.start >= w.end) continue;
                if (h.start > at) missing.push_back({at, h.start});
                at = std::max(at, h.end);
            }
            if (at < w.end) missing.push_back({at, w.end});
        }
        if (missing.empty()) {
            complete = true;
            break;
        }
        for (const ByteRange& m : missing) {
            fetched += m.end - m.start;
            if (fetched > kMaxFetchedBytes) {
                ok = false;
                break;
            }
            piece.resize(m.end - m.start);
            if (!read(m.start, static_cast<uint32_t>(piece.size()), piece.data()) ||
                pwrite(copy, piece.data(), piece.size(), static_cast<off_t>(m.start)) !=
                    static_cast<ssize_t>(piece.size())) {
                ok = false;
                break;
            }
            held.push_back(m);
        }
        MergeExtents(&held);
        wanted = StructureExtents(copy, sectorSize, diskBytes);
    }
    ok = ok && complete && ReadDiskLayout(copy, sectorSize, out);
    close(copy);
    return ok;
}

ImageSectorSize DetectImageSectorSize(int fd) {
    // The sectors are read through a descriptor that is readable and free
    // of direct-I/O alignment rules.
    int own = -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || (flags & O_DIRECT)) {
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        own = fd = open(proc, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return ImageSectorSize{};
    }
    ImageSectorSize told;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        told = TellSectorSize(fd, static_cast<uint64_t>(st.st_size));
    if (own >= 0) close(own);
    return told;
}

size_t PartitionTypesBytes(const DiskLayout& layout) {
    return offsetof(PELMO_PARTITION_TYPES, PartitionType) + layout.partitions.size() * sizeof(GUID);
}

void GetPartitionTypes(const DiskLayout& layout, void* out) {
    auto* bytes = static_cast<BYTE*>(out);
    std::memset(bytes, 0, PartitionTypesBytes(layout));
    const DWORD count = static_cast<DWORD>(layout.partitions.size());
    std::memcpy(bytes + offsetof(PELMO_PARTITION_TYPES, PartitionCount), &count, sizeof count);
    // A type missing from the layout stays all zeros, as for an MBR entry.
    const size_t known = std::min(layout.partitions.size(), layout.partitionTypes.size());
    if (known != 0)
        std::memcpy(bytes + offsetof(PELMO_PARTITION_TYPES, PartitionType),
                    layout.partitionTypes.data(), known * sizeof(GUID));
}

void GetTableExtents(const DiskLayout& layout, PELMO_TABLE_EXTENTS* out) {
    std::memset(out, 0, sizeof *out);
    out->TableType = layout.tableType;
    for (const ByteRange& r : layout.tableExtents) {
        const auto start = static_cast<LONGLONG>(std::min<uint64_t>(r.start, INT64_MAX));
        const auto end = static_cast<LONGLONG>(std::min<uint64_t>(r.end, INT64_MAX));
        if (end <= start) continue;
        if (out->ExtentCount == PELMO_MAX_TABLE_EXTENTS) {
            // No room: the last extent grows to span this one and all between.
            PELMO_TABLE_EXTENT& last = out->Extent[PELMO_MAX_TABLE_EXTENTS - 1];
            last.Length.QuadPart = end - last.StartingOffset.QuadPart;
            continue;
        }
        PELMO_TABLE_EXTENT& next = out->Extent[out->ExtentCount++];
        next.StartingOffset.QuadPart = start;
        next.Length.QuadPart = end - start;
    }
}

}  // namespace platform
