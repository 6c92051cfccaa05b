/*
 * Declares the command bodies that the table binds to names. Each body takes the call (state,
 * host, arguments and name) and returns an Outcome, which dispatch turns into the one reply.
 */
#pragma once

#include "app/shell/command.h"

// Command bodies, one group per file; the table lists those that are built.
namespace tarnwick_app::commands {

Outcome wizard_get(const Call& call);
Outcome update_current_version(const Call& call);

Outcome catalog_fetch(const Call& call);
Outcome machines_list(const Call& call);
Outcome wizard_select_model(const Call& call);
Outcome wizard_select_machine(const Call& call);
Outcome wizard_clear_selection(const Call& call);
Outcome wizard_guided_update(const Call& call);
Outcome wizard_complete_guided(const Call& call);
Outcome wizard_set_inject_preset(const Call& call);

Outcome media_list(const Call& call);
Outcome wizard_select_media(const Call& call);
Outcome download_and_verify(const Call& call);
Outcome write_execute(const Call& call);

// These two run as tasks off the main thread, so dispatch always passes them an empty argument
// object.
Outcome update_check(const Call& call);
Outcome update_install(const Call& call);

}  // namespace tarnwick_app::commands
