#pragma once

#include <sys/types.h>

namespace tarnwick_app {

// Collects the exit of a child that is not waited for (the script runner, "open"), so that it does
// not linger as a zombie until the program ends: at once when it has ended, else on a thread of its
// own that waits for it.
void reap_when_done(pid_t pid);

}  // namespace tarnwick_app
