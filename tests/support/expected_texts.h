// The program's messages as the tests expect them, written out here rather
// than taken from the program, so that a changed text fails the tests.
#pragma once

#include <string>

namespace expected_text {

// The main window's lists.
inline constexpr char kNoSourceDevices[] =
    "No source devices found!\n\nSource device must:\n- Contain at least one visible NTFS,\n  "
    "FAT, FAT32 or Linux ext2/3 partition.\n- Be accessible with Admin rights.\n\nPlease "
    "ensure all devices are accessible\nand Re-Start Pelmo.";
inline constexpr char kNoDestinations[] =
    "No suitable destination partitions!\n\nDestination partition must be:\n- Distinct from "
    "source.\n- Same file system as source\n\nPlease select another source partition.";

// Preparing a dump.
inline constexpr char kNoSectorSize[] =
    "Device Sector Size is not reported.\n\nAbandoning Disk Dump.";
inline constexpr char kAboveBuffer[] =
    "Device Sector Size exceeds max buffer size.\n\nAbandoning Disk Dump.";
inline constexpr char kAboveWindow[] =
    "Device Sector Size exceeds sector-aligned\nbuffer size.\n\nAbandoning Disk Dump.";
inline constexpr char kPartial[] =
    "Dump does not a comprise a whole\nnumber of Source/Destination Sectors.\n\nDestination Disk "
    "corruption may result.\n\nAbandon Disk Dump?";
// A source partition longer than its destination, by what is cut off
// ("2 MB", "4096 bytes"): its file system is known not to fit, or its
// length cannot be read.
inline std::string LongerSourceNoFit(const std::string& cut) {
    return "Source Partition is longer than Destination\nPartition: its last " + cut +
           " will not be copied.\n\nIts File System does not fit in Destination\nPartition: "
           "the copy will not be usable\nas it is.\n\nAbandon Disk Dump?";
}
inline std::string LongerSourceUnknown(const std::string& cut) {
    return "Source Partition is longer than Destination\nPartition: its last " + cut +
           " will not be copied.\n\nDestination Disk may not hold a usable copy.\n\nAbandon "
           "Disk Dump?";
}

// Opening its devices and events.
inline constexpr char kNoSource[] = "Unable to access Source Device.\n\nAbandoning Disk Dump.";
inline constexpr char kNoPosition[] =
    "Unable to location Source Partition.\n\nAbandoning Disk Dump.";
inline constexpr char kNoDestination[] =
    "Unable to access Destination Device.\n\nAbandoning Disk Dump.";
inline constexpr char kNoEvents[] = "Unable to access event flags.\n\nAbandoning Disk Dump.";

// The transfer.
inline constexpr char kReadFailed[] = "Unable to read from Source Disk.\n\nAbandoning Disk Dump.";
inline constexpr char kShortRead[] =
    "Unable to read a full buffer of information.\n\nDestination Disk corruption may "
    "result.\n\nAbandon current Disk Dump?";
inline constexpr char kWriteFailed[] =
    "Unable to write to Destination Disk.\n\nAbandoning Disk Dump.";
inline constexpr char kCompletionFailed[] =
    "Unable to complete asynchronous write operation.\n\nAbandoning Disk Dump.";
inline constexpr char kShortWrite[] =
    "Unable to write a full buffer of information.\n\nDestination Disk corruption may "
    "result.\n\nAbandon current Disk Dump?";

// Cancelling the last dump of a batch.
inline constexpr char kCaution[] =
    "Caution: Cancelling a Disk Dump may\ncause disk errors.\n\nCancel Disk Dump?";

}  // namespace expected_text
