#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick_test {

// Changes to the inherited environment for a child process.
struct ChildEnv {
  std::map<std::string, std::string> set;  // added or replaced
  std::vector<std::string> unset;          // removed
};

// The inherited environment with `env` applied, as NAME=VALUE entries.
std::vector<std::string> environment_with(const ChildEnv& env);

// A child process in a process group of its own, ended with its group when still running at the end.
// Unless told otherwise it also gets a TERM when the test process dies.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ChildEnv& env, bool end_with_parent = true);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal number after a signal), or nullopt when still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // Ends the whole group: TERM, then KILL when it lingers; whatever ends by itself on the TERM
  // (writing its sanitizer report) is waited for.
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Children of `parent` that have ended and were never waited for (zombies), from /proc.
std::size_t zombie_children(pid_t parent);

// How long a test waits for what it started to end by itself: a loaded machine, and the sanitizers'
// leak check at exit, make that slow, and the report of a process that ends later fails no test.
inline constexpr std::chrono::seconds ending_limit{60};

// Waits until no process of the process group `group` runs any more (ended ones that no one has
// waited for do not count), at most `limit`; answers whether none does.
bool wait_for_group_end(pid_t group, std::chrono::milliseconds limit);

struct Captured {
  int status = -1;
  std::string out;
};

// Runs a command to its end and answers its exit status and standard output (with its standard
// error too when `with_errors`).
Captured run_captured(const std::vector<std::string>& argv, const ChildEnv& env, bool with_errors = false);

}  // namespace tarnwick_test
