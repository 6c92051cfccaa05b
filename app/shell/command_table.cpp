#include <array>

#include "app/shell/command.h"
#include "app/shell/commands.h"

namespace tarnwick_app {

namespace {

constexpr auto table = std::to_array<Command>({
    {"wizard_get", Runs::main_thread, commands::wizard_get},
    {"catalog_fetch", Runs::main_thread, commands::catalog_fetch},
    {"machines_list", Runs::main_thread, commands::machines_list},
    {"update_current_version", Runs::main_thread, commands::update_current_version},
    {"update_check", Runs::task, commands::update_check},
    {"update_install", Runs::task, commands::update_install},
    {"wizard_select_model", Runs::main_thread, commands::wizard_select_model},
    {"wizard_select_machine", Runs::main_thread, commands::wizard_select_machine},
    {"wizard_clear_selection", Runs::main_thread, commands::wizard_clear_selection},
    {"media_list", Runs::main_thread, commands::media_list},
    {"wizard_select_media", Runs::main_thread, commands::wizard_select_media},
    {"download_and_verify", Runs::main_thread, commands::download_and_verify},
    {"write_execute", Runs::task, commands::write_execute},
    {"wizard_guided_update", Runs::main_thread, commands::wizard_guided_update},
    {"wizard_complete_guided", Runs::main_thread, commands::wizard_complete_guided},
    {"wizard_set_inject_preset", Runs::main_thread, commands::wizard_set_inject_preset},
});

}  // namespace

std::span<const Command> command_table() { return table; }

}  // namespace tarnwick_app
