#include "helper/program_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick_helper {

std::unexpected<tarnwick_core::CoreError> program_ended_before_connecting() {
  return tarnwick_core::fail("EF-HELPER-PROTOCOL", "program ended before connecting");
}

tarnwick_core::Result<tarnwick_core::UniqueFd> watch_program(pid_t pid) {
  // A pid of 0 or less would name a process group or this very process.
  if (pid <= 0) return program_ended_before_connecting();
  tarnwick_core::UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!watch.valid() && errno == ESRCH) {
    return program_ended_before_connecting();
  }
  return watch;
}

bool program_ended(int watch) {
  pollfd ended{watch, POLLIN, 0};
  return watch >= 0 && ::poll(&ended, 1, 0) > 0;
}

}  // namespace tarnwick_helper
