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

// What a partition would damage if it were written: the first thing of its
// disk that its bytes overlap.
struct DestinationConflict {
    enum Kind {
        None,       // nothing: the partition may be written
        BadRange,   // its start or length is negative or runs past 2^63
        TableArea,  // a sector of the partition table itself
        Partition,  // another partition of the table
    } kind = None;
    const PARTITION_INFORMATION* partition = nullptr;  // for Partition
    LONGLONG start = 0;  // for TableArea and Partition: the bytes [start, end)
    LONGLONG end = 0;    // of the table area or of the other partition
};

class CDiskRecord {
  public:
    // Copies the path, the name (may be null), the 24-byte geometry,
    // `layoutBytes` bytes of the layout (none when null or zero) and the
    // table extents. Without extents (null), sector 0 is the only part of
    // the disk known to hold the table.
    CDiskRecord(const char* path, const char* name, const DISK_GEOMETRY* geometry,
                const DRIVE_LAYOUT_INFORMATION* layout, DWORD layoutBytes,
                const PELMO_TABLE_EXTENTS* extents = nullptr);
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

    // True when the entry, one of this record's, may be written: its bytes
    // overlap no table sector and no other partition, except the extended
    // container that wholly encloses it when it is a logical partition
    // (numbered from 5). A primary partition that overlaps a container,
    // even one that lies inside it, is not safe; nor is a container itself.
    bool IsSafeDestination(const PARTITION_INFORMATION* entry) const;
    DestinationConflict FindDestinationConflict(const PARTITION_INFORMATION* entry) const;

  private:
    DWORD m_nLayoutBytes;
    char* m_pszPath;
    char* m_pszName;
    DISK_GEOMETRY* m_pGeometry;
    BYTE* m_pLayout;
    PELMO_TABLE_EXTENTS* m_pExtents;  // always present
};
