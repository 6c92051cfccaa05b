/*
 * Answers two argument-free commands: a copy of the wizard's state and the program's version.
 */
#include "app/shell/commands.h"

namespace tarnwick_app::commands {

Outcome wizard_get(const Call& call) { return Answer(wizard_answer(call.state.wizard->copy())); }

Outcome update_current_version(const Call&) { return Answer(tarnwick_core::json::Ordered(program_version)); }

}  // namespace tarnwick_app::commands
