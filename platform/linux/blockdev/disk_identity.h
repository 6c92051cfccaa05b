#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// How a Linux disk is named, read from one place so that the disk utility stand-in, which lists the
// disk, and the write helper, which checks it before writing, always agree.
namespace tarnwick_linux {

// What every loop device is called: loop devices stand in for cards in tests only.
inline constexpr std::string_view loop_media_name = "Loop Card Reader";

struct DiskIdentity {
  std::string vendor;
  std::string model;
  std::string serial;  // empty when the kernel shows none
};

// Vendor, model and serial of /sys/class/block/NAME as the kernel shows them, padding blanks
// trimmed and made valid UTF-8.
DiskIdentity read_disk_identity(std::string_view name, const std::filesystem::path& sys = "/sys");

// The disk's listed name: the vendor, then the model unless that already starts with the vendor.
std::string media_name(std::string_view vendor, std::string_view model);

}  // namespace tarnwick_linux
