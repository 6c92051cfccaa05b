#pragma once

#include <filesystem>

#include "core/errors.h"

namespace tarnwick_app {

// Where the cache folder is, as an absolute path, made and checked by nothing: TARNWICK_CACHE when
// set and not empty; else, on Linux, "tarnwick-cache" in TMPDIR when that is set and no other user
// may write it (a shared /tmp is passed over), else in XDG_CACHE_HOME (default ~/.cache); on macOS
// the per-user temporary folder's "tarnwick-cache".
tarnwick_core::Result<std::filesystem::path> cache_folder_place();

// The cache folder at its place, made on every call (missing folders on the way too, each 0700).
// It is used only when it is this user's, writable by no one else, not a symbolic link, and every
// folder above it is root's or this user's and writable by no one else (a root-owned sticky folder
// such as /tmp excepted): else "EF-DL-IO" with a detail naming it and what is wrong.
tarnwick_core::Result<std::filesystem::path> cache_dir();

}  // namespace tarnwick_app
