#pragma once

#include <chrono>
#include <thread>

namespace tarnwick_test {

// Checks `done` until it holds or `limit` has passed; true when it held.
template <typename Check>
bool poll_until(Check done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tarnwick_test
