#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/shell/app_state.h"
#include "app/shell/host.h"
#include "core/errors.h"
#include "core/inject_preset.h"
#include "core/json.h"

namespace tarnwick_app {

// A call refused before its command runs (undecodable arguments); answered as plain text.
struct Refusal {
  std::string text;
};

using Answer = std::expected<tarnwick_core::json::Ordered, tarnwick_core::CoreError>;
using Outcome = std::variant<Answer, Refusal>;

enum class Runs { main_thread, task };

// What a command body gets: the state, the host and the call's argument object.
struct Call {
  AppState& state;
  Host& host;
  const tarnwick_core::json::Value& args;
  std::string_view name;
};

struct Command {
  std::string_view name;
  Runs runs;
  Outcome (*body)(const Call&);
  // The code the command fails with when its body throws (out of memory, out of threads, ...).
  std::string_view fault_code;
};

// The table of commands that are built; a name outside it is refused like any unknown name.
std::span<const Command> command_table();

// The plain-text refusal of an argument: names the key and the command, then the reason.
Refusal arg_refusal(const Call& call, std::string_view key, std::string_view reason);

// Required text argument under `key`; a missing key or another JSON kind refuses the call.
std::expected<std::string, Refusal> text_arg(const Call& call, std::string_view key);

// Optional preset under `key`: missing or null is no preset; anything the preset reader refuses
// refuses the call.
std::expected<std::optional<tarnwick_core::inject::InjectPreset>, Refusal> preset_arg(const Call& call,
                                                                                      std::string_view key);

// Wizard commands answer a snapshot of the wizard taken under the same lock as their operation.
tarnwick_core::json::Ordered wizard_answer(const tarnwick_core::wizard::Wizard& wizard);

}  // namespace tarnwick_app
