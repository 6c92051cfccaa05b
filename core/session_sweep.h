#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

// Traces of write sessions whose program was killed before it could clean up.
namespace tarnwick_core::launch {

// Removes this user's ticket files ("ticket-" + 32 hex digits + ".json", regular files) in the
// work folder open at `work_folder` (passed by the folder check, so no other user may change it),
// and this user's socket folders ("tw-" + 8 hex digits) in each of `socket_parents` that hold
// nothing or only the session's socket "h.sock", when last changed longer than `max_age` ago.
// Nothing is removed recursively: a folder of that name holding anything else stays whole.
// Anything another user's or reached through a symbolic link, or in a folder another user may
// change on the way to it, is left alone; failures are ignored.
void sweep_stale_sessions(int work_folder, const std::vector<std::filesystem::path>& socket_parents,
                          std::chrono::seconds max_age);

}  // namespace tarnwick_core::launch
