#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/errors.h"
#include "core/unique_fd.h"

// The ticket's program, watched for as long as the helper works for it.
namespace tarnwick_helper {

// A descriptor that becomes readable once process `pid` has ended. "EF-HELPER-PROTOCOL" when that
// process cannot be the ticket's program: it has ended already, the kernel cannot watch it (the
// number is a thread's, say), or it started after the ticket was issued at `issued_at_unix` and so
// only took the program's number over.
tarnwick_core::Result<tarnwick_core::UniqueFd> watch_program(pid_t pid, std::uint64_t issued_at_unix);

// "EF-HELPER-PROTOCOL": the program is gone before it connected.
std::unexpected<tarnwick_core::CoreError> program_ended_before_connecting();

// Whether the watched process `pid` has ended or is ending: a killed program's socket closes before
// its descriptor turns readable, but only after the kernel marks the process as exiting.
bool program_ended(int watch, pid_t pid);

}  // namespace tarnwick_helper
