#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "block_facts.h"
#include "core/plist.h"

// The disk utility's answers, in its keys and shapes, made from Linux block-device facts.
namespace tarnwick_standin {

// Test and demo switch: list loop devices as USB card readers. Never set it in real use.
inline constexpr const char* list_loop_env = "TARNWICK_STANDIN_LIST_LOOP";

struct Devices {
  std::vector<BlockDev> roots;  // whole disks with their partitions, as lsblk nests them
  bool list_loops = false;
};

// `list -plist`: WholeDisks, AllDisks, AllDisksAndPartitions, VolumesFromDisks.
tarnwick_core::enumerate::plist::Plist list_plist(const Devices& devices);

// `info -plist NAME` for a whole disk or a partition; none when no device has that name.
std::optional<tarnwick_core::enumerate::plist::Plist> info_by_name(const Devices& devices, std::string_view name);

// `info -plist PATH`: the whole disk holding the mounted file system that contains `path`.
std::optional<tarnwick_core::enumerate::plist::Plist> info_by_path(const Devices& devices, std::string_view path);

}  // namespace tarnwick_standin
