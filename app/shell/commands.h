#pragma once

#include "app/shell/command.h"

// Command bodies, one group per file; the table lists those that are built.
namespace tarnwick_app::commands {

Outcome wizard_get(const Call& call);
Outcome update_current_version(const Call& call);

}  // namespace tarnwick_app::commands
