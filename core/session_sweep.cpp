#include "core/session_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string_view>
#include <system_error>

#include "core/folder_trust.h"

namespace tarnwick_core::launch {

namespace fs = std::filesystem;

namespace {

bool hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_ticket_name(std::string_view name) {
  constexpr std::string_view prefix = "ticket-", suffix = ".json";
  return name.size() == prefix.size() + 32 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
         hex_digits(name.substr(prefix.size(), 32), 32);
}

bool is_socket_dir_name(std::string_view name) { return name.starts_with("tw-") && hex_digits(name.substr(3), 8); }

// Ours, of the kind asked for (never a symbolic link), and untouched since before `cutoff`.
bool stale_and_ours(const fs::path& path, mode_t kind, std::time_t cutoff) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return (info.st_mode & S_IFMT) == kind && info.st_uid == ::geteuid() && info.st_mtime < cutoff;
}

// A socket folder is removed by its name only where no other user can rename anything on the way:
// in a folder that others may write, any folder of ours could be renamed into a trace's name.
bool beyond_others_reach(const fs::path& dir) {
  return folder_trust::open_trusted(dir, {.user = ::geteuid(), .code = "EF-HELPER-PROTOCOL", .label = "sock dir"})
      .has_value();
}

template <class Matches, class Remove>
void sweep(const fs::path& dir, Matches matches, mode_t kind, std::time_t cutoff, Remove remove) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (matches(path.filename().native()) && stale_and_ours(path, kind, cutoff)) remove(path);
  }
}

}  // namespace

void sweep_stale_sessions(const fs::path& work_dir, const std::vector<fs::path>& socket_parents,
                          std::chrono::seconds max_age) {
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(max_age.count());
  std::error_code ignored;
  sweep(work_dir, is_ticket_name, S_IFREG, cutoff, [&](const fs::path& p) { fs::remove(p, ignored); });
  for (const auto& parent : socket_parents) {
    sweep(parent, is_socket_dir_name, S_IFDIR, cutoff, [&](const fs::path& p) {
      if (beyond_others_reach(p)) fs::remove_all(p, ignored);
    });
  }
}

}  // namespace tarnwick_core::launch
