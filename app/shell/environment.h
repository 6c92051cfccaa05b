#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tarnwick_app {

// How long a write waits on a silent helper: 120 s, or for tests only the milliseconds in
// TARNWICK_TEST_HELPER_SILENCE_MS (a positive whole number).
std::chrono::milliseconds helper_silence_limit();

// TARNWICK_UPDATER_ENDPOINT when it holds a non-blank character (kept untrimmed), else the default URL.
std::string update_endpoint();

}  // namespace tarnwick_app
