#include "app/shell/cache_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "core/folder_trust.h"

namespace tarnwick_app {

namespace fs = std::filesystem;

namespace {

constexpr const char* folder_name = "tarnwick-cache";

std::unexpected<tarnwick_core::CoreError> folder_fail(const fs::path& dir, const std::string& what) {
  return tarnwick_core::fail("EF-DL-IO", "cache folder " + dir.string() + ": " + what);
}

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_folder() {
  if (auto home = env_path("HOME")) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  return std::nullopt;
}

// Anyone who may write the folder may make "tarnwick-cache" in it first and keep its owner out.
bool others_may_write(const fs::path& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && tarnwick_core::folder_trust::writable_by_others(info, ::geteuid());
}

// Where the folder lives when TARNWICK_CACHE does not say. A shared /tmp is the wrong home on
// Linux: other users can reach it, and it is often held in memory.
std::optional<fs::path> default_parent() {
#ifdef __APPLE__
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) return tmp;
#endif
  if (auto tmp = env_path("TMPDIR"); tmp && !others_may_write(*tmp)) return tmp;
  // Relative values of XDG_CACHE_HOME are to be ignored.
  if (auto xdg = env_path("XDG_CACHE_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = home_folder()) return *home / ".cache";
  return std::nullopt;
}

}  // namespace

tarnwick_core::Result<fs::path> cache_folder_place() {
  fs::path dir;
  if (auto set = env_path("TARNWICK_CACHE")) {
    dir = *set;
  } else if (auto parent = default_parent()) {
    dir = *parent / folder_name;
  } else {
    return tarnwick_core::fail("EF-DL-IO", "cache folder: no home or temporary folder to put it in");
  }
  // A relative folder would hide which disk holds it from the disk listing.
  std::error_code ec;
  dir = tarnwick_core::folder_trust::plain_absolute(dir, ec);
  if (ec) return folder_fail(dir, ec.message());
  return dir;
}

tarnwick_core::Result<fs::path> cache_dir() {
  auto dir = cache_folder_place();
  if (!dir) return dir;
  // Checked from "/" down, so that no other user can swap any folder on the way for one of theirs.
  auto opened = tarnwick_core::folder_trust::open_trusted(
      *dir,
      {.user = ::geteuid(), .create_missing = true, .code = "EF-DL-IO", .label = "cache folder " + dir->string()});
  if (!opened) return std::unexpected(opened.error());
  return dir;
}

}  // namespace tarnwick_app
