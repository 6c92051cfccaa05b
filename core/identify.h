#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/machines.h"

// Identification of a box from facts about it, the preflight of a chosen machine and the
// script-path checklist. Pure: the facts come only from the caller.
namespace tarnwick_core::machines {

enum class LinkState { unknown, yes, no };

struct GuidedFacts {
  std::optional<std::uint64_t> mem_total_bytes;
  std::optional<std::uint64_t> storage_bytes;
  std::optional<std::string> dt_model;
  std::optional<std::string> module;
  std::optional<std::uint32_t> l4t_major;
  LinkState gigabit_link = LinkState::unknown;
  LinkState network_up = LinkState::unknown;
  bool local_page_ok = false;
  bool preflashed = false;
  bool install_triggered = false;
};

struct Identified {
  std::string id;
  bool operator==(const Identified&) const = default;
};
struct Rejected {
  std::string reason_key;
  std::optional<std::string> model_id;
  bool operator==(const Rejected&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
using Identification = std::variant<Identified, Rejected, Unknown>;

struct PreflightCheck {
  std::string key;
  bool ok = false;
  std::optional<CoreError> error;  // present exactly when the check failed
};

struct PreflightReport {
  std::string machine_id;
  std::vector<PreflightCheck> checks;
  bool all_ok = false;
};

Identification identify(const GuidedFacts& facts);
// The Raspberry Pi part of identification; none when the facts are not about a Raspberry Pi.
std::optional<Identification> identify_pi(const GuidedFacts& facts);

std::optional<CoreError> identification_error(const Identification& identification);

PreflightReport preflight(const Machine& machine, const GuidedFacts& facts);

std::vector<GuidedCheck> guided_checklist(const Machine& machine, bool script_path, const GuidedFacts& facts);

// The decimal text of a byte count, or "unknown".
std::string bytes_or_unknown(std::optional<std::uint64_t> bytes);

}  // namespace tarnwick_core::machines
