#include "platform/kernel/drive_info.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/kernel/device_map.h"
#include "platform/kernel/drive_table.h"
#include "platform/kernel/report.h"

namespace platform {

namespace {

// A sysfs attribute without the blanks that pad it (SCSI model and vendor
// strings are padded with spaces); empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return "";
    std::string s(buf, static_cast<size_t>(n));
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t first = 0;
    while (first < s.size() && blank(s[first])) ++first;
    return s.substr(first);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string Dirname(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The serial number from a SCSI disk's unit serial number page (0x80): a
// 4-byte header whose last two bytes give the length of the ASCII serial.
std::string SerialFromVpdPage(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    unsigned char page[260];
    const ssize_t n = read(fd, page, sizeof page);
    close(fd);
    if (n < 4 || page[1] != 0x80) return "";
    const size_t length = std::min<size_t>((page[2] << 8) | page[3], static_cast<size_t>(n) - 4);
    std::string serial;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = page[4 + i];
        if (c == 0) break;
        serial += std::isprint(c) ? static_cast<char>(c) : '?';
    }
    while (!serial.empty() && serial.back() == ' ') serial.pop_back();
    const size_t first = serial.find_first_not_of(' ');
    return first == std::string::npos ? "" : serial.substr(first);
}

// What sysfs says about the disk whose device is at `devDir` (resolved):
// model, serial, size, transport, removable. A partition given as a drive
// takes the disk's facts from its parent.
void DescribeBlockDevice(const std::string& devDir, std::vector<std::string>* lines) {
    const bool isPartition = Exists(devDir + "/partition");
    const std::string diskDir = isPartition ? Dirname(devDir) : devDir;
    const std::string diskName = Basename(diskDir);
    const std::string transport = TransportOfSysfsPath(diskDir);

    const bool removable = ReadAttribute(diskDir + "/removable") == "1";
    const bool usb = transport == "usb";
    if (removable && usb)
        lines->push_back("Removable USB disk");
    else if (removable)
        lines->push_back("Removable disk");
    else if (usb)
        lines->push_back("USB disk");

    std::string model = ReadAttribute(diskDir + "/device/model");
    if (!model.empty()) {
        // libata names the bus, not the maker, as the vendor; virtio gives a
        // numeric id. Neither says anything that the model does not.
        const std::string vendor = ReadAttribute(diskDir + "/device/vendor");
        if (!vendor.empty() && vendor != "ATA" && !StartsWith(vendor, "0x"))
            model = vendor + " " + model;
        lines->push_back("Model: " + model);
    }
    std::string serial = ReadAttribute(diskDir + "/device/serial");                // nvme, mmc
    if (serial.empty()) serial = ReadAttribute(diskDir + "/serial");               // virtio
    if (serial.empty()) serial = SerialFromVpdPage(diskDir + "/device/vpd_pg80");  // scsi
    if (!serial.empty()) lines->push_back("Serial: " + serial);
    std::string wwid = ReadAttribute(diskDir + "/device/wwid");  // scsi
    if (wwid.empty()) wwid = ReadAttribute(diskDir + "/wwid");   // nvme namespace
    if (!wwid.empty()) lines->push_back("WWID: " + wwid);

    const std::string sectors = ReadAttribute(devDir + "/size");  // always 512-byte units
    char* end = nullptr;
    const unsigned long long count = std::strtoull(sectors.c_str(), &end, 10);
    if (!sectors.empty() && end && *end == '\0' && count <= UINT64_MAX / 512)
        lines->push_back("Size: " + FormatByteSize(count * 512));

    if (transport == "loop") {
        LoopMapping loop;
        std::string line = "Transport: loop";
        if (ReadLoopMapping(diskName, &loop) && !loop.backingFile.empty()) {
            line += ", backing file " + loop.backingFile;
            if (loop.offset != 0) line += " from byte " + std::to_string(loop.offset);
        }
        lines->push_back(line);
    } else if (!transport.empty()) {
        lines->push_back("Transport: " + transport);
    }
}

// The partition node of the whole disk `diskName` that covers exactly the
// range; empty when there is none.
std::string PartitionNodeOf(const std::string& diskName, const PartitionBytes& range) {
    for (const BlockNode& node : PartitionsOf(diskName)) {
        if (node.start == range.offset && node.end - node.start == range.length)
            return "/dev/" + node.name;
    }
    return "";
}

// Frees the probe on every way out.
struct Probe {
    blkid_probe pr = blkid_new_probe();
    ~Probe() {
        if (pr) blkid_free_probe(pr);
    }
};

// The file system that libblkid finds in the range of the device or file
// open on `fd`.
void DescribeFileSystem(int fd, const PartitionBytes& range, std::vector<std::string>* lines) {
    Probe probe;
    if (!probe.pr || blkid_probe_set_device(probe.pr, fd, static_cast<blkid_loff_t>(range.offset),
                                            static_cast<blkid_loff_t>(range.length)) != 0) {
        lines->push_back("File system: cannot be probed");
        return;
    }
    blkid_probe_enable_partitions(probe.pr, 0);
    blkid_probe_enable_superblocks(probe.pr, 1);
    blkid_probe_set_superblocks_flags(probe.pr,
                                      BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
    const int rc = blkid_do_safeprobe(probe.pr);
    if (rc == 1) {
        lines->push_back("File system: none recognised");
        return;
    }
    if (rc == -2) {
        lines->push_back("File system: ambiguous (signatures of more than one)");
        return;
    }
    if (rc != 0) {
        lines->push_back("File system: cannot be probed");
        return;
    }
    const auto value = [&probe](const char* name) {
        const char* data = nullptr;
        return blkid_probe_lookup_value(probe.pr, name, &data, nullptr) == 0 && data
                   ? std::string(data)
                   : std::string();
    };
    const std::string type = value("TYPE");
    lines->push_back("File system: " + (type.empty() ? std::string("unknown") : type));
    const std::string label = value("LABEL");
    if (!label.empty()) lines->push_back("Label: " + label);
    const std::string uuid = value("UUID");
    if (!uuid.empty()) lines->push_back("UUID: " + uuid);
}

}  // namespace

std::string FormatByteSize(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Integer arithmetic: the decimal point stays a point in every locale.
    uint64_t whole = 0;
    uint64_t tenths = 0;
    size_t unit = 0;
    for (;; ++unit) {
        const uint64_t divisor = uint64_t{1} << (10 * (unit + 1));
        whole = bytes / divisor;
        tenths = ((bytes % divisor) * 10 + divisor / 2) / divisor;  // < 10 * 2^60: no overflow
        if (tenths == 10) {
            ++whole;
            tenths = 0;
        }
        // 1023.96 KiB reads as 1.0 MiB, not as 1024.0 KiB.
        if (whole < 1024 || unit + 1 == sizeof kUnits / sizeof kUnits[0]) break;
    }
    char text[96];  // room for the largest 64-bit counts
    std::snprintf(text, sizeof text, "%llu.%llu %s (%llu bytes)",
                  static_cast<unsigned long long>(whole), static_cast<unsigned long long>(tenths),
                  kUnits[unit], static_cast<unsigned long long>(bytes));
    return text;
}

std::string TransportOfSysfsPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) return "";
    // A USB bridge decides what the machine sees, whatever lies behind it.
    for (const std::string& part : parts) {
        if (StartsWith(part, "usb")) return "usb";
    }
    if (StartsWith(parts.back(), "loop")) return "loop";
    for (const std::string& part : parts) {
        if (StartsWith(part, "nvme")) return "nvme";
        if (StartsWith(part, "virtio")) return "virtio";
        if (StartsWith(part, "mmc")) return "mmc";
        if (StartsWith(part, "ata") && part.size() > 3 && std::isdigit(part[3])) return "sata";
    }
    for (const std::string& part : parts) {
        if (StartsWith(part, "host") && part.size() > 4 && std::isdigit(part[4])) return "scsi";
    }
    return "";
}

std::vector<std::string> DescribeDrive(unsigned number, const PartitionBytes* partition) {
    std::vector<std::string> lines;
    const DriveEntry* entry = LookupDrive(number);
    if (!entry) return lines;
    const std::string path = entry->path;

    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        lines.push_back("Path: " + path + " (" + ErrnoText(errno) + ")");
        return lines;
    }
    std::string diskName;  // a whole disk's sysfs name, for its partition nodes
    if (S_ISBLK(st.st_mode)) {
        lines.push_back("Device: " + path);
        char link[64];
        std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev),
                      minor(st.st_rdev));
        char* resolved = realpath(link, nullptr);
        if (resolved) {
            const std::string devDir = resolved;
            free(resolved);
            DescribeBlockDevice(devDir, &lines);
            if (!Exists(devDir + "/partition")) diskName = Basename(devDir);
        }
    } else if (S_ISREG(st.st_mode)) {
        lines.push_back("Image file: " + path);
        lines.push_back("Size: " + FormatByteSize(static_cast<uint64_t>(st.st_size)));
    } else {
        lines.push_back("Path: " + path + " (neither a disk nor an image file)");
        return lines;
    }
    if (!partition) return lines;

    lines.push_back("Partition: " + FormatByteSize(partition->length) + " from byte " +
                    std::to_string(partition->offset));
    // The partition's node is read when there is one: what mkfs or a mount
    // writes through it stays in its own page cache, which the whole disk's
    // does not follow. Elsewhere the disk's bytes in the range are read.
    std::string probePath = path;
    PartitionBytes probeRange = *partition;
    if (!diskName.empty()) {
        const std::string node = PartitionNodeOf(diskName, *partition);
        if (!node.empty()) {
            lines.push_back("Partition node: " + node);
            probePath = node;
            probeRange.offset = 0;
        }
    }
    // Read-only: closing a descriptor opened for writing would make udev
    // read the partition table again.
    const int fd = OpenDiskPath(probePath, O_RDONLY);
    if (fd < 0) {
        lines.push_back("File system: not read (" + ErrnoText(errno) + ")");
        return lines;
    }
    DescribeFileSystem(fd, probeRange, &lines);
    close(fd);
    return lines;
}

}  // namespace platform
