#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

// Traces of write sessions whose program was killed before it could clean up.
namespace tarnwick_core::launch {

// Removes this user's ticket files ("ticket-" + 32 hex digits + ".json") in `work_dir`, and this
// user's socket directories ("tw-" + 8 hex digits) in each of `socket_parents`, that were last
// changed longer than `max_age` ago. Anything else, another user's or reached through a symbolic
// link, or in a folder another user may change on the way to it, is left alone; failures are
// ignored.
void sweep_stale_sessions(const std::filesystem::path& work_dir,
                          const std::vector<std::filesystem::path>& socket_parents, std::chrono::seconds max_age);

}  // namespace tarnwick_core::launch
