// One physical disk: its device path, display name and private copies of the
// geometry and partition layout it reported when it was discovered, with the
// texts that show a partition and the rule that admits it to the lists.
#pragma once

#include "platform/kernel.h"

// The constant name of a partition type byte; "Unknown" for every type
// without a name of its own.
const char* PartitionTypeName(BYTE type);

// True when the entry may be listed: a non-zero length and a type that is
// not an extended container (5 or 15).
bool IsListable(const PARTITION_INFORMATION* entry);

class CDiskRecord {
  public:
    // Copies the path, the name (may be null), the 24-byte geometry and
    // `layoutBytes` bytes of the layout (none when null or zero).
    CDiskRecord(const char* path, const char* name, const DISK_GEOMETRY* geometry,
                const DRIVE_LAYOUT_INFORMATION* layout, DWORD layoutBytes);
    ~CDiskRecord();
    CDiskRecord(const CDiskRecord&) = delete;
    CDiskRecord& operator=(const CDiskRecord&) = delete;

    const char* GetPath() const { return m_pszPath; }
    const char* GetDisplayName() const { return m_pszName ? m_pszName : m_pszPath; }
    MEDIA_TYPE GetMediaType() const { return m_pGeometry->MediaType; }
    DWORD GetSectorSize() const { return m_pGeometry->BytesPerSector; }
    DWORD GetLayoutBytes() const { return m_nLayoutBytes; }

    // The number of entries, limited to those that lie wholly inside the
    // layout copy: an entry beyond the copy is never read.
    DWORD GetPartitionCount() const;
    // Entry i (from 0); callers keep 0 <= i < GetPartitionCount().
    PARTITION_INFORMATION* GetPartition(DWORD i) const;
    // The first entry with this PartitionNumber, or null.
    PARTITION_INFORMATION* FindPartition(DWORD number) const;

    // New heap texts (free with delete[]): "%u" of the number, and the size
    // in whole mebibytes followed by " MB".
    char* FormatPartitionNumber(const PARTITION_INFORMATION* entry) const;
    char* FormatPartitionSize(const PARTITION_INFORMATION* entry) const;
    const char* GetPartitionTypeName(const PARTITION_INFORMATION* entry) const;

  private:
    DWORD m_nLayoutBytes;
    char* m_pszPath;
    char* m_pszName;
    DISK_GEOMETRY* m_pGeometry;
    BYTE* m_pLayout;
};
