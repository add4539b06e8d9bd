// Disk discovery: probes the drives "\\.\PhysicalDrive0" to 19 and keeps one
// record for each that answers both the geometry and the layout request,
// with the table extents, the GPT partition types and whether its sector
// size is a guess, as the disk reports them.
#include "disk/disk_discovery.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kMaxDrives = 20;
constexpr DWORD kPathBytes = 32;
constexpr DWORD kLayoutBufferBytes = 2048;
// One GUID for each entry the layout buffer can hold.
constexpr DWORD kTypesBufferBytes =
    offsetof(PELMO_PARTITION_TYPES, PartitionType) +
    sizeof(GUID) * ((kLayoutBufferBytes - offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry)) /
                    sizeof(PARTITION_INFORMATION));
// "\\.\Physical" is dropped from the path to make the display name DriveN.
constexpr size_t kNamePrefix = 12;

}  // namespace

COwnedList<CDiskRecord>* DiscoverDisks() {
    auto* list = new COwnedList<CDiskRecord>;
    char path[kPathBytes];
    std::memset(path, 0, sizeof path);
    for (unsigned n = 0; n < kMaxDrives; ++n) {
        std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%u", n);
        HANDLE h = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;

        DISK_GEOMETRY geometry;
        DWORD geometryBytes = 0;
        std::memset(&geometry, 0, sizeof geometry);
        if (!DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                             sizeof geometry, &geometryBytes, nullptr)) {
            CloseHandle(h);
            continue;
        }

        alignas(8) BYTE layout[kLayoutBufferBytes];
        DWORD layoutBytes = 0;
        std::memset(layout, 0, sizeof layout);
        if (!DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout, sizeof layout,
                             &layoutBytes, nullptr)) {
            CloseHandle(h);
            continue;
        }

        // Where the table keeps its own sectors, so that no partition over
        // them is offered as a destination. A disk that cannot say is still
        // listed, with sector 0 as the only table sector known.
        PELMO_TABLE_EXTENTS extents;
        DWORD extentBytes = 0;
        std::memset(&extents, 0, sizeof extents);
        const bool haveExtents = DeviceIoControl(h, IOCTL_PELMO_GET_TABLE_EXTENTS, nullptr, 0,
                                                 &extents, sizeof extents, &extentBytes, nullptr) &&
                                 extentBytes == sizeof extents;

        // The GPT type GUID of each entry, which the layout's type byte
        // cannot hold. A disk that cannot say is still listed, its entries
        // known by their type bytes alone.
        alignas(8) BYTE types[kTypesBufferBytes];
        DWORD typesBytes = 0;
        std::memset(types, 0, sizeof types);
        if (!DeviceIoControl(h, IOCTL_PELMO_GET_PARTITION_TYPES, nullptr, 0, types, sizeof types,
                             &typesBytes, nullptr))
            typesBytes = 0;

        // Whether the sector size, and with it every partition's place, is
        // a guess. A disk that cannot say is taken at the geometry's word.
        PELMO_SECTOR_SIZE sector;
        DWORD sectorBytes = 0;
        std::memset(&sector, 0, sizeof sector);
        const bool guessed = DeviceIoControl(h, IOCTL_PELMO_GET_SECTOR_SIZE, nullptr, 0, &sector,
                                             sizeof sector, &sectorBytes, nullptr) &&
                             sectorBytes == sizeof sector &&
                             sector.How == PELMO_SECTOR_SIZE_GUESSED;

        list->AddTail(new CDiskRecord(path, path + kNamePrefix, &geometry,
                                      reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(layout),
                                      layoutBytes, haveExtents ? &extents : nullptr,
                                      reinterpret_cast<PELMO_PARTITION_TYPES*>(types), typesBytes,
                                      guessed));
        CloseHandle(h);
    }
    return list;
}

CDiskRecord* FindDiskByName(const COwnedList<CDiskRecord>* pInventory, const char* pszName) {
    if (!pInventory || !pszName) return nullptr;
    for (auto* node = pInventory->GetHead(); node; node = node->GetNext()) {
        CDiskRecord* disk = node->GetPayload();
        if (disk && std::strcmp(disk->GetDisplayName(), pszName) == 0) return disk;
    }
    return nullptr;
}
