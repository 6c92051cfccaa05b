#pragma once

#include <functional>

namespace tarnwick_host {

// Runs `work` on the main loop: at once when called there, else queued from any thread; never on
// another thread. A throw from queued work ends there, told on standard error.
void on_main_loop(std::function<void()> work);

}  // namespace tarnwick_host
