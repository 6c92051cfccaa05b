/*
 * Validates a Raspberry Pi setup preset and turns it into the small files written to the card.
 * `validate` checks the model, then the network, api_base and claim parts in that order, and
 * returns the first refusal as "EF-INJECT-INVALID" with a detail. `files` always emits
 * identity.json, and emits the network, api_base and claim files only when they have non-blank
 * content. JSON file bodies list their keys in sorted order.
 */
#include "core/inject.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/machines.h"
#include "core/text.h"

namespace tarnwick_core::inject {

namespace {

using Text = std::optional<std::string>;

// The limit counts UTF-8 scalars, not bytes (see scalar_count).
constexpr std::size_t max_ssid_chars = 32;

// Absent and all-white-space text are treated the same: as nothing given.
bool blank(const Text& t) { return !t || text::is_blank(*t); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx); "café" is 5 bytes but 4
// scalars.
std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(utf8, [](char ch) { return (ch & 0xC0) != 0x80; }));
}

// Needs an exact length with every byte in [lo, hi]: "DE" passes as two capitals, "de" and "DEU"
// fail.
bool all_of_range(std::string_view s, std::size_t size, char lo, char hi) {
  return s.size() == size && std::ranges::all_of(s, [&](char ch) { return ch >= lo && ch <= hi; });
}

Result<void> refuse(std::string detail) { return std::unexpected(invalid(std::move(detail))); }

Result<void> check_network(const NetworkPreset& n) {
  // Any non-blank network member makes the SSID mandatory, so a password or country given alone is
  // refused.
  const bool anything = !blank(n.wifi_ssid) || !blank(n.wifi_psk) || !blank(n.country);
  if (anything) {
    if (blank(n.wifi_ssid)) return refuse("network.wifi_ssid required");
    if (scalar_count(*n.wifi_ssid) > max_ssid_chars) return refuse("network.wifi_ssid longer than 32 chars");
  }
  // A country of white space alone is still checked, and fails.
  if (n.country && !n.country->empty() && !all_of_range(*n.country, 2, 'A', 'Z')) {
    return refuse("network.country must match ^[A-Z]{2}$");
  }
  return {};
}

// White space around the value is ignored. Plain http is let through only for those local
// prefixes.
Result<void> check_api_base(const std::string& api_base) {
  const std::string t = text::trim(api_base);
  if (t.starts_with("https://") || t.starts_with("http://localhost") || t.starts_with("http://127.0.0.1")) return {};
  return refuse("api_base must be https (localhost excepted)");
}

Result<void> check_claim(const ClaimPreset& c) {
  // Organization and code must both be given or both be blank.
  if (blank(c.organization_id) != blank(c.confirm_code)) {
    return refuse("claim requires both organization_id and confirm_code");
  }
  // The code is not trimmed, so "123456 " fails the six-digit test.
  if (!blank(c.confirm_code) && !all_of_range(*c.confirm_code, 6, '0', '9')) {
    return refuse("claim.confirm_code must be 6 digits");
  }
  return {};
}

// Card files carry their keys in byte-wise alphabetical order, which std::map gives.
std::string sorted_object(const std::map<std::string, std::string>& members) {
  // The ordered object keeps insertion order, so the map's order becomes the order in the file.
  json::Ordered out = json::Ordered::object();
  for (const auto& [key, value] : members) out[key] = value;
  return json::write(out);
}

void put_unless_blank(std::map<std::string, std::string>& members, const char* key, const Text& value) {
  if (!blank(value)) members[key] = *value;
}

std::string api_base_file(const std::string& api_base) {
  std::string t = text::trim(api_base);
  while (t.ends_with("/") && !t.ends_with("://")) t.pop_back();
  return t + "\n";
}

}  // namespace

CoreError invalid(std::string detail) { return CoreError::make("EF-INJECT-INVALID").with("detail", std::move(detail)); }

// The checks run in a fixed order and stop at the first refusal; a model that is not found is
// refused like a model that is not a Pi.
Result<void> InjectPreset::validate(std::string_view model_id) const {
  const auto machine = machines::find_machine(model_id);
  if (!machine || machine->platform != machines::Platform::raspberry_pi) {
    return refuse("inject preset applies to Pi models only");
  }
  if (network) {
    if (auto ok = check_network(*network); !ok) return ok;
  }
  if (!blank(api_base)) {
    if (auto ok = check_api_base(*api_base); !ok) return ok;
  }
  if (claim) return check_claim(*claim);
  return {};
}

// An absent sub-record counts as all members blank, so a preset holding only white space is empty.
bool InjectPreset::is_empty() const {
  const IdentityPreset id = identity.value_or(IdentityPreset{});
  const NetworkPreset net = network.value_or(NetworkPreset{});
  const ClaimPreset cl = claim.value_or(ClaimPreset{});
  return std::ranges::all_of(std::array{&id.serial, &id.mac, &net.wifi_ssid, &net.wifi_psk, &net.country, &api_base,
                                        &cl.organization_id, &cl.confirm_code},
                             [](const Text* t) { return blank(*t); });
}

std::vector<protocol::InjectFileMsg> InjectPreset::files(std::string_view model_id) const {
  std::vector<protocol::InjectFileMsg> out;
  // The model key is always present, so identity.json is written even with no identity record. The
  // serial and MAC are copied untrimmed when not blank.
  std::map<std::string, std::string> id{{"model", std::string(model_id)}};
  if (identity) {
    put_unless_blank(id, "mac", identity->mac);
    put_unless_blank(id, "serial", identity->serial);
  }
  out.push_back({"identity.json", sorted_object(id)});
  if (network) {
    std::map<std::string, std::string> net;
    put_unless_blank(net, "country", network->country);
    put_unless_blank(net, "wifi_psk", network->wifi_psk);
    put_unless_blank(net, "wifi_ssid", network->wifi_ssid);
    // A network record whose members are all blank writes no file.
    if (!net.empty()) out.push_back({"network.json", sorted_object(net)});
  }
  if (!blank(api_base)) out.push_back({"api_base.txt", api_base_file(*api_base)});
  // Written only when both members are non-blank; `validate` refuses a claim that has just one of
  // them.
  if (claim && !blank(claim->organization_id) && !blank(claim->confirm_code)) {
    out.push_back({"claim.json", sorted_object({{"confirm_code", *claim->confirm_code},
                                                {"organization_id", *claim->organization_id}})});
  }
  return out;
}

}  // namespace tarnwick_core::inject
