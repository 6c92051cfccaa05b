/*
 * Builds a disk's identity from its listing and spells out, member by member, how two identities
 * differ, for messages about a disk that changed under the same position id.
 */
#include "core/disk_identity.h"

#include <vector>

namespace tarnwick_core::media {

namespace {

// Present text is put in double quotes without escaping; absent text shows as none.
std::string shown(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

std::string number(const std::optional<std::uint64_t>& value, const char* none = "unknown") {
  return value ? std::to_string(*value) : none;
}

}  // namespace

DiskIdentity identity_of(const MediaDevice& device) {
  return DiskIdentity{device.model, device.serial, device.capacity_bytes, device.diskseq};
}

std::string identity_changes(const DiskIdentity& chosen, const DiskIdentity& now) {
  std::vector<std::string> changes;
  if (chosen.model != now.model) changes.push_back("model " + shown(chosen.model) + " -> " + shown(now.model));
  if (chosen.serial != now.serial) changes.push_back("serial " + shown(chosen.serial) + " -> " + shown(now.serial));
  if (chosen.capacity_bytes != now.capacity_bytes)
    changes.push_back("capacity " + number(chosen.capacity_bytes) + " -> " + number(now.capacity_bytes));
  // A missing sequence reads "none" rather than "unknown", as in "diskseq 12 -> none".
  if (chosen.diskseq != now.diskseq)
    changes.push_back("diskseq " + number(chosen.diskseq, "none") + " -> " + number(now.diskseq, "none"));
  std::string joined;
  // Only the first change goes without a separator, so two changes read "model \"A\" -> \"B\";
  // serial none -> \"X\"".
  for (const auto& change : changes) joined += (joined.empty() ? "" : "; ") + change;
  return joined;
}

}  // namespace tarnwick_core::media
