#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What Linux tells about its block devices, as the stand-in needs it.
namespace tarnwick_standin {

struct BlockDev {
  std::string name;  // kernel name, such as sdb, sdb1, mmcblk0, loop3
  std::string path;  // device node
  std::string type;  // "disk", "part", "loop", "rom", ...
  std::optional<std::uint64_t> size;
  bool rm = false;       // the kernel's removable-media flag
  bool hotplug = false;  // attached through a hot-pluggable bus
  std::string tran;      // transport: "usb", "mmc", "sata", "nvme", ... or empty
  std::string vendor;
  std::string model;
  std::vector<std::string> mountpoints;
  std::string fstype;
  std::string fsver;
  std::string label;
  std::optional<std::uint64_t> fsavail;  // free space of a mounted file system
  std::string pttype;                    // partition table kind of a disk
  std::string parttype;                  // partition type code or GUID
  std::string parttypename;
  std::vector<BlockDev> children;
};

// Reads `lsblk --json --bytes` output (this util-linux and older ones that print flags and sizes as
// texts). Names and labels are made valid UTF-8.
std::expected<std::vector<BlockDev>, std::string> parse_lsblk_json(std::string_view text);

// Test-only: the stand-in reads this recorded lsblk JSON file instead of the machine's devices.
inline constexpr const char* recorded_lsblk_env = "TARNWICK_STANDIN_LSBLK_JSON";

// The machine's devices (lsblk, completed by probing what the kernel or udev did not tell), or the
// recording named by recorded_lsblk_env, taken as it stands.
std::expected<std::vector<BlockDev>, std::string> read_block_devices();

}  // namespace tarnwick_standin
