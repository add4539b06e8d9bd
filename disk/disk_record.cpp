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
                         const DRIVE_LAYOUT_INFORMATION* layout, DWORD layoutBytes)
    : m_nLayoutBytes(layoutBytes),
      m_pszPath(CopyText(path)),
      m_pszName(name ? CopyText(name) : nullptr),
      m_pGeometry(new DISK_GEOMETRY(*geometry)),
      m_pLayout(nullptr) {
    if (layout && layoutBytes != 0) {
        m_pLayout = new BYTE[layoutBytes];
        std::memcpy(m_pLayout, layout, layoutBytes);
    }
}

CDiskRecord::~CDiskRecord() {
    delete[] m_pszName;
    delete[] m_pszPath;
    delete m_pGeometry;
    delete[] m_pLayout;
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
