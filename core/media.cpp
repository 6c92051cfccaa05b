/*
 * Sorts candidate disks into hidden, listed but blocked, and selectable, and serialises the
 * results for the pages. assess runs assess_one on each device. Hiding reasons are checked first,
 * and blocking reasons are added only for disks with none. The high-risk flag and the content
 * summary are worked out separately from the reasons.
 */
#include "core/media.h"

#include <charconv>
#include <utility>

#include "core/text.h"

namespace tarnwick_core::media {

std::string_view to_text(Bus bus) {
  switch (bus) {
    case Bus::usb: return "usb";
    case Bus::sd_reader: return "sd_reader";
    case Bus::thunderbolt: return "thunderbolt";
    case Bus::internal: return "internal";
    case Bus::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view to_text(BlockReason reason) {
  switch (reason) {
    case BlockReason::system_disk: return "system_disk";
    case BlockReason::internal_bus: return "internal_bus";
    case BlockReason::unknown_bus: return "unknown_bus";
    case BlockReason::not_whole: return "not_whole";
    case BlockReason::hosts_app_data: return "hosts_app_data";
    case BlockReason::not_removable: return "not_removable";
    case BlockReason::capacity_unknown: return "capacity_unknown";
    case BlockReason::too_small: return "too_small";
  }
  // A value outside the listed reasons falls back to the system_disk text.
  return "system_disk";
}

namespace {

// Placed between the parts of a fingerprint summary, never before the first part.
constexpr std::string_view separator = " \u00B7 ";

// One digit after the point, from the exact value of the double, an exact tie going to the even
// digit; independent of the process locale.
std::string gigabytes_one_decimal(std::uint64_t bytes) {
  char buffer[64];
  // For example, 11,249,999,999 bytes gives 11.249999999 and prints "11.2". If to_chars fails, the
  // text is "0.0".
  const double gb = static_cast<double>(bytes) / 1'000'000'000.0;
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, gb, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0.0");
}

// Reasons that hide a disk from the pages altogether.
void add_hiding_reasons(const MediaDevice& d, std::vector<BlockReason>& reasons) {
  if (d.is_system) reasons.push_back(BlockReason::system_disk);
  if (d.bus == Bus::internal) reasons.push_back(BlockReason::internal_bus);
  if (d.bus == Bus::unknown) reasons.push_back(BlockReason::unknown_bus);
  if (!d.whole) reasons.push_back(BlockReason::not_whole);
  if (d.hosts_app_data) reasons.push_back(BlockReason::hosts_app_data);
}

// Reasons that show a disk but keep it from being chosen.
void add_blocking_reasons(const MediaDevice& d, std::uint64_t min_bytes, std::vector<BlockReason>& reasons) {
  if (!d.removable) reasons.push_back(BlockReason::not_removable);
  // A missing capacity gives capacity_unknown and never too_small. A capacity exactly equal to
  // min_bytes passes.
  if (!d.capacity_bytes) {
    reasons.push_back(BlockReason::capacity_unknown);
  } else if (*d.capacity_bytes < min_bytes) {
    reasons.push_back(BlockReason::too_small);
  }
}

bool is_high_risk(const MediaDevice& d) {
  // A missing or blank serial makes a disk high risk at any size. With a serial, only a capacity
  // strictly above 256,000,000,000 bytes does, so exactly 256 GB stays low risk.
  if (!d.serial || text::is_blank(*d.serial)) return true;
  return d.capacity_bytes && *d.capacity_bytes > high_risk_capacity_bytes;
}

Assessed assess_one(MediaDevice device, std::uint64_t min_bytes) {
  Assessed out;
  add_hiding_reasons(device, out.reasons);
  // Blocking reasons are checked only for listed disks, so a hidden disk's reasons are all hiding
  // ones, and selectable implies listed.
  out.listed = out.reasons.empty();
  if (out.listed) add_blocking_reasons(device, min_bytes, out.reasons);
  out.selectable = out.reasons.empty();
  // Worked out for hidden disks as well, independent of the reasons.
  out.high_risk = is_high_risk(device);
  // The summary is taken before the device is moved into the result.
  if (device.fingerprint) out.fingerprint_summary = device.fingerprint->summary_line();
  out.device = std::move(device);
  return out;
}

}  // namespace

std::string ContentFingerprint::summary_line() const {
  std::string line = fs_kind;
  // The label part is added only for a non-blank label, and the used-space part only when
  // used_bytes is present. A bare filesystem kind is the shortest summary.
  if (volume_label && !text::is_blank(*volume_label)) {
    line += separator;
    line += "\u5377\u6807 " + *volume_label;
  }
  if (used_bytes) {
    line += separator;
    line += "\u5DF2\u7528\u7EA6 " + gigabytes_one_decimal(*used_bytes) + " GB";
  }
  return line;
}

std::vector<Assessed> assess(std::vector<MediaDevice> devices, std::uint64_t min_bytes) {
  std::vector<Assessed> out;
  out.reserve(devices.size());
  // Output keeps input order, one entry per device, whatever its reasons.
  for (auto& device : devices) out.push_back(assess_one(std::move(device), min_bytes));
  return out;
}

json::Ordered to_json(const ContentFingerprint& f) {
  json::Ordered out = json::Ordered::object();
  out["fs_kind"] = f.fs_kind;
  out["volume_label"] = json::or_null(f.volume_label);
  out["used_bytes"] = json::or_null(f.used_bytes);
  return out;
}

json::Ordered to_json(const MediaDevice& d) {
  json::Ordered out = json::Ordered::object();
  out["position_id"] = d.position_id;
  out["model"] = d.model;
  out["serial"] = json::or_null(d.serial);
  out["capacity_bytes"] = json::or_null(d.capacity_bytes);
  out["bus"] = std::string(to_text(d.bus));
  out["removable"] = d.removable;
  out["is_system"] = d.is_system;
  out["whole"] = d.whole;
  out["hosts_app_data"] = d.hosts_app_data;
  // Null when no partition supplied a fingerprint.
  out["fingerprint"] = d.fingerprint ? to_json(*d.fingerprint) : json::Ordered(nullptr);
  return out;
}

json::Ordered to_json(const Assessed& a) {
  json::Ordered reasons = json::Ordered::array();
  for (BlockReason r : a.reasons) reasons.push_back(std::string(to_text(r)));
  json::Ordered out = json::Ordered::object();
  out["device"] = to_json(a.device);
  out["listed"] = a.listed;
  out["selectable"] = a.selectable;
  out["reasons"] = std::move(reasons);
  out["high_risk"] = a.high_risk;
  out["fingerprint_summary"] = json::or_null(a.fingerprint_summary);
  return out;
}

}  // namespace tarnwick_core::media
