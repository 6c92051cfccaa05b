#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/media.h"

namespace tarnwick_core::media {

// What tells one disk from another under the same position id, which the system hands on to
// whichever disk comes next.
struct DiskIdentity {
  std::string model;
  std::optional<std::string> serial;
  std::optional<std::uint64_t> capacity_bytes;
  // Tells a card from another of the same size and name in the same slot, where the kernel has it.
  std::optional<std::uint64_t> diskseq;

  bool operator==(const DiskIdentity&) const = default;
};

DiskIdentity identity_of(const MediaDevice& device);

// The members in which `now` differs from `chosen`, such as: capacity 64000000000 -> 32000000000;
// several joined by "; ". Empty when they are the same.
std::string identity_changes(const DiskIdentity& chosen, const DiskIdentity& now);

}  // namespace tarnwick_core::media
