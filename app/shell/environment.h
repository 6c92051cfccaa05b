#pragma once

#include <filesystem>
#include <string>

namespace tarnwick_app {

// The cache folder: TARNWICK_CACHE when set (as given), else the temporary folder's "tarnwick-cache".
// Created on every call; a failure to create is ignored.
std::filesystem::path cache_dir();

// TARNWICK_UPDATER_ENDPOINT when it holds a non-blank character (kept untrimmed), else the default URL.
std::string update_endpoint();

}  // namespace tarnwick_app
