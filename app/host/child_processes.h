#pragma once

#include <chrono>

namespace tarnwick_host {

// Runs the main loop until this process has no child processes left, or `limit` has passed; true
// when none are left. The web view's helper processes end on their own once the view and its
// context are gone, and the page's local storage is only written to disk as they end: they are
// killed outright when the program ends before them.
bool wait_for_child_processes(std::chrono::milliseconds limit);

}  // namespace tarnwick_host
