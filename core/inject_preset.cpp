/*
 * Reads an `InjectPreset` from a JSON value and writes one back out. Each optional record
 * (identity, network, claim) is absent when its key is missing, and otherwise must be an object
 * whose members are optional text. Reading stops at the first error and returns it as text, and
 * the preset is filled in only once every part has been read. `to_json` writes present members
 * only, in a fixed order.
 */
#include "core/inject_preset.h"

namespace tarnwick_core::inject {

namespace {

using Error = std::string;

template <class Record, class ReadMembers>
std::expected<std::optional<Record>, Error> read_optional_record(const json::Fields& parent, std::string_view key,
                                                                 std::string_view what, ReadMembers read_members) {
  // A missing key gives an absent record, not an error.
  const json::Value* v = parent.present(key);
  if (!v) return std::optional<Record>{};
  auto fields = json::Fields::of(*v, what);
  // Shape errors are prefixed with the key in backticks, e.g. "`network`: …", so that the message
  // names the record.
  if (!fields) return std::unexpected("`" + std::string(key) + "`: " + fields.error());
  auto record = read_members(*fields);
  if (!record) return std::unexpected(record.error());
  return std::optional<Record>{std::move(*record)};
}

// Reads each optional text member into its place, stopping at the first failure.
std::expected<void, Error> read_texts(
    const json::Fields& f, std::initializer_list<std::pair<const char*, std::optional<std::string>*>> members) {
  // Stops at the first member that fails; slots filled before it are discarded with the record by
  // every caller here.
  for (auto [key, slot] : members) {
    auto v = f.opt_text(key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  return {};
}

std::expected<IdentityPreset, Error> read_identity(const json::Fields& f) {
  IdentityPreset p;
  if (auto r = read_texts(f, {{"serial", &p.serial}, {"mac", &p.mac}}); !r) return std::unexpected(r.error());
  return p;
}

std::expected<NetworkPreset, Error> read_network(const json::Fields& f) {
  NetworkPreset p;
  auto r = read_texts(f, {{"wifi_ssid", &p.wifi_ssid}, {"wifi_psk", &p.wifi_psk}, {"country", &p.country}});
  if (!r) return std::unexpected(r.error());
  return p;
}

std::expected<ClaimPreset, Error> read_claim(const json::Fields& f) {
  ClaimPreset p;
  auto r = read_texts(f, {{"organization_id", &p.organization_id}, {"confirm_code", &p.confirm_code}});
  if (!r) return std::unexpected(r.error());
  return p;
}

void put_text(json::Ordered& out, const char* key, const std::optional<std::string>& v) {
  if (v) out[key] = *v;
}

}  // namespace

// Reads identity, network, api_base and claim in that order and reports the first error. The
// preset is assigned only after all four have succeeded.
std::expected<InjectPreset, std::string> read_preset(const json::Value& value) {
  auto fields = json::Fields::of(value, "struct InjectPreset");
  if (!fields) return std::unexpected(fields.error());
  InjectPreset p;
  auto identity = read_optional_record<IdentityPreset>(*fields, "identity", "struct IdentityPreset", read_identity);
  if (!identity) return std::unexpected(identity.error());
  auto network = read_optional_record<NetworkPreset>(*fields, "network", "struct NetworkPreset", read_network);
  if (!network) return std::unexpected(network.error());
  auto api_base = fields->opt_text("api_base");
  if (!api_base) return std::unexpected(api_base.error());
  auto claim = read_optional_record<ClaimPreset>(*fields, "claim", "struct ClaimPreset", read_claim);
  if (!claim) return std::unexpected(claim.error());
  p.identity = std::move(*identity);
  p.network = std::move(*network);
  p.api_base = std::move(*api_base);
  p.claim = std::move(*claim);
  return p;
}

// Absent members and records are left out, but blank strings are kept, so a present record whose
// members are all absent is written as {}.
json::Ordered to_json(const InjectPreset& preset) {
  json::Ordered out = json::Ordered::object();
  if (preset.identity) {
    json::Ordered id = json::Ordered::object();
    put_text(id, "serial", preset.identity->serial);
    put_text(id, "mac", preset.identity->mac);
    out["identity"] = std::move(id);
  }
  if (preset.network) {
    json::Ordered net = json::Ordered::object();
    put_text(net, "wifi_ssid", preset.network->wifi_ssid);
    put_text(net, "wifi_psk", preset.network->wifi_psk);
    put_text(net, "country", preset.network->country);
    out["network"] = std::move(net);
  }
  put_text(out, "api_base", preset.api_base);
  if (preset.claim) {
    json::Ordered claim = json::Ordered::object();
    put_text(claim, "organization_id", preset.claim->organization_id);
    put_text(claim, "confirm_code", preset.claim->confirm_code);
    out["claim"] = std::move(claim);
  }
  return out;
}

}  // namespace tarnwick_core::inject
