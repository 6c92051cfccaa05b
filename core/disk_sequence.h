#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The kernel's disk sequence number: a new one whenever a medium is inserted or a loop device
// attached, so it tells a card from another of the same size, name and (missing) serial that took
// its place. Linux only; elsewhere there is none.
namespace tarnwick_core::media {

// /sys/class/block/NAME/diskseq under `sys`; none when the kernel shows no such number.
std::optional<std::uint64_t> read_disk_sequence(std::string_view name, const std::filesystem::path& sys = "/sys");

// The number of every block device the kernel shows now, by name.
std::map<std::string, std::uint64_t> read_disk_sequences(const std::filesystem::path& sys = "/sys");

}  // namespace tarnwick_core::media
