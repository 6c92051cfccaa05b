#pragma once

#include <sys/types.h>

#include <functional>

namespace tarnwick_helper {

// Runs `act` with this thread's file-system ids set to `uid` and `gid`, so that the kernel checks
// and records what it does in the user's folders as that user's own doing; root's ids come back
// afterwards. Answers what `act` answers, with its errno, or -1 with EPERM when the ids could not
// be taken (and `act` did not run).
int as_fs_user(uid_t uid, gid_t gid, const std::function<int()>& act);

}  // namespace tarnwick_helper
