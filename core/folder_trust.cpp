#include "core/folder_trust.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "core/private_group.h"

namespace tarnwick_core::folder_trust {

namespace {

namespace fs = std::filesystem;

// Nothing is read from a folder on the way, so it needs no more than passing through: a root
// folder that others may pass but not list (0711) is no obstacle. The last one is handed out.
#ifdef O_PATH
constexpr int way_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int way_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
constexpr int last_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int folder_flags(bool last) { return last ? last_flags : way_flags; }

// As many links as the system itself follows in one path.
constexpr int max_links = 40;

std::string system_text(int error_number) { return std::system_category().message(error_number); }

// The path's names in order, ".." kept: it is taken on the walk, where the folder it leaves is known.
std::deque<std::string> components(const fs::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  return names;
}

// What is wrong with a folder on the way for `user`; empty when nothing is.
std::string fault_on_way(const struct stat& info, uid_t user) {
  if (info.st_uid != 0 && info.st_uid != user) {
    return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  }
  const bool shared_but_sticky = info.st_uid == 0 && (info.st_mode & S_ISVTX);
  if (shared_but_sticky) return {};
  if (writable_by_others(info, user)) return "is writable by group or others";
  return {};
}

// What is wrong with the last folder; empty when nothing is.
std::string fault_at_end(const struct stat& info, const Rules& rules) {
  if (info.st_uid != rules.user) return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  if (writable_by_others(info, rules.user)) return "is writable by group or others";
  if (rules.last_exactly_private && (info.st_mode & 07777) != 0700) {
    return "has mode " + octal_mode(info.st_mode) + ", not 0700";
  }
  return {};
}

// Longest path of a folder whose files are still reached by path: the folder, "/" and a name of
// NAME_MAX bytes, within PATH_MAX with its closing zero.
constexpr std::size_t longest_folder_path = PATH_MAX - 2 - NAME_MAX;

class Walk {
 public:
  explicit Walk(const Rules& rules) : rules_(rules) {}

  Result<UniqueFd> run(const fs::path& folder) {
    if (!folder.is_absolute()) return refuse("is not an absolute path");
    if (auto fits = fits_limits(folder); !fits) return std::unexpected(fits.error());
    if (auto started = start_at_root(components(folder)); !started) return std::unexpected(started.error());
    while (!pending_.empty()) {
      const std::string name = pending_.front();
      pending_.pop_front();
      if (auto stepped = step(name); !stepped) return std::unexpected(stepped.error());
    }
    return std::move(at_);
  }

 private:
  std::unexpected<CoreError> refuse(const std::string& reason) const {
    return fail(rules_.code, rules_.label + ": " + reason);
  }

  // A fault of the folder at `where`: the last one's is told plainly, one on the way by its path.
  std::unexpected<CoreError> refuse_at(const fs::path& where, bool last, const std::string& fault) const {
    return refuse(last ? fault : where.string() + " " + fault);
  }

  std::unexpected<CoreError> refuse_errno(const fs::path& where, bool last, int error_number) const {
    if (error_number == ENOTDIR) return refuse_at(where, last, "is not a folder");
    return refuse(last ? system_text(error_number) : where.string() + ": " + system_text(error_number));
  }

  // A path the system would refuse later ("File name too long") is refused here, by its folder.
  Result<void> fits_limits(const fs::path& folder) const {
    const std::size_t length = folder.native().size();
    if (length > longest_folder_path) {
      return refuse("is a path of " + std::to_string(length) + " bytes, longer than " +
                    std::to_string(longest_folder_path) + " (with a file name it would pass the system's limit of " +
                    std::to_string(PATH_MAX) + ")");
    }
    for (const auto& name : components(folder)) {
      if (name.size() > NAME_MAX) {
        return refuse("has a name of " + std::to_string(name.size()) + " bytes, longer than the system's limit of " +
                      std::to_string(NAME_MAX));
      }
    }
    return {};
  }

  Result<void> start_at_root(std::deque<std::string> names) {
    pending_ = std::move(names);
    shown_ = "/";
    at_.reset(::open("/", folder_flags(pending_.empty())));
    if (!at_.valid()) return refuse_errno(shown_, pending_.empty(), errno);
    return judge(shown_, pending_.empty());
  }

  Result<void> judge(const fs::path& where, bool last) {
    struct stat info {};
    if (::fstat(at_.get(), &info) != 0) return refuse_errno(where, last, errno);
    return judge_info(info, where, last);
  }

  Result<void> judge_info(const struct stat& info, const fs::path& where, bool last) const {
    const std::string fault = last ? fault_at_end(info, rules_) : fault_on_way(info, rules_.user);
    if (!fault.empty()) return refuse_at(where, last, fault);
    return {};
  }

  // A folder that could not be opened is refused for its fault when it has one (another user's,
  // say), which tells more than the system's "Permission denied".
  std::unexpected<CoreError> refuse_unopened(const std::string& name, const fs::path& where, bool last,
                                             int error_number) const {
    struct stat info {};
    if (::fstatat(at_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      if (auto judged = judge_info(info, where, last); !judged) return std::unexpected(judged.error());
    }
    return refuse_errno(where, last, error_number);
  }

  Result<void> step(const std::string& name) {
    if (name == "..") return leave_folder();
    const bool last = pending_.empty();
    const fs::path where = shown_ / name;
    UniqueFd next(::openat(at_.get(), name.c_str(), folder_flags(last)));
    if (!next.valid()) {
      const int error_number = errno;
      if (error_number == ENOENT && rules_.create_missing) {
        auto made = make(name, where, last);
        if (!made) return std::unexpected(made.error());
        next = std::move(*made);
      } else if (is_link(name)) {
        return follow(name, where, last);
      } else {
        return refuse_unopened(name, where, last, error_number);
      }
    }
    at_ = std::move(next);
    shown_ = where;
    return judge(where, last);
  }

  // Made 0700 in one step; the creation mask may take bits away, never add them, so the bits are
  // set once more on the new folder's own descriptor.
  Result<UniqueFd> make(const std::string& name, const fs::path& where, bool last) {
    const bool made = ::mkdirat(at_.get(), name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return refuse_errno(where, last, errno);
    // Bits are not set through a descriptor of the path alone; a new folder is the user's to read.
    UniqueFd fd(::openat(at_.get(), name.c_str(), made ? last_flags : folder_flags(last)));
    if (!fd.valid()) return refuse_unopened(name, where, last, errno);
    if (made && ::fchmod(fd.get(), 0700) != 0) return refuse_errno(where, last, errno);
    return fd;
  }

  bool is_link(const std::string& name) const {
    struct stat info {};
    return ::fstatat(at_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  }

  // The walk so far went through folders only, so the folder above is the one its path names.
  // The walk starts over from "/" on that path, so the folder is judged as what it now is: the last
  // one, or one on the way.
  Result<void> leave_folder() { return start_over(shown_.parent_path()); }

  // Walks again from "/": `base`, then what was still to walk.
  Result<void> start_over(fs::path base) {
    for (const auto& remaining : pending_) base /= remaining;
    return start_at_root(components(base));
  }

  // Root's links and the user's own are followed: the folder holding one passed, so no one else
  // can have put it there. The walk starts over from "/" on the path the link leads to, so each
  // folder of it is judged too; a ".." in it is taken there, from where the link leads.
  Result<void> follow(const std::string& name, const fs::path& where, bool last) {
    if (last) return refuse("is a symbolic link");
    struct stat info {};
    if (::fstatat(at_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return refuse_errno(where, last, errno);
    if (info.st_uid != 0 && info.st_uid != rules_.user) {
      return refuse_at(where, last, "is a symbolic link of another user (uid " + std::to_string(info.st_uid) + ")");
    }
    if (++links_ > max_links) return refuse_errno(where, last, ELOOP);
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(at_.get(), name.c_str(), target, sizeof target);
    if (length < 0) return refuse_errno(where, last, errno);
    if (static_cast<std::size_t>(length) == sizeof target) return refuse_errno(where, last, ENAMETOOLONG);
    return start_over(shown_ / std::string(target, static_cast<std::size_t>(length)));
  }

  const Rules& rules_;
  std::deque<std::string> pending_;
  UniqueFd at_;
  fs::path shown_;
  int links_ = 0;
};

}  // namespace

bool writable_by_others(const struct stat& info, uid_t user) {
  if (info.st_mode & S_IWOTH) return true;
  return (info.st_mode & S_IWGRP) && !private_group::only_member(info.st_gid, user);
}

fs::path plain_absolute(const fs::path& folder, std::error_code& ec) {
  fs::path plain = fs::absolute(folder, ec).lexically_normal();
  return plain.has_filename() ? plain : plain.parent_path();
}

std::string octal_mode(mode_t mode) {
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3) digits.push_back(static_cast<char>('0' + ((mode >> shift) & 07)));
  return digits;
}

Result<UniqueFd> open_trusted(const fs::path& folder, const Rules& rules) { return Walk(rules).run(folder); }

}  // namespace tarnwick_core::folder_trust
