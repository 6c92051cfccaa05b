/*
 * Builds plain-text refusals and reads typed arguments for command bodies. Each reader first
 * requires the call's arguments to be a JSON object, so a non-object refuses the call whatever key
 * is asked for.
 */
#include "app/shell/command.h"

namespace tarnwick_app {

Refusal arg_refusal(const Call& call, std::string_view key, std::string_view reason) {
  // For key "url" on command "fetch" with a missing key, this gives "invalid args `url` for
  // command `fetch`: missing required key url".
  return Refusal{"invalid args `" + std::string(key) + "` for command `" + std::string(call.name) +
                 "`: " + std::string(reason)};
}

std::expected<std::string, Refusal> text_arg(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return std::unexpected(arg_refusal(call, key, "arguments are not an object"));
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return std::unexpected(arg_refusal(call, key, "missing required key " + std::string(key)));
  }
  if (!it->is_string()) {
    return std::unexpected(
        arg_refusal(call, key, "invalid type: " + tarnwick_core::json::kind_name(*it) + ", expected a string"));
  }
  // Returns its own copy of the string, so the text stays valid after the call's arguments are
  // gone.
  return it->get<std::string>();
}

std::expected<std::optional<tarnwick_core::inject::InjectPreset>, Refusal> preset_arg(const Call& call,
                                                                                      std::string_view key) {
  if (!call.args.is_object()) return std::unexpected(arg_refusal(call, key, "arguments are not an object"));
  auto it = call.args.find(key);
  // A missing key and an explicit null both mean no preset, an empty optional rather than a
  // refusal.
  if (it == call.args.end() || it->is_null()) return std::optional<tarnwick_core::inject::InjectPreset>{};
  auto preset = tarnwick_core::inject::read_preset(*it);
  // The preset reader's error text becomes the reason after the key and command name.
  if (!preset) return std::unexpected(arg_refusal(call, key, preset.error()));
  return std::optional{std::move(*preset)};
}

tarnwick_core::json::Ordered wizard_answer(const tarnwick_core::wizard::Wizard& wizard) {
  // No lock is taken here, so the caller must already hold the wizard's lock.
  return tarnwick_core::wizard::to_json(wizard);
}

}  // namespace tarnwick_app
