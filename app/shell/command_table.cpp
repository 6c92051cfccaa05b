/*
 * Builds the fixed table of shell commands, each row naming a command, where it runs (the main
 * thread or a task), its body and its fault code. The rows live in a constexpr array made with
 * std::to_array. command_table() hands that array out as a span, which dispatch searches for an
 * exact name match. Only update_check, update_install and write_execute run as tasks.
 */
#include <array>

#include "app/shell/command.h"
#include "app/shell/commands.h"

namespace tarnwick_app {

namespace {

// The last column is each command's most general failure, answered when its body throws.
constexpr auto table = std::to_array<Command>({
    {"wizard_get", Runs::main_thread, commands::wizard_get, "EF-WIZARD-STATE"},
    {"catalog_fetch", Runs::main_thread, commands::catalog_fetch, "EF-CATALOG-BAD"},
    {"machines_list", Runs::main_thread, commands::machines_list, "EF-CATALOG-BAD"},
    {"update_current_version", Runs::main_thread, commands::update_current_version, "EF-UPD-MANIFEST"},
    {"update_check", Runs::task, commands::update_check, "EF-UPD-MANIFEST"},
    {"update_install", Runs::task, commands::update_install, "EF-DL-IO"},
    {"wizard_select_model", Runs::main_thread, commands::wizard_select_model, "EF-WIZARD-STATE"},
    {"wizard_select_machine", Runs::main_thread, commands::wizard_select_machine, "EF-WIZARD-STATE"},
    {"wizard_clear_selection", Runs::main_thread, commands::wizard_clear_selection, "EF-WIZARD-STATE"},
    {"media_list", Runs::main_thread, commands::media_list, "EF-CATALOG-BAD"},
    {"wizard_select_media", Runs::main_thread, commands::wizard_select_media, "EF-WIZARD-STATE"},
    {"download_and_verify", Runs::main_thread, commands::download_and_verify, "EF-DL-IO"},
    {"write_execute", Runs::task, commands::write_execute, "EF-WRITE-IO"},
    {"wizard_guided_update", Runs::main_thread, commands::wizard_guided_update, "EF-WIZARD-STATE"},
    {"wizard_complete_guided", Runs::main_thread, commands::wizard_complete_guided, "EF-WIZARD-STATE"},
    {"wizard_set_inject_preset", Runs::main_thread, commands::wizard_set_inject_preset, "EF-WIZARD-STATE"},
});

}  // namespace

// The span views static storage, so it stays valid for the whole program; lookup takes the first
// row whose name matches.
std::span<const Command> command_table() { return table; }

}  // namespace tarnwick_app
