// The types, constants, structures, error codes and device-control codes
// that the kernel calls (kernel.h) take and give, with the names and byte
// layouts the rest of the program is written against.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = uint8_t;
using BOOLEAN = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using PLONG = LONG*;
using LPDWORD = DWORD*;
using ULONG_PTR = uintptr_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPCSTR = const char*;
using HANDLE = void*;
using LONGLONG = int64_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 8 bytes");

// ---- Handles and access ----------------------------------------------------
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001u;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// ---- Device-control requests -----------------------------------------------
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000u;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT = 0x0007400Cu;

// The program's own request, outside the system's range: where the disk's
// partition table keeps its own structures, as byte ranges of the whole disk
// (sector 0; for an MBR every extended boot record of each logical chain;
// for a GPT both headers and both entry arrays). A partition that covers one
// of them must never be written. Answers PELMO_TABLE_EXTENTS; fails with
// ERROR_INSUFFICIENT_BUFFER when the buffer is smaller than that structure.
constexpr DWORD IOCTL_PELMO_GET_TABLE_EXTENTS = 0x80002000u;

// The program's own request: the GPT type GUID of every partition that
// IOCTL_DISK_GET_DRIVE_LAYOUT reports, one for each of its entries and in
// the same order; all zeros for a partition that is not a GPT entry (an
// MBR's primaries, containers and logicals). The layout entry keeps only the
// MBR type byte a GPT type translates to, 0 for most GPT types. Answers
// PELMO_PARTITION_TYPES with PartitionCount GUIDs; fails with
// ERROR_INSUFFICIENT_BUFFER when the buffer is smaller than that.
constexpr DWORD IOCTL_PELMO_GET_PARTITION_TYPES = 0x80002004u;

// The program's own request: whether the sector size that the geometry
// reports is known (a block device's own, or the one size an image file's
// partition table holds in) or a guess (an image file whose table reads as
// well in 512- as in 4096-byte sectors, read as 512). Answers
// PELMO_SECTOR_SIZE; fails with ERROR_INSUFFICIENT_BUFFER when the buffer is
// smaller than that structure.
constexpr DWORD IOCTL_PELMO_GET_SECTOR_SIZE = 0x80002008u;

// The program's own request: how many overlapped transfers the handle may
// have in flight at once, a DWORD from 1 to kMaxTransferDepth in the input
// buffer. With more than one, its overlapped writes may overlap each other
// and its reads with a record and an event go to the ring as well, each
// ending as its record's event is signalled; a read with a record but no
// event is still done at once. A handle starts with 1: one write in flight,
// a second one refused with ERROR_BUSY. Fails with ERROR_INVALID_PARAMETER
// outside that range and ERROR_BUSY while transfers are in flight.
constexpr DWORD IOCTL_PELMO_SET_TRANSFER_DEPTH = 0x8000200Cu;
constexpr DWORD kMaxTransferDepth = 64;

// ---- Error codes (GetLastError) --------------------------------------------
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// ---- Events and waiting -------------------------------------------------------
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Disk structures: little-endian byte layouts fixed by the callers -------
enum MEDIA_TYPE : uint32_t {
    Unknown = 0,
    RemovableMedia = 11,
    FixedMedia = 12,
};

struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};

struct PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD HiddenSectors;
    DWORD PartitionNumber;
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
};

struct DRIVE_LAYOUT_INFORMATION {
    DWORD PartitionCount;
    DWORD Signature;
    PARTITION_INFORMATION PartitionEntry[1];
};

static_assert(sizeof(MEDIA_TYPE) == 4, "MEDIA_TYPE is 32-bit");
static_assert(sizeof(DISK_GEOMETRY) == 24, "DISK_GEOMETRY is 24 bytes");
static_assert(offsetof(DISK_GEOMETRY, Cylinders) == 0, "");
static_assert(offsetof(DISK_GEOMETRY, MediaType) == 8, "");
static_assert(offsetof(DISK_GEOMETRY, TracksPerCylinder) == 12, "");
static_assert(offsetof(DISK_GEOMETRY, SectorsPerTrack) == 16, "");
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20, "");
static_assert(sizeof(PARTITION_INFORMATION) == 32, "PARTITION_INFORMATION is 32 bytes");
static_assert(offsetof(PARTITION_INFORMATION, StartingOffset) == 0, "");
static_assert(offsetof(PARTITION_INFORMATION, PartitionLength) == 8, "");
static_assert(offsetof(PARTITION_INFORMATION, HiddenSectors) == 16, "");
static_assert(offsetof(PARTITION_INFORMATION, PartitionNumber) == 20, "");
static_assert(offsetof(PARTITION_INFORMATION, PartitionType) == 24, "");
static_assert(offsetof(PARTITION_INFORMATION, BootIndicator) == 25, "");
static_assert(offsetof(PARTITION_INFORMATION, RecognizedPartition) == 26, "");
static_assert(offsetof(PARTITION_INFORMATION, RewritePartition) == 27, "");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionCount) == 0, "");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, Signature) == 4, "");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8, "");

// The answer to IOCTL_PELMO_GET_TABLE_EXTENTS. The extents are sorted by
// offset and do not touch one another. A table with more separate extents
// than the array holds gets one last extent that spans all the rest, so the
// answer never leaves a table sector out.
constexpr DWORD PELMO_TABLE_NONE = 0;   // no partition table found
constexpr DWORD PELMO_TABLE_MBR = 1;    // an MBR, with any extended chains
constexpr DWORD PELMO_TABLE_GPT = 2;    // a GPT (with its protective MBR)
constexpr DWORD PELMO_TABLE_OTHER = 3;  // another kind: only sector 0 is known
constexpr DWORD PELMO_MAX_TABLE_EXTENTS = 64;

struct PELMO_TABLE_EXTENT {
    LARGE_INTEGER StartingOffset;  // bytes from the start of the disk
    LARGE_INTEGER Length;          // bytes; never 0
};

struct PELMO_TABLE_EXTENTS {
    DWORD TableType;    // PELMO_TABLE_*
    DWORD ExtentCount;  // at most PELMO_MAX_TABLE_EXTENTS
    PELMO_TABLE_EXTENT Extent[PELMO_MAX_TABLE_EXTENTS];
};

static_assert(sizeof(PELMO_TABLE_EXTENT) == 16, "PELMO_TABLE_EXTENT is 16 bytes");
static_assert(offsetof(PELMO_TABLE_EXTENTS, Extent) == 8, "");
static_assert(sizeof(PELMO_TABLE_EXTENTS) == 8 + 16 * PELMO_MAX_TABLE_EXTENTS, "");

// The answer to IOCTL_PELMO_GET_SECTOR_SIZE.
constexpr DWORD PELMO_SECTOR_SIZE_KNOWN = 0;
constexpr DWORD PELMO_SECTOR_SIZE_GUESSED = 1;

struct PELMO_SECTOR_SIZE {
    DWORD BytesPerSector;  // as the geometry reports it
    DWORD How;             // PELMO_SECTOR_SIZE_KNOWN or PELMO_SECTOR_SIZE_GUESSED
};

static_assert(sizeof(PELMO_SECTOR_SIZE) == 8, "PELMO_SECTOR_SIZE is 8 bytes");

// A GUID as GPT keeps it on disk: Data1 to Data3 little-endian, Data4 as
// the bytes are written, so that the text form is
// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of Data1, Data2,
// Data3 and the eight bytes of Data4.
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

// The answer to IOCTL_PELMO_GET_PARTITION_TYPES: PartitionCount GUIDs, as
// many as the layout has entries, PartitionType[i] for PartitionEntry[i].
struct PELMO_PARTITION_TYPES {
    DWORD PartitionCount;
    DWORD Reserved;  // 0
    GUID PartitionType[1];
};

static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(offsetof(GUID, Data4) == 8, "");
static_assert(offsetof(PELMO_PARTITION_TYPES, PartitionCount) == 0, "");
static_assert(offsetof(PELMO_PARTITION_TYPES, PartitionType) == 8, "");

// The record of one overlapped write. Offset/OffsetHigh give the 64-bit device
// position; hEvent is signalled when the write ends. Internal holds the
// status (STATUS_PENDING while in flight) and InternalHigh the byte count.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
constexpr ULONG_PTR STATUS_PENDING = 0x00000103u;
static_assert(offsetof(OVERLAPPED, Offset) == 2 * sizeof(ULONG_PTR), "");
static_assert(offsetof(OVERLAPPED, OffsetHigh) == 2 * sizeof(ULONG_PTR) + 4, "");
