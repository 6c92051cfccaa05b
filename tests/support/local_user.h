#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace tarnwick_test {

// A second local user of this machine, made for the test and removed after (needs root). Tests run
// side by side, so each should give a name of its own (its process id in it, say).
class LocalUser {
 public:
  explicit LocalUser(const std::string& name);
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool made() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs a shell line as this user; answers the exit status and what it printed.
  Captured as_user(const std::string& line) const;
  // The start of a command that runs the rest (a program's full path, then its arguments) as this
  // user with the creation mask `umask`.
  std::vector<std::string> command_as_user(const std::string& umask) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Runs an account tool (useradd, usermod, gpasswd ...), again while others hold the account files'
// lock; answers the last run.
Captured edit_accounts(const std::vector<std::string>& argv);

}  // namespace tarnwick_test
