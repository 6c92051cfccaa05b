#pragma once

#include <sys/types.h>

#include "core/errors.h"
#include "core/unique_fd.h"

// The ticket's program, watched while the helper waits for it to connect.
namespace tarnwick_helper {

// A descriptor that becomes readable once process `pid` has ended; an empty one where the kernel
// cannot watch a process (the wait then ends only at its limit). "EF-HELPER-PROTOCOL" when the
// process has ended already.
tarnwick_core::Result<tarnwick_core::UniqueFd> watch_program(pid_t pid);

// "EF-HELPER-PROTOCOL": the program is gone before it connected.
std::unexpected<tarnwick_core::CoreError> program_ended_before_connecting();

// Whether the watched process has ended; never for an empty descriptor.
bool program_ended(int watch);

}  // namespace tarnwick_helper
