#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// One process's line of /proc/PID/stat.
namespace tarnwick_core::process_stat {

// The fields after the process's name, which may hold blanks and parentheses (so they start after
// its last ')'): [0] is the state, [1] the parent, [2] the process group, [6] the flags, [19] the
// start in clock ticks after boot. None when the process is gone or its line cannot be read; a
// process that ends while it is read fails the read, never the caller.
std::optional<std::vector<std::string>> fields_after_name(pid_t pid);

}  // namespace tarnwick_core::process_stat
