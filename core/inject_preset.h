#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/inject_file_msg.h"
#include "core/json.h"

// The setup preset records that the wizard holds and the pages send.
namespace tarnwick_core::inject {

struct IdentityPreset {
  std::optional<std::string> serial;
  std::optional<std::string> mac;
  bool operator==(const IdentityPreset&) const = default;
};

struct NetworkPreset {
  std::optional<std::string> wifi_ssid;
  std::optional<std::string> wifi_psk;
  std::optional<std::string> country;
  bool operator==(const NetworkPreset&) const = default;
};

struct ClaimPreset {
  std::optional<std::string> organization_id;
  std::optional<std::string> confirm_code;
  bool operator==(const ClaimPreset&) const = default;
};

struct InjectPreset {
  std::optional<IdentityPreset> identity;
  std::optional<NetworkPreset> network;
  std::optional<std::string> api_base;
  std::optional<ClaimPreset> claim;

  // The checks the box applies to the card files; the first failing one answers "EF-INJECT-INVALID".
  Result<void> validate(std::string_view model_id) const;
  // Every one of the eight texts is blank (an absent record counts as all blank).
  bool is_empty() const;
  // The card files for `model_id`, starting with "identity.json".
  std::vector<protocol::InjectFileMsg> files(std::string_view model_id) const;

  bool operator==(const InjectPreset&) const = default;
};

// Reads a preset object sent by the pages; strings are kept exactly as sent. The message of a
// failure ends with the expected kind ("a string", "struct InjectPreset", ...).
std::expected<InjectPreset, std::string> read_preset(const json::Value& value);

// Present members only, in declaration order; absent members are left out, never null.
json::Ordered to_json(const InjectPreset& preset);

}  // namespace tarnwick_core::inject
