/*
 * Copies what the drive requests returned for one disk into a record that owns it, then answers
 * questions from those copies about names, type matches and whether a partition may be written
 * over. The constructor cuts the reported counts down to what its buffers hold, and the later
 * loops rely on that. Entry pointers handed out point into the record's own layout copy, and the
 * GUID lookup and the overlap check both recognise an entry by its address. Callers should
 * therefore pass back pointers got from the same record, not copies of the entries. The free
 * functions turn type bytes and GUIDs into names.
 */
#include "disk/disk_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/kernel/drive_table.h"

namespace {

// The text must not be null; the constructor tests the optional name before calling. The result is
// released with delete[].
char* CopyText(const char* text) {
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

constexpr DWORD kLayoutHeaderBytes = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry);
constexpr DWORD kTypesHeaderBytes = offsetof(PELMO_PARTITION_TYPES, PartitionType);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" and its end.
constexpr size_t kGuidTextBytes = 37;

// The buffer must hold kGuidTextBytes: 32 hex digits, 4 dashes and the terminator make 37. Data1
// to Data3 are printed as numbers and Data4 byte by byte, with leading zeros kept, so equal GUIDs
// give equal text.
void FormatGuid(const GUID& guid, char* text) {
    std::snprintf(text, kGuidTextBytes, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// An all-zero GUID marks an entry without a type, which GetPartitionTypeGuid reports as null.
bool IsZeroGuid(const GUID& guid) {
    static const GUID kZero = {};
    return std::memcmp(&guid, &kZero, sizeof guid) == 0;
}

// The GUID must be spelled exactly as FormatGuid writes it, in upper case with dashes and no
// braces, because the lookup compares text with strcmp. A lower-case entry would not be found.
struct NamedGptType {
    const char* guid;
    const char* name;
};

// GPT types with a short name of their own. The types that tools translate
// to an MBR type byte and that are that type's own GPT counterpart (Linux
// filesystem 0x83, basic data 0x07, swap 0x82, LVM 0x8E, RAID 0xFD, EFI
// system 0xEF, Windows recovery 0x27) are not here: they show the MBR
// type's name, as MBR partitions do.
const NamedGptType kNamedGptTypes[] = {
    // Translated to 0x83 like the Linux filesystem type, but types of their
    // own, which pair with each other only through an MBR 0x83 partition.
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
    {"44479540-F297-41B2-9AF7-D131D5F0458A", "Linux root (x86)"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home"},
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux srv"},
    // Without an MBR counterpart.
    {"CA7D7CCB-63ED-4C53-861C-1742536059CC", "LUKS"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "MS reserved"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "LDM data"},
    {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", "Storage Spaces"},
    {"B921B045-1DF0-41C3-AF44-4C6F280D3FAE", "Linux root (ARM64)"},
    {"69DAD710-2CE4-4E3C-B16C-21A1D49ABED3", "Linux root (ARM)"},
    {"8484680C-9521-48C6-9C11-B0720656F69E", "Linux /usr (x86-64)"},
    {"B0E01050-EE5F-4390-949A-9101B17104E9", "Linux /usr (ARM64)"},
    {"4D21B016-B534-45C2-A9FB-5C16E091FD2D", "Linux /var"},
    {"7EC6F557-3BC5-4ACA-B293-16EF5DF639D1", "Linux /var/tmp"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux /boot"},
    {"773F91EF-66D4-49B5-BD83-D683BF40AD16", "Linux user home"},
    {"8DA63339-0007-60C0-C436-083AC8230908", "Linux reserved"},
    {"9E1A2D38-C612-4316-AA26-8B49521E5A8B", "PReP boot"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple boot"},
    {"53746F72-6167-11AA-AA11-00306543ECAC", "Apple Core Storage"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "ZFS"},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", "FreeBSD ZFS"},
    {"516E7CB6-6ECF-11D6-8FF8-00022D09712B", "FreeBSD UFS"},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", "FreeBSD swap"},
    {"83BD6B9D-7F41-11DC-BE0B-001560B84F0F", "FreeBSD boot"},
    {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", "ChromeOS kernel"},
    {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", "ChromeOS root"},
    {"AA31E02A-400F-11DB-9590-000C2911D1B8", "VMware VMFS"},
};

}  // namespace

// Returns a string literal that the caller must not free, or null for a type not in the table.
// Null lets GetPartitionTypeName go on to the type byte and then to the GUID's text.
const char* GptPartitionTypeName(const GUID& guid) {
    char text[kGuidTextBytes];
    FormatGuid(guid, text);
    for (const NamedGptType& t : kNamedGptTypes)
        if (std::strcmp(t.guid, text) == 0) return t.name;
    return nullptr;
}

// The extended partition types, whose range encloses logical partitions instead of holding data of
// its own. They are not listed, do not take part in a copy, and may overlap the logical partitions
// inside them.
bool IsContainerType(BYTE type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Returns a string literal, never null; bytes without a case give "Unknown".
const char* PartitionTypeName(BYTE type) {
    switch (type) {
        case 0x00:
            return "Unused";
        case 0x01:
        case 0x04:
        case 0x0B:
        case 0x0C:
            return "FAT";
        case 0x02:
        case 0x03:
            return "Xenix";
        case 0x05:
            return "Ext";
        case 0x06:
            return "FAT32";
        case 0x07:
            return "NTFS";
        case 0x0E:
            return "Huge";
        case 0x0F:
            return "Extended";
        case 0x41:
            return "PReP";
        case 0x42:
            return "LDM";
        case 0x63:
            return "Unix";
        case 0x82:
            return "Linux Swap";
        case 0x83:
            return "Linux Ext2";
        default:
            return "Unknown";
    }
}

// A length of zero marks an empty slot. The entry must not be null.
bool IsListable(const PARTITION_INFORMATION* entry) {
    return entry->PartitionLength.QuadPart != 0 && !IsContainerType(entry->PartitionType);
}

// The path and geometry are required; name, layout, extents and types may be null. Everything is
// copied, so the caller's buffers can be reused for the next drive. The pointers start out null
// because the body fills some of them only when there is data.
CDiskRecord::CDiskRecord(const char* path, const char* name, const DISK_GEOMETRY* geometry,
                         const DRIVE_LAYOUT_INFORMATION* layout, DWORD layoutBytes,
                         const PELMO_TABLE_EXTENTS* extents, const PELMO_PARTITION_TYPES* types,
                         DWORD typesBytes, bool sectorSizeGuessed)
    : m_nLayoutBytes(layoutBytes),
      m_bSectorSizeGuessed(sectorSizeGuessed),
      m_pszPath(CopyText(path)),
      m_pszName(name ? CopyText(name) : nullptr),
      m_pGeometry(new DISK_GEOMETRY(*geometry)),
      m_pLayout(nullptr),
      m_pExtents(new PELMO_TABLE_EXTENTS()),
      m_nTypeCount(0),
      m_pTypes(nullptr),
      m_pTypeTexts(nullptr) {
    if (layout && layoutBytes != 0) {
        m_pLayout = new BYTE[layoutBytes];
        std::memcpy(m_pLayout, layout, layoutBytes);
    }
    // The count is capped at the array's size because FindDestinationConflict walks the extents by
    // this count alone.
    if (extents) {
        *m_pExtents = *extents;
        if (m_pExtents->ExtentCount > PELMO_MAX_TABLE_EXTENTS)
            m_pExtents->ExtentCount = PELMO_MAX_TABLE_EXTENTS;
    } else {
        // Without extents, sector 0 is still protected: one extent from offset 0, 512 bytes long
        // when the geometry gives no sector size. The start is zero already, from the
        // value-initialised structure.
        const DWORD sector = geometry->BytesPerSector ? geometry->BytesPerSector : 512;
        m_pExtents->ExtentCount = 1;
        m_pExtents->Extent[0].Length.QuadPart = sector;
    }
    // Must come after the layout is copied, since the count is read from m_pLayout. A count above
    // zero also proves that m_pLayout is set and has a full header, which the memcpy below needs.
    const DWORD count = GetPartitionCount();
    if (types && typesBytes >= kTypesHeaderBytes && count != 0) {
        // The types belong to this layout only when both count the same
        // entries, and are kept only when every listed entry has its GUID.
        DWORD typeCount = 0;
        DWORD layoutCount = 0;
        std::memcpy(&typeCount, types, sizeof typeCount);
        std::memcpy(&layoutCount, m_pLayout, sizeof layoutCount);
        // The raw counts are compared, but room is needed just for the entries that fit. If both
        // say 70 and the layout holds 63, then 63 GUIDs are enough and 63 are kept.
        const DWORD fits = (typesBytes - kTypesHeaderBytes) / sizeof(GUID);
        if (typeCount == layoutCount && count <= fits) {
            m_nTypeCount = count;
            m_pTypes = new GUID[count];
            std::memcpy(m_pTypes, reinterpret_cast<const BYTE*>(types) + kTypesHeaderBytes,
                        count * sizeof(GUID));
            // One block of fixed 37-byte slots, so the text of entry i starts at i * 37.
            // GetPartitionTypeName can then return a pointer that stays valid as long as the
            // record.
            m_pTypeTexts = new char[count * kGuidTextBytes];
            for (DWORD i = 0; i < count; ++i)
                FormatGuid(m_pTypes[i], m_pTypeTexts + i * kGuidTextBytes);
        }
    }
}

// The form of delete follows the allocation: arrays for texts, layout and types, single objects
// for geometry and extents. Members left null need no test.
CDiskRecord::~CDiskRecord() {
    delete[] m_pszName;
    delete[] m_pszPath;
    delete m_pGeometry;
    delete[] m_pLayout;
    delete m_pExtents;
    delete[] m_pTypes;
    delete[] m_pTypeTexts;
}

// The count in the header is what the disk claims; the bytes received limit it. With an 8-byte
// header and 32-byte entries, 2048 bytes hold (2048 - 8) / 32 = 63 entries, so a claim of 70 gives
// 63. A missing or cut-off header gives 0.
DWORD CDiskRecord::GetPartitionCount() const {
    if (!m_pLayout || m_nLayoutBytes < kLayoutHeaderBytes) return 0;
    DWORD count;
    std::memcpy(&count, m_pLayout, sizeof count);
    const DWORD fits = (m_nLayoutBytes - kLayoutHeaderBytes) / sizeof(PARTITION_INFORMATION);
    return count < fits ? count : fits;
}

// Does no range check: i must be below GetPartitionCount(). The pointer leads into the record's
// layout and dies with the record.
PARTITION_INFORMATION* CDiskRecord::GetPartition(DWORD i) const {
    return reinterpret_cast<PARTITION_INFORMATION*>(m_pLayout + kLayoutHeaderBytes +
                                                    sizeof(PARTITION_INFORMATION) * i);
}

// Returns the first match when a number occurs twice, or null when none has it.
PARTITION_INFORMATION* CDiskRecord::FindPartition(DWORD number) const {
    const DWORD count = GetPartitionCount();
    for (DWORD i = 0; i < count; ++i) {
        PARTITION_INFORMATION* entry = GetPartition(i);
        if (entry->PartitionNumber == number) return entry;
    }
    return nullptr;
}

// The caller owns the text and releases it with delete[].
char* CDiskRecord::FormatPartitionNumber(const PARTITION_INFORMATION* entry) const {
    char* text = new char[32];
    std::snprintf(text, 32, "%u", entry->PartitionNumber);
    return text;
}

// The shift by 20 rounds down to whole mebibytes: 1,572,864 bytes show as "1 MB", and less than
// 1,048,576 as "0 MB". The caller releases the text with delete[].
char* CDiskRecord::FormatPartitionSize(const PARTITION_INFORMATION* entry) const {
    char* text = new char[64];
    const int64_t mebibytes = entry->PartitionLength.QuadPart >> 20;
    std::snprintf(text, 64, "%" PRIu64 " MB", static_cast<uint64_t>(mebibytes));
    return text;
}

// Works on addresses as integers, since the entry may belong to another record and such pointers
// cannot be subtracted. With 32-byte entries, an address 64 bytes past the first is index 2, while
// 40 bytes past it is refused. On false, *index is left unchanged.
bool CDiskRecord::IndexOf(const PARTITION_INFORMATION* entry, DWORD* index) const {
    const DWORD count = GetPartitionCount();
    if (!entry || count == 0) return false;
    const auto first = reinterpret_cast<uintptr_t>(GetPartition(0));
    const auto at = reinterpret_cast<uintptr_t>(entry);
    if (at < first || (at - first) % sizeof(PARTITION_INFORMATION) != 0) return false;
    const uintptr_t i = (at - first) / sizeof(PARTITION_INFORMATION);
    if (i >= count) return false;
    *index = static_cast<DWORD>(i);
    return true;
}

// Null when the entry is not in this layout, when no GUIDs were kept, or when its GUID is zero.
const GUID* CDiskRecord::GetPartitionTypeGuid(const PARTITION_INFORMATION* entry) const {
    DWORD i = 0;
    if (!IndexOf(entry, &i) || i >= m_nTypeCount || IsZeroGuid(m_pTypes[i])) return nullptr;
    return &m_pTypes[i];
}

// Tries the GUID's own name, then the name of the translated type byte, then the GUID as text. The
// result belongs to the record or is a literal, so it must not be freed.
const char* CDiskRecord::GetPartitionTypeName(const PARTITION_INFORMATION* entry) const {
    if (const GUID* guid = GetPartitionTypeGuid(entry)) {
        if (const char* name = GptPartitionTypeName(*guid)) return name;
        if (entry->PartitionType != 0) return PartitionTypeName(entry->PartitionType);
        return m_pTypeTexts + (guid - m_pTypes) * kGuidTextBytes;
    }
    // A GPT type that the layout could not translate, and not known whole.
    if (IsGptTable() && entry->PartitionType == 0) return "Unknown";
    return PartitionTypeName(entry->PartitionType);
}

// Called on the destination's disk and compares types only; FindDestinationConflict judges the
// place. Two GPT entries need equal GUIDs, so a Linux home does not go onto a Linux root although
// both translate to 0x83. Either may pair with an MBR 0x83 partition. Type byte 0 is refused in
// the mixed case, where it would pair an untranslated type with an unused slot.
bool CDiskRecord::CanReceive(const CDiskRecord* srcDisk, const PARTITION_INFORMATION* srcEntry,
                             const PARTITION_INFORMATION* dstEntry) const {
    if (!srcDisk || !srcEntry || !dstEntry) return false;
    if (IsContainerType(srcEntry->PartitionType) || IsContainerType(dstEntry->PartitionType))
        return false;
    const GUID* srcGuid = srcDisk->GetPartitionTypeGuid(srcEntry);
    const GUID* dstGuid = GetPartitionTypeGuid(dstEntry);
    const bool srcGpt = srcGuid || srcDisk->IsGptTable();
    const bool dstGpt = dstGuid || IsGptTable();
    if (srcGpt && dstGpt)  // the same GPT type, which needs both GUIDs
        return srcGuid && dstGuid && std::memcmp(srcGuid, dstGuid, sizeof(GUID)) == 0;
    if (!srcGpt && !dstGpt) return srcEntry->PartitionType == dstEntry->PartitionType;
    // One of each: the GPT type's MBR counterpart, when it has one.
    return srcEntry->PartitionType != 0 && srcEntry->PartitionType == dstEntry->PartitionType;
}

namespace {

// The end of [start, start + length), or false when the range is negative
// or runs past the largest 64-bit position.
bool RangeEnd(LONGLONG start, LONGLONG length, LONGLONG* end) {
    // The sign tests come first, so INT64_MAX - start cannot overflow, and the sum is formed only
    // once it is known to fit.
    if (start < 0 || length < 0 || length > INT64_MAX - start) return false;
    *end = start + length;
    return true;
}

// Logical partitions are numbered from 5, after the four slots of the boot sector.
constexpr DWORD kFirstLogicalNumber = 5;

}  // namespace

// Returns the first conflict found, with table areas tried before partitions. The entry must not
// be null and must come from this record. Ranges are half-open, so a partition ending at 2097152
// does not touch one starting there.
DestinationConflict CDiskRecord::FindDestinationConflict(const PARTITION_INFORMATION* entry) const {
    DestinationConflict conflict;
    // Comes first because a wrong sector size would misplace every offset used below.
    if (m_bSectorSizeGuessed) {
        conflict.kind = DestinationConflict::GuessedSectors;
        return conflict;
    }
    const LONGLONG start = entry->StartingOffset.QuadPart;
    LONGLONG end = 0;
    if (!RangeEnd(start, entry->PartitionLength.QuadPart, &end)) {
        conflict.kind = DestinationConflict::BadRange;
        return conflict;
    }
    if (end == start) return conflict;  // nothing to write

    for (DWORD i = 0; i < m_pExtents->ExtentCount; ++i) {
        const PELMO_TABLE_EXTENT& extent = m_pExtents->Extent[i];
        if (extent.Length.QuadPart == 0) continue;
        LONGLONG extentEnd = 0;
        // An extent whose end cannot be computed is taken to reach the end of the disk, which
        // refuses too much rather than too little.
        if (!RangeEnd(extent.StartingOffset.QuadPart, extent.Length.QuadPart, &extentEnd))
            extentEnd = INT64_MAX;
        if (extent.StartingOffset.QuadPart < end && start < extentEnd) {
            conflict.kind = DestinationConflict::TableArea;
            conflict.start = extent.StartingOffset.QuadPart;
            conflict.end = extentEnd;
            return conflict;
        }
    }

    const DWORD count = GetPartitionCount();
    for (DWORD i = 0; i < count; ++i) {
        const PARTITION_INFORMATION* other = GetPartition(i);
        // Compared by address: a copy of the entry would be found to overlap its own original.
        if (other == entry) continue;
        const LONGLONG otherStart = other->StartingOffset.QuadPart;
        LONGLONG otherEnd = 0;
        if (!RangeEnd(otherStart, other->PartitionLength.QuadPart, &otherEnd)) {
            // A range that cannot be right still claims everything from its start.
            if (otherStart < 0 || other->PartitionLength.QuadPart <= 0) continue;
            otherEnd = INT64_MAX;
        }
        // An empty slot with start 0 and length 0 drops out here, since start < 0 cannot hold.
        if (!(otherStart < end && start < otherEnd)) continue;
        // A logical partition lies inside its container by design. With a container over 1 to 5
        // GiB, partition 5 at 2 to 3 GiB passes, but partition 3 in the same place, or partition 5
        // running on to 6 GiB, is a conflict.
        const bool enclosedLogical = IsContainerType(other->PartitionType) &&
                                     entry->PartitionNumber >= kFirstLogicalNumber &&
                                     !IsContainerType(entry->PartitionType) &&
                                     otherStart <= start && end <= otherEnd;
        if (enclosedLogical) continue;
        conflict.kind = DestinationConflict::Partition;
        conflict.partition = other;
        conflict.start = otherStart;
        conflict.end = otherEnd;
        return conflict;
    }
    return conflict;
}

// Prefers the path from the drive table, which the suggested command can use, and falls back to
// the display name when the disk's path does not parse or the drive is not in the table.
std::string ExplainGuessedSectorSize(const CDiskRecord* disk) {
    unsigned number = 0;
    const platform::DriveEntry* entry = platform::ParseDriveName(disk->GetPath(), &number)
                                            ? platform::LookupDrive(number)
                                            : nullptr;
    const std::string path = entry ? entry->path : disk->GetDisplayName();
    return "whether " + path +
           " counts 512- or 4096-byte sectors cannot be told, so neither can where its "
           "partitions lie; to write it, attach it with the size stated (losetup --find --show "
           "--partscan --sector-size 4096 " +
           path + ", or 512) and give that loop device instead";
}

bool CDiskRecord::IsSafeDestination(const PARTITION_INFORMATION* entry) const {
    return FindDestinationConflict(entry).kind == DestinationConflict::None;
}
