// One physical disk: its device path, display name and private copies of the
// geometry, partition layout, table extents and GPT partition types it
// reported when it was discovered, with the texts that show a partition, the
// rule that admits it to the lists and the rule that pairs a source with a
// destination.
#pragma once

#include <string>

#include "platform/kernel/kernel.h"

// The constant name of a partition type byte; "Unknown" for every type
// without a name of its own.
const char* PartitionTypeName(BYTE type);

// The short name of a GPT partition type that shows a name of its own: the
// well-known types without an MBR counterpart ("LUKS", "BIOS boot", "MS
// reserved", ...) and the Linux root, /home and /srv types, which share the
// MBR type 0x83 with the Linux filesystem type but are types of their own.
// Null for every other GUID, among them the types that show their MBR
// type's name (Linux filesystem, basic data, swap, EFI system, ...).
const char* GptPartitionTypeName(const GUID& guid);

// True for the type bytes of an extended container: 0x05, 0x0F and 0x85
// (Linux extended). A container holds the chain of its logical partitions,
// no data of its own.
bool IsContainerType(BYTE type);

// True when the entry may be listed: a non-zero length and a type that is
// not an extended container.
bool IsListable(const PARTITION_INFORMATION* entry);

// What a partition would damage if it were written: the first thing of its
// disk that its bytes overlap.
struct DestinationConflict {
    enum Kind {
        None,            // nothing: the partition may be written
        GuessedSectors,  // the disk's sector size is a guess, and so is where the partition lies
        BadRange,        // its start or length is negative or runs past 2^63
        TableArea,       // a sector of the partition table itself
        Partition,       // another partition of the table
    } kind = None;
    const PARTITION_INFORMATION* partition = nullptr;  // for Partition
    LONGLONG start = 0;  // for TableArea and Partition: the bytes [start, end)
    LONGLONG end = 0;    // of the table area or of the other partition
};

class CDiskRecord;

// Why no partition of a disk whose sector size is a guess is written, and
// how to state the size, as one line for the administrator.
std::string ExplainGuessedSectorSize(const CDiskRecord* disk);

class CDiskRecord {
  public:
    // Copies the path, the name (may be null), the 24-byte geometry,
    // `layoutBytes` bytes of the layout (none when null or zero), the
    // table extents and the partition types, `typesBytes` bytes of the
    // answer to IOCTL_PELMO_GET_PARTITION_TYPES. Without extents (null),
    // sector 0 is the only part of the disk known to hold the table.
    // Partition types whose count is not the layout's, or that do not hold
    // a GUID for every entry of the layout copy, describe another reading
    // of the table and are not kept; without them every entry is known by
    // its MBR type byte alone. `sectorSizeGuessed` says that the
    // geometry's sector size is a guess (IOCTL_PELMO_GET_SECTOR_SIZE).
    CDiskRecord(const char* path, const char* name, const DISK_GEOMETRY* geometry,
                const DRIVE_LAYOUT_INFORMATION* layout, DWORD layoutBytes,
                const PELMO_TABLE_EXTENTS* extents = nullptr,
                const PELMO_PARTITION_TYPES* types = nullptr, DWORD typesBytes = 0,
                bool sectorSizeGuessed = false);
    ~CDiskRecord();
    CDiskRecord(const CDiskRecord&) = delete;
    CDiskRecord& operator=(const CDiskRecord&) = delete;

    const char* GetPath() const { return m_pszPath; }
    const char* GetDisplayName() const { return m_pszName ? m_pszName : m_pszPath; }
    MEDIA_TYPE GetMediaType() const { return m_pGeometry->MediaType; }
    DWORD GetSectorSize() const { return m_pGeometry->BytesPerSector; }
    // True when the sector size is a guess: an image file whose partition
    // table reads as well in 512- as in 4096-byte sectors. Its partitions,
    // placed by that guess, may be read but are never written.
    bool IsSectorSizeGuessed() const { return m_bSectorSizeGuessed; }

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
    // The name of the entry's type, valid as long as the record: for a GPT
    // entry GptPartitionTypeName's name, else the name of the MBR type its
    // GUID translates to, else (a GPT type without an MBR counterpart and
    // without a name) its GUID text; for every other entry
    // PartitionTypeName's name of its type byte. A GPT entry whose GUID the
    // record was not given and whose type byte is 0 is "Unknown".
    const char* GetPartitionTypeName(const PARTITION_INFORMATION* entry) const;

    // The GPT type GUID of the entry, one of this record's; null when it is
    // not a GPT entry or the record was not given its type.
    const GUID* GetPartitionTypeGuid(const PARTITION_INFORMATION* entry) const;

    // The pairing rule: true when `dstEntry`, one of this record's, may
    // receive a dump of `srcEntry`, one of `srcDisk`'s, by their types (not
    // by where they lie: see IsSafeDestination).
    // - Two GPT entries pair when their type GUIDs are the same.
    // - Two other entries (MBR) pair when their type bytes are the same.
    // - A GPT entry and an MBR entry pair when the GPT type translates to
    //   the MBR entry's type byte (MbrTypeForGptType of layout.h): Linux
    //   filesystem, root, /home and /srv with 0x83, basic data with 0x07,
    //   swap with 0x82, EFI system with 0xEF, and so on. A GPT type that
    //   translates to 0 pairs with its own GUID only.
    // An extended container pairs with nothing, and a GPT entry whose GUID
    // the record was not given pairs with MBR entries only.
    bool CanReceive(const CDiskRecord* srcDisk, const PARTITION_INFORMATION* srcEntry,
                    const PARTITION_INFORMATION* dstEntry) const;

    // True when the entry, one of this record's, may be written: the disk's
    // sector size is known, and the entry's bytes overlap no table sector
    // and no other partition, except the extended container that wholly
    // encloses it when it is a logical partition (numbered from 5). A
    // primary partition that overlaps a container, even one that lies
    // inside it, is not safe; nor is a container itself.
    bool IsSafeDestination(const PARTITION_INFORMATION* entry) const;
    DestinationConflict FindDestinationConflict(const PARTITION_INFORMATION* entry) const;

  private:
    // The index of the entry when it is one of this record's.
    bool IndexOf(const PARTITION_INFORMATION* entry, DWORD* index) const;
    // True when the table is a GPT, as the table extents say.
    bool IsGptTable() const { return m_pExtents->TableType == PELMO_TABLE_GPT; }

    DWORD m_nLayoutBytes;
    bool m_bSectorSizeGuessed;
    char* m_pszPath;
    char* m_pszName;
    DISK_GEOMETRY* m_pGeometry;
    BYTE* m_pLayout;
    PELMO_TABLE_EXTENTS* m_pExtents;  // always present
    DWORD m_nTypeCount;               // 0, or GetPartitionCount()
    GUID* m_pTypes;                   // m_nTypeCount GUIDs, or null
    char* m_pTypeTexts;               // their texts, 37 bytes each
};
