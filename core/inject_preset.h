#pragma once

#include <expected>
#include <optional>
#include <string>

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
  bool operator==(const InjectPreset&) const = default;
};

// Reads a preset object sent by the pages; strings are kept exactly as sent. The message of a
// failure ends with the expected kind ("a string", "struct InjectPreset", ...).
std::expected<InjectPreset, std::string> read_preset(const json::Value& value);

// Present members only, in declaration order; absent members are left out, never null.
json::Ordered to_json(const InjectPreset& preset);

}  // namespace tarnwick_core::inject
