/*
 * Runs a tool through posix_spawnp with stdin on /dev/null and stdout and stderr on two
 * close-on-exec pipes. It reads both pipes together until each ends, closes them and reaps the
 * child. Failures before or during the spawn come back as strerror text with the errno number.
 * Once the child has started, the captured output and exit status are always returned.
 */
#include "core/process_run.h"
#include "core/spawn_actions.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarnwick_core::process {

namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<void, int> open_pipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of the child; the dup2 actions give it fresh descriptors 1 and
  // 2, which do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// Reads both streams together so that neither pipe can fill up and stall the child.
void drain(Pipe& out, Pipe& err, Captured& captured) {
  std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&captured.out, &captured.err};
  char buffer[65536];
  int open_count = 2;
  while (open_count > 0) {
    // A timeout of -1 waits indefinitely. A closed writer also sets revents, and its read then
    // returns 0.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

Exit wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return Exit{true, WTERMSIG(status)};
  return Exit{false, WEXITSTATUS(status)};
}

}  // namespace

std::string describe(const Exit& exit) {
  if (!exit.signalled) return "exit status: " + std::to_string(exit.code);
  // The name comes without "SIG", or as null for an unknown number, in which case only the number
  // is shown.
  const char* name = ::sigabbrev_np(exit.code);
  std::string text = "signal: " + std::to_string(exit.code);
  if (name) text += std::string(" (SIG") + name + ")";
  return text;
}

std::expected<Captured, std::string> run_captured(const std::string& program, const std::vector<std::string>& args) {
  Pipe out, err;
  if (auto ok = open_pipe(out); !ok) return std::unexpected(os_error(ok.error()));
  if (auto ok = open_pipe(err); !ok) return std::unexpected(os_error(ok.error()));

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error(rc));
  // The parent must drop its write ends, or the pipes would never report end of file while this
  // process still held a writer.
  out.write.reset();
  err.write.reset();

  Captured captured;
  drain(out, err, captured);
  out.read.reset();  // a child still writing after a failed poll gets a broken pipe, not a hang
  err.read.reset();
  // Reaped only after both streams end, so the child is never waited for while it is blocked on a
  // full pipe.
  captured.exit = wait_for(pid);
  return captured;
}

}  // namespace tarnwick_core::process
