#pragma once

#include <span>
#include <string_view>

#include "app/shell/app_state.h"
#include "app/shell/command.h"
#include "app/shell/host.h"
#include "core/json.h"

namespace tarnwick_app {

// Dispatches one page call; a name that is not an exact command name is refused in plain text.
// Every call is answered exactly once, also when its command throws.
void dispatch_command(AppState& state, Host& host, std::string_view name, const tarnwick_core::json::Value& args,
                      Responder respond);

// The same against another table of commands.
void dispatch_command(AppState& state, Host& host, std::string_view name, const tarnwick_core::json::Value& args,
                      Responder respond, std::span<const Command> table);

}  // namespace tarnwick_app
