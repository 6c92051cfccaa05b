#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/ticket.h"

// What the kernel tells about the disk a ticket names, and whether the helper may write it.
namespace tarnwick_helper {

using tarnwick_core::Result;

struct DiskFacts {
  bool present = false;
  bool partition = false;
  bool loop = false;
  bool removable = false;  // the kernel's removable-media flag
  std::string bus;         // "usb", "mmc" or empty, from where the device hangs in the device tree
  bool emmc = false;       // soldered-in memory: it shows boot areas beside it
  std::uint64_t size_bytes = 0;
  bool holds_root = false;
  bool held = false;  // taken over by another block device (device mapper, RAID)
  std::vector<std::string> mount_points;
};

// Reads the facts of /sys/class/block/NAME under `sys` and the mounts of `mountinfo`.
DiskFacts read_disk_facts(std::string_view name, const std::filesystem::path& sys = "/sys",
                          const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// Whether the ticket's card may be written: a whole removable (or, on request, loop) disk, in use by
// nothing, of exactly the confirmed capacity and large enough for the image.
Result<void> judge_disk(const DiskFacts& facts, const tarnwick_core::protocol::TicketDevice& device,
                        std::uint64_t expect_bytes, bool loops_allowed);

}  // namespace tarnwick_helper
