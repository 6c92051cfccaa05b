#include "core/private_group.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick_core::private_group {

namespace {

constexpr std::size_t first_buffer = 16 * 1024;
// No entry is larger; a database that claims so is taken as unreadable.
constexpr std::size_t largest_buffer = 16 * 1024 * 1024;

// Calls `lookup(buffer)` with ever larger buffers while it answers ERANGE; answers its last code.
template <class Lookup>
int with_buffer(std::vector<char>& buffer, Lookup lookup) {
  if (buffer.empty()) buffer.resize(first_buffer);
  for (;;) {
    const int code = lookup(buffer);
    if (code != ERANGE || buffer.size() >= largest_buffer) return code;
    buffer.resize(buffer.size() * 2);
  }
}

// The account's name, or empty when it has none or it cannot be read.
std::string account_name_with_primary(uid_t user, gid_t group) {
  std::vector<char> buffer;
  passwd entry{};
  passwd* found = nullptr;
  const int code =
      with_buffer(buffer, [&](std::vector<char>& b) { return ::getpwuid_r(user, &entry, b.data(), b.size(), &found); });
  if (code != 0 || !found || found->pw_gid != group || !found->pw_name) return {};
  return found->pw_name;
}

bool lists_no_other(const struct group& entry, const std::string& name) {
  for (char** member = entry.gr_mem; member && *member; ++member) {
    if (name != *member) return false;
  }
  return true;
}

// Whether some entry of a whole list (accounts or groups) matches `wanted`; true when the list
// cannot be read to its end. `open`, `next` and `close` are the C library's setXXent, getXXent_r and
// endXXent; it keeps one reading position per list for the whole process, hence one lock per list.
template <class Entry>
std::mutex& list_position() {
  static std::mutex position;
  return position;
}

template <class Entry, class Next, class Wanted>
bool any_entry(void (*open)(), Next next, void (*close)(), Wanted wanted) {
  std::lock_guard lock(list_position<Entry>());
  open();
  std::vector<char> buffer;
  bool any = false;
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int code =
        with_buffer(buffer, [&](std::vector<char>& b) { return next(&entry, b.data(), b.size(), &found); });
    if (code == ENOENT) break;
    if (code != 0 || !found || wanted(*found)) {
      any = true;
      break;
    }
  }
  close();
  return any;
}

// Every entry of the group's number counts: a second name for the number (groupadd -o) lets its
// members act through the group as well.
bool lists_only(gid_t group, const std::string& name) {
  std::vector<char> buffer;
  struct group entry {};
  struct group* found = nullptr;
  const int code = with_buffer(
      buffer, [&](std::vector<char>& b) { return ::getgrgid_r(group, &entry, b.data(), b.size(), &found); });
  if (code != 0 || !found || !lists_no_other(*found, name)) return false;
  return !any_entry<struct group>(::setgrent, ::getgrent_r, ::endgrent, [&](const struct group& other) {
    return other.gr_gid == group && !lists_no_other(other, name);
  });
}

// Whether an account of another user has `group` as its primary group; true when the list cannot be
// read to its end.
bool another_account_has_primary(gid_t group, uid_t user) {
  return any_entry<passwd>(::setpwent, ::getpwent_r, ::endpwent,
                           [&](const passwd& other) { return other.pw_gid == group && other.pw_uid != user; });
}

}  // namespace

bool only_member(gid_t group, uid_t user) {
  const std::string name = account_name_with_primary(user, group);
  if (name.empty()) return false;
  return lists_only(group, name) && !another_account_has_primary(group, user);
}

}  // namespace tarnwick_core::private_group
