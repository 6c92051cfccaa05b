/*
 * Runs the driver binary, optionally behind a launcher command, with its standard input and output
 * on pipes, and exchanges newline-ended JSON lines with it. call sends one command object and
 * reads one answer line. finish closes the input, drains the remaining lines and reaps the exit
 * status. The destructor kills a driver that was never finished, then waits for its process group
 * to end.
 */
#include "support/drive_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarnwick_test {

DriveSession::DriveSession(const Env& env, const std::vector<std::string>& launcher) {
  // With SIGPIPE ignored, writing to a driver that has exited makes write fail, and send_line
  // throws instead of the test process dying.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  auto vars = environment_with(env);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = launcher;
  // The driver path goes last, so a launcher gets it as its final argument; execve does no PATH
  // search, so argv[0] must be a path.
  command.push_back(std::string(TARNWICK_BIN_DIR) + "/tarnwick_drive");
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, which the helper it starts in the background shares.
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
}

DriveSession::~DriveSession() {
  // exit_status_ stays -1 until finish has reaped the child; the input closes before the kill.
  if (pid_ > 0 && exit_status_ < 0) {
    if (to_child_ >= 0) close(to_child_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (from_child_ >= 0) close(from_child_);
  // What the driver started may still be ending (the helper, in the background); its sanitizer
  // report then fails this test rather than none.
  if (pid_ > 0 && !wait_for_group_end(pid_, ending_limit)) kill(-pid_, SIGKILL);
}

void DriveSession::send_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(to_child_, p, left);
    if (n <= 0) throw std::runtime_error("driver input closed");
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::optional<std::string> DriveSession::read_line(int timeout_ms) {
  for (;;) {
    // Lines already buffered are served before polling, since one read may bring several lines.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd pfd{from_child_, POLLIN, 0};
    // On timeout or poll error a partial line stays in buffer_ for the next call.
    if (poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string DriveSession::call_line(const std::string& cmd, const nlohmann::json& args) {
  send_line(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
  auto line = read_line();
  if (!line) throw std::runtime_error("no answer from the driver for " + cmd);
  return *line;
}

nlohmann::json DriveSession::call(const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json::parse(call_line(cmd, args));
}

std::vector<nlohmann::json> DriveSession::finish() {
  close(to_child_);
  to_child_ = -1;
  std::vector<nlohmann::json> lines;
  while (auto line = read_line()) lines.push_back(nlohmann::json::parse(*line));
  int status = 0;
  waitpid(pid_, &status, 0);
  // Same encoding as elsewhere: an exit code, or 128 plus the signal number.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return lines;
}

}  // namespace tarnwick_test
