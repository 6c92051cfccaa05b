#pragma once

#include <expected>
#include <string>
#include <vector>

// Runs a tool to its end with its output captured; no shell is involved.
namespace tarnwick_core::process {

struct Exit {
  bool signalled = false;
  int code = 0;  // exit code, or the signal number when signalled

  bool success() const { return !signalled && code == 0; }
};

// "exit status: 1", or "signal: 9 (SIGKILL)" for a process ended by a signal.
std::string describe(const Exit& exit);

struct Captured {
  Exit exit;
  std::string out;
  std::string err;
};

// Starts `program` (looked up on PATH when it has no slash) with `args` and no input, collects both
// output streams and waits for it. Fails with the system's error text when it cannot be started.
std::expected<Captured, std::string> run_captured(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarnwick_core::process
