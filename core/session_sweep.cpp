#include "core/session_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>

#include "core/folder_trust.h"

namespace tarnwick_core::launch {

namespace fs = std::filesystem;

namespace {

constexpr const char* socket_name = "h.sock";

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
bool stale_and_ours(const struct stat& info, mode_t kind, std::time_t cutoff) {
  return (info.st_mode & S_IFMT) == kind && info.st_uid == ::geteuid() && info.st_mtime < cutoff;
}

bool entry_is(int folder, const std::string& name, mode_t kind, std::time_t cutoff) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && stale_and_ours(info, kind, cutoff);
}

// Opened only where no other user can rename anything on the way: in a folder that others may
// write, any folder of ours could be renamed into a trace's name.
Result<UniqueFd> open_beyond_others_reach(const fs::path& dir) {
  return folder_trust::open_trusted(dir, {.user = ::geteuid(), .code = "EF-HELPER-PROTOCOL", .label = "sweep"});
}

// The names in the folder behind `folder`, read through that descriptor.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// What a session leaves behind and nothing more: an empty folder, or one holding just its socket.
bool holds_only_a_session_socket(int folder) {
  const auto names = names_in(folder);
  if (names.empty()) return true;
  struct stat info {};
  return names.size() == 1 && names.front() == socket_name &&
         ::fstatat(folder, socket_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode);
}

void sweep_tickets(int work_folder, std::time_t cutoff) {
  for (const auto& name : names_in(work_folder)) {
    // Unlinking never takes a folder, so a name swapped for one in between is left alone.
    if (is_ticket_name(name) && entry_is(work_folder, name, S_IFREG, cutoff)) ::unlinkat(work_folder, name.c_str(), 0);
  }
}

// The folder opened is the one at that name itself, never one a link there leads to.
bool same_folder_as_named(int folder, const fs::path& dir, struct stat& info) {
  struct stat named {};
  return ::lstat(dir.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && ::fstat(folder, &info) == 0 &&
         info.st_dev == named.st_dev && info.st_ino == named.st_ino;
}

void sweep_socket_folder(const fs::path& dir, std::time_t cutoff) {
  auto folder = open_beyond_others_reach(dir);
  struct stat info {};
  if (!folder || !same_folder_as_named(folder->get(), dir, info) || !stale_and_ours(info, S_IFDIR, cutoff)) return;
  if (!holds_only_a_session_socket(folder->get())) return;
  ::unlinkat(folder->get(), socket_name, 0);
  // Removes only an empty folder: anything put there meanwhile keeps it.
  ::rmdir(dir.c_str());
}

}  // namespace

void sweep_stale_sessions(int work_folder, const std::vector<fs::path>& socket_parents, std::chrono::seconds max_age) {
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(max_age.count());
  sweep_tickets(work_folder, cutoff);
  for (const auto& parent : socket_parents) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_socket_dir_name(it->path().filename().native())) sweep_socket_folder(it->path(), cutoff);
    }
  }
}

}  // namespace tarnwick_core::launch
