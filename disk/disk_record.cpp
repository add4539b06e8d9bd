#include "disk/disk_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

char* CopyText(const char* text) {
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

constexpr DWORD kLayoutHeaderBytes = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry);

}  // namespace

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

bool IsListable(const PARTITION_INFORMATION* entry) {
    return entry->PartitionLength.QuadPart != 0 && entry->PartitionType != 5 &&
           entry->PartitionType != 15;
}

CDiskRecord::CDiskRecord(const char* path, const char* name, const DISK_GEOMETRY* geometry,
                         const DRIVE_LAYOUT_INFORMATION* layout, DWORD layoutBytes,
                         const PELMO_TABLE_EXTENTS* extents)
    : m_nLayoutBytes(layoutBytes),
      m_pszPath(CopyText(path)),
      m_pszName(name ? CopyText(name) : nullptr),
      m_pGeometry(new DISK_GEOMETRY(*geometry)),
      m_pLayout(nullptr),
      m_pExtents(new PELMO_TABLE_EXTENTS()) {
    if (layout && layoutBytes != 0) {
        m_pLayout = new BYTE[layoutBytes];
        std::memcpy(m_pLayout, layout, layoutBytes);
    }
    if (extents) {
        *m_pExtents = *extents;
        if (m_pExtents->ExtentCount > PELMO_MAX_TABLE_EXTENTS)
            m_pExtents->ExtentCount = PELMO_MAX_TABLE_EXTENTS;
    } else {
        const DWORD sector = geometry->BytesPerSector ? geometry->BytesPerSector : 512;
        m_pExtents->ExtentCount = 1;
        m_pExtents->Extent[0].Length.QuadPart = sector;
    }
}

CDiskRecord::~CDiskRecord() {
    delete[] m_pszName;
    delete[] m_pszPath;
    delete m_pGeometry;
    delete[] m_pLayout;
    delete m_pExtents;
}

DWORD CDiskRecord::GetPartitionCount() const {
    if (!m_pLayout || m_nLayoutBytes < kLayoutHeaderBytes) return 0;
    DWORD count;
    std::memcpy(&count, m_pLayout, sizeof count);
    const DWORD fits = (m_nLayoutBytes - kLayoutHeaderBytes) / sizeof(PARTITION_INFORMATION);
    return count < fits ? count : fits;
}

PARTITION_INFORMATION* CDiskRecord::GetPartition(DWORD i) const {
    return reinterpret_cast<PARTITION_INFORMATION*>(m_pLayout + kLayoutHeaderBytes +
                                                    sizeof(PARTITION_INFORMATION) * i);
}

PARTITION_INFORMATION* CDiskRecord::FindPartition(DWORD number) const {
    const DWORD count = GetPartitionCount();
    for (DWORD i = 0; i < count; ++i) {
        PARTITION_INFORMATION* entry = GetPartition(i);
        if (entry->PartitionNumber == number) return entry;
    }
    return nullptr;
}

char* CDiskRecord::FormatPartitionNumber(const PARTITION_INFORMATION* entry) const {
    char* text = new char[32];
    std::snprintf(text, 32, "%u", entry->PartitionNumber);
    return text;
}

char* CDiskRecord::FormatPartitionSize(const PARTITION_INFORMATION* entry) const {
    char* text = new char[64];
    const int64_t mebibytes = entry->PartitionLength.QuadPart >> 20;
    std::snprintf(text, 64, "%" PRIu64 " MB", static_cast<uint64_t>(mebibytes));
    return text;
}

const char* CDiskRecord::GetPartitionTypeName(const PARTITION_INFORMATION* entry) const {
    return PartitionTypeName(entry->PartitionType);
}

namespace {

// The end of [start, start + length), or false when the range is negative
// or runs past the largest 64-bit position.
bool RangeEnd(LONGLONG start, LONGLONG length, LONGLONG* end) {
    if (start < 0 || length < 0 || length > INT64_MAX - start) return false;
    *end = start + length;
    return true;
}

bool IsContainerType(BYTE type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Logical partitions are numbered from 5, after the four slots of the boot sector.
constexpr DWORD kFirstLogicalNumber = 5;

}  // namespace

DestinationConflict CDiskRecord::FindDestinationConflict(const PARTITION_INFORMATION* entry) const {
    DestinationConflict conflict;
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
        if (other == entry) continue;
        const LONGLONG otherStart = other->StartingOffset.QuadPart;
        LONGLONG otherEnd = 0;
        if (!RangeEnd(otherStart, other->PartitionLength.QuadPart, &otherEnd)) {
            // A range that cannot be right still claims everything from its start.
            if (otherStart < 0 || other->PartitionLength.QuadPart <= 0) continue;
            otherEnd = INT64_MAX;
        }
        if (!(otherStart < end && start < otherEnd)) continue;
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

bool CDiskRecord::IsSafeDestination(const PARTITION_INFORMATION* entry) const {
    return FindDestinationConflict(entry).kind == DestinationConflict::None;
}
