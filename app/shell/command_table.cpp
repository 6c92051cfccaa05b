#include <array>

#include "app/shell/command.h"
#include "app/shell/commands.h"

namespace tarnwick_app {

namespace {

constexpr auto table = std::to_array<Command>({
    {"wizard_get", Runs::main_thread, commands::wizard_get},
    {"update_current_version", Runs::main_thread, commands::update_current_version},
});

}  // namespace

std::span<const Command> command_table() { return table; }

}  // namespace tarnwick_app
