#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// Candidate whole disks, and the rules that decide which of them a user may erase.
namespace tarnwick_core::media {

enum class Bus { usb, sd_reader, thunderbolt, internal, unknown };

std::string_view to_text(Bus bus);

// What a disk holds now, taken from one of its partitions.
struct ContentFingerprint {
  std::string fs_kind;
  std::optional<std::string> volume_label;
  std::optional<std::uint64_t> used_bytes;

  // "exFAT · 卷标 PHOTOS · 已用约 11.2 GB": fixed words, never translated.
  std::string summary_line() const;

  bool operator==(const ContentFingerprint&) const = default;
};

struct MediaDevice {
  std::string position_id;
  std::string os_path;  // raw device node for the write ticket; never shown to the pages
  std::string model;
  std::optional<std::string> serial;
  std::optional<std::uint64_t> capacity_bytes;
  Bus bus = Bus::unknown;
  bool removable = false;
  bool is_system = false;
  bool whole = false;
  bool hosts_app_data = false;
  std::optional<ContentFingerprint> fingerprint;
  // The kernel's disk sequence number where there is one (Linux); never shown to the pages.
  std::optional<std::uint64_t> diskseq;

  bool operator==(const MediaDevice&) const = default;
};

// Declaration order is the order in which the assessment adds them.
enum class BlockReason {
  system_disk,
  internal_bus,
  unknown_bus,
  not_whole,
  hosts_app_data,
  not_removable,
  capacity_unknown,
  too_small,
};

std::string_view to_text(BlockReason reason);

struct Assessed {
  MediaDevice device;
  bool listed = false;
  bool selectable = false;
  std::vector<BlockReason> reasons;
  bool high_risk = false;
  std::optional<std::string> fingerprint_summary;

  bool operator==(const Assessed&) const = default;
};

// Above this capacity a card needs the typed-capacity confirmation even with a serial.
inline constexpr std::uint64_t high_risk_capacity_bytes = 256'000'000'000;

// One entry per device, in input order. Pure: no input or output, cannot fail.
std::vector<Assessed> assess(std::vector<MediaDevice> devices, std::uint64_t min_bytes);

json::Ordered to_json(const ContentFingerprint& fingerprint);
// Leaves `os_path` out: the raw device path never reaches the pages.
json::Ordered to_json(const MediaDevice& device);
json::Ordered to_json(const Assessed& assessed);

}  // namespace tarnwick_core::media
