#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace tarnwick_test {

// Runs the headless driver as a child process and talks to it one JSON line at a time.
class DriveSession {
 public:
  using Env = ChildEnv;

  // `launcher`: a command that runs the driver, given as its last argument (another user, say).
  explicit DriveSession(const Env& env = {}, const std::vector<std::string>& launcher = {});
  ~DriveSession();
  DriveSession(const DriveSession&) = delete;
  DriveSession& operator=(const DriveSession&) = delete;

  void send_line(const std::string& line);
  // Next output line, or nullopt after `timeout_ms` or at end of output.
  std::optional<std::string> read_line(int timeout_ms = 60000);

  // Sends {"cmd", "args"} and answers the next output line parsed (object keys sorted).
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The same, answering the line as written, for byte-exact checks.
  std::string call_line(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

  // Closes the input, collects every remaining line and waits for the exit status.
  std::vector<nlohmann::json> finish();
  int exit_status() const { return exit_status_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  int exit_status_ = -1;
};

// The driver's standard answer for an initial wizard, byte for byte.
inline constexpr const char* initial_wizard_json =
    R"({"step":"model","model_id":null,"machine_id":null,"media_position_id":null,"image_verified":false,)"
    R"("write_active":false,"write_done":false,"write_phase":null,"write_bytes":0,"verify_bytes":0,)"
    R"("guided_branch":null,"guided_done":false,"firmware_branch_rounds":0,"inject_preset":null})";

}  // namespace tarnwick_test
