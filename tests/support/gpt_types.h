// GPT partition type GUIDs, written as sfdisk takes and prints them.
#pragma once

namespace gpt_type {

// Linux: file system, home, root (x86-64), swap, LUKS.
inline constexpr char kLinux[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
inline constexpr char kHome[] = "933AC7E1-2EB4-4F13-B844-0E14E2AEF915";
inline constexpr char kRoot[] = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709";
inline constexpr char kSwap[] = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";
inline constexpr char kLuks[] = "CA7D7CCB-63ED-4C53-861C-1742536059CC";
// Booting: the EFI system partition and BIOS boot.
inline constexpr char kEfi[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr char kBiosBoot[] = "21686148-6449-6E6F-744E-656564454649";
// Microsoft: reserved, basic data.
inline constexpr char kReserved[] = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
inline constexpr char kBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// A type that no list names.
inline constexpr char kMadeUp[] = "5B1D3B2F-8E6A-4C21-9F0D-7A3E2C9B14D6";

}  // namespace gpt_type
