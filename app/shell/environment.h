#pragma once

#include <filesystem>
#include <string>

namespace tarnwick_app {

// TARNWICK_UPDATER_ENDPOINT when it holds a non-blank character (kept untrimmed), else the default URL.
std::string update_endpoint();

}  // namespace tarnwick_app
