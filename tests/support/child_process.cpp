/*
 * Starts and ends test child processes. spawn forks into a new process group with an edited
 * environment, and ChildProcess owns one such child and stops its whole group when destroyed.
 * run_captured collects a command's output through a pipe. Scans of /proc count zombies and wait
 * until a process group has no live member, which stop uses after the leader has gone. Exit
 * statuses read as the shell reports them, 128 plus the signal number after a signal.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/process_stat.h"

#include "support/poll.h"

extern char** environ;

namespace tarnwick_test {

// Names in `unset` are erased before `set` is applied, so a name in both ends up set; entries
// without '=' are skipped.
std::vector<std::string> environment_with(const ChildEnv& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : env.unset) vars.erase(name);
  for (const auto& [name, value] : env.set) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

namespace {

// Forks and execs in a new process group; `out_fd`, when given, becomes the child's standard output
// (and its standard error with `errors_too`).
pid_t spawn(const std::vector<std::string>& argv, const ChildEnv& env, int out_fd, bool errors_too = false,
            bool end_with_parent = true) {
  auto vars = environment_with(env);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // argp and envp point into the buffers of `args` and `vars`, so both must live until execvpe;
  // the copy gives writable data().
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Parent and child both call setpgid, so the group exists whichever runs first, and a
    // kill(-pid) right after spawn reaches it.
    setpgid(0, 0);
    // A test that dies must not leave its drivers behind.
    if (end_with_parent) prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (out_fd >= 0 && errors_too) dup2(out_fd, 2);
    execvpe(argp[0], argp.data(), envp.data());
    // Reached only when exec failed; _exit skips exit handlers and flushing stdio buffers that
    // fork copied.
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

// Example: exit(3) decodes to 3, while death by SIGKILL (9) decodes to 137.
int decode_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildEnv& env, bool end_with_parent)
    : pid_(spawn(argv, env, -1, false, end_with_parent)) {}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  poll_until(
      [this] {
        int raw = 0;
        // A pid can be reaped only once, so status_ caches the result and later calls return it
        // without waitpid.
        if (!status_ && waitpid(pid_, &raw, WNOHANG) == pid_) status_ = decode_status(raw);
        return status_.has_value();
      },
      limit, std::chrono::milliseconds(20));
  return status_;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  // A negative pid signals every process in the child's group, not just the leader.
  kill(-pid_, SIGTERM);
  if (!wait_for_exit(std::chrono::seconds(5))) {
    kill(-pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(5));
  }
  // Whatever the leader left behind in its group goes too, once it had its time to end.
  if (!wait_for_group_end(pid_, ending_limit)) kill(-pid_, SIGKILL);
}

Captured run_captured(const std::vector<std::string>& argv, const ChildEnv& env, bool with_errors) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, pipe_fds[1], with_errors);
  // The write end reaches the child as descriptor 1 through dup2, which drops O_CLOEXEC. The
  // parent closes its own copy, so read sees end of file once the child's copies close.
  close(pipe_fds[1]);
  Captured captured;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    captured.out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  captured.status = decode_status(raw);
  return captured;
}

namespace {

// State, parent and process group of each process, from /proc.
template <typename Visit>
void each_process(Visit visit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    const auto fields = tarnwick_core::process_stat::fields_after_name(std::stoi(name));
    if (!fields || fields->size() < 3 || (*fields)[0].empty()) continue;
    // Field 0's first letter is read as the process state, field 1 as its parent and field 2 as
    // its process group.
    visit((*fields)[0][0], std::stoi((*fields)[1]), std::stoi((*fields)[2]));
  }
}

}  // namespace

std::size_t zombie_children(pid_t parent) {
  std::size_t zombies = 0;
  each_process([&](char state, pid_t ppid, pid_t) { zombies += ppid == parent && state == 'Z'; });
  return zombies;
}

bool wait_for_group_end(pid_t group, std::chrono::milliseconds limit) {
  return poll_until(
      [group] {
        bool running = false;
        each_process(
            [&](char state, pid_t, pid_t in) { running = running || (in == group && state != 'Z' && state != 'X'); });
        return !running;
      },
      limit, std::chrono::milliseconds(50));
}

}  // namespace tarnwick_test
