/*
 * Creates and removes local accounts through the system account tools, retrying with poll_until
 * while another process holds the account files' lock, and builds setpriv command lines that run
 * as the created account.
 */
#include "support/local_user.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>

#include "support/poll.h"

namespace tarnwick_test {

LocalUser::LocalUser(const std::string& name) : name_(name) {
  // Any account of the same name is removed first, and its status is ignored.
  run_captured({"userdel", name_}, {}, true);
  const Captured made = edit_accounts({"useradd", "--no-create-home", "--shell", "/bin/sh", name_});
  EXPECT_EQ(made.status, 0) << made.out;
  // When the lookup fails, uid_ stays 0, which made() reports as not made.
  if (const passwd* entry = ::getpwnam(name_.c_str())) {
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  }
}

LocalUser::~LocalUser() {
  // 6: no such user, already gone.
  poll_until(
      [&] {
        const int status = run_captured({"userdel", name_}, {}, true).status;
        return status == 0 || status == 6;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
}

Captured LocalUser::as_user(const std::string& line) const {
  return run_captured({"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                       "--clear-groups", "/bin/sh", "-c", line},
                      {}, true);
}

std::vector<std::string> LocalUser::command_as_user(const std::string& umask) const {
  // sh -c takes the words the caller appends after this command as $0 and its arguments, so once
  // the mask is set, exec replaces the shell with the caller's program.
  return {"/usr/bin/setpriv",
          "--reuid=" + std::to_string(uid_),
          "--regid=" + std::to_string(gid_),
          "--clear-groups",
          "/bin/sh",
          "-c",
          "umask " + umask + " && exec \"$0\" \"$@\""};
}

Captured edit_accounts(const std::vector<std::string>& argv) {
  // Others may be changing the user list at the same moment: its lock is retried.
  Captured run;
  // Retries every 200 ms for up to 60 seconds, after which the last failing run is returned.
  poll_until(
      [&] {
        run = run_captured(argv, {}, true);
        return run.status == 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  return run;
}

}  // namespace tarnwick_test
