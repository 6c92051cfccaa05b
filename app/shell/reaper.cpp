#include "app/shell/reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace tarnwick_app {

void reap_when_done(pid_t pid) {
  if (pid <= 0) return;
  // Ended already (and now collected), or not ours to collect.
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace tarnwick_app
