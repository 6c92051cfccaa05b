/*
 * Waits for this process's child processes to end by polling the kernel's per-thread children
 * lists under /proc. Between polls it runs pending main-loop work, so the helper processes can
 * finish shutting down.
 */
#include "app/host/child_processes.h"

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tarnwick_host {

namespace {

// Every thread's list of the children it started, as the kernel keeps it.
bool has_children() {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    std::string pids;
    if (std::getline(list, pids) && pids.find_first_not_of(' ') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool wait_for_child_processes(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (has_children()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // All pending events are run without blocking before each 20 ms sleep. The deadline is checked
    // only between polls, so the wait can run past `limit` by one such round.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(20 * 1000);
  }
  return true;
}

}  // namespace tarnwick_host
