#pragma once

#include <filesystem>

#include "core/errors.h"

namespace tarnwick_app {

// The cache folder, as an absolute path: TARNWICK_CACHE when set and not empty; else, on Linux,
// "tarnwick-cache" in TMPDIR when that is set, else in XDG_CACHE_HOME (default ~/.cache); on macOS
// the per-user temporary folder's "tarnwick-cache". Created with mode 0700 on every call. A folder
// that is a symbolic link, not a directory, another user's, or writable by group or others is never
// used: "EF-DL-IO" with a detail naming it and what is wrong.
tarnwick_core::Result<std::filesystem::path> cache_dir();

}  // namespace tarnwick_app
