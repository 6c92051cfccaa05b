#include "core/folder_trust.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <system_error>

namespace tarnwick_core::folder_trust {

namespace {

namespace fs = std::filesystem;

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// As many links as the system itself follows in one path.
constexpr int max_links = 40;

std::string system_text(int error_number) { return std::system_category().message(error_number); }

std::deque<std::string> components(const fs::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.lexically_normal().relative_path()) {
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
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !shared_but_sticky) return "is writable by group or others";
  return {};
}

// What is wrong with the last folder; empty when nothing is.
std::string fault_at_end(const struct stat& info, const Rules& rules) {
  if (info.st_uid != rules.user) return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  if (rules.last_exactly_private && (info.st_mode & 07777) != 0700) {
    return "has mode " + octal_mode(info.st_mode) + ", not 0700";
  }
  return {};
}

class Walk {
 public:
  explicit Walk(const Rules& rules) : rules_(rules) {}

  Result<UniqueFd> run(const fs::path& folder) {
    if (!folder.is_absolute()) return refuse("is not an absolute path");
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

  Result<void> start_at_root(std::deque<std::string> names) {
    pending_ = std::move(names);
    shown_ = "/";
    at_.reset(::open("/", folder_flags));
    if (!at_.valid()) return refuse_errno(shown_, pending_.empty(), errno);
    return judge(shown_, pending_.empty());
  }

  Result<void> judge(const fs::path& where, bool last) {
    struct stat info {};
    if (::fstat(at_.get(), &info) != 0) return refuse_errno(where, last, errno);
    at_owner_ = info.st_uid;
    const std::string fault = last ? fault_at_end(info, rules_) : fault_on_way(info, rules_.user);
    if (!fault.empty()) return refuse_at(where, last, fault);
    return {};
  }

  Result<void> step(const std::string& name) {
    const bool last = pending_.empty();
    const fs::path where = shown_ / name;
    UniqueFd next(::openat(at_.get(), name.c_str(), folder_flags));
    if (!next.valid()) {
      const int error_number = errno;
      if (error_number == ENOENT && rules_.create_missing) {
        auto made = make(name, where, last);
        if (!made) return std::unexpected(made.error());
        next = std::move(*made);
      } else if (is_link(name)) {
        return follow(name, where, last);
      } else {
        return refuse_errno(where, last, error_number);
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
    UniqueFd fd(::openat(at_.get(), name.c_str(), folder_flags));
    if (!fd.valid()) return refuse_errno(where, last, errno);
    if (made && ::fchmod(fd.get(), 0700) != 0) return refuse_errno(where, last, errno);
    return fd;
  }

  bool is_link(const std::string& name) const {
    struct stat info {};
    return ::fstatat(at_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  }

  // Only root's links in root's folders (the system's own, such as /var/run) are followed. The
  // walk starts over from "/" on the path the link leads to, so each folder of it is judged too.
  Result<void> follow(const std::string& name, const fs::path& where, bool last) {
    if (last) return refuse("is a symbolic link");
    struct stat info {};
    if (::fstatat(at_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return refuse_errno(where, last, errno);
    if (info.st_uid != 0 || at_owner_ != 0) return refuse_at(where, last, "is a symbolic link not of root's");
    if (++links_ > max_links) return refuse_errno(where, last, ELOOP);
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(at_.get(), name.c_str(), target, sizeof target);
    if (length < 0) return refuse_errno(where, last, errno);
    if (static_cast<std::size_t>(length) == sizeof target) return refuse_errno(where, last, ENAMETOOLONG);
    fs::path rest = shown_ / std::string(target, static_cast<std::size_t>(length));
    for (const auto& remaining : pending_) rest /= remaining;
    return start_at_root(components(rest));
  }

  const Rules& rules_;
  std::deque<std::string> pending_;
  UniqueFd at_;
  uid_t at_owner_ = 0;
  fs::path shown_;
  int links_ = 0;
};

}  // namespace

std::string octal_mode(mode_t mode) {
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3) digits.push_back(static_cast<char>('0' + ((mode >> shift) & 07)));
  return digits;
}

Result<UniqueFd> open_trusted(const fs::path& folder, const Rules& rules) { return Walk(rules).run(folder); }

}  // namespace tarnwick_core::folder_trust
