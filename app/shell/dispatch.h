#pragma once

#include <string>
#include <string_view>

#include "app/shell/app_state.h"
#include "app/shell/host.h"
#include "core/json.h"

namespace tarnwick_app {

// The plain-text refusal for a name that is not a command.
std::string unknown_command_text(std::string_view name);

// Dispatches one page call. Answers false, without calling the responder, when the name is not an
// exact command name; the host then refuses the call with unknown_command_text.
bool dispatch_command(AppState& state, Host& host, std::string_view name, const tarnwick_core::json::Value& args,
                      Responder respond);

}  // namespace tarnwick_app
