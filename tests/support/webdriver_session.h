#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace tarnwick_test {

// One WebKitWebDriver with one session on the Tarnwick window it starts (the app must be given
// TARNWICK_TEST_AUTOMATION=1 in `app_env`, which the driver hands on to it). `capabilities` are
// added to those the session asks for, e.g. {"acceptInsecureCerts": true}.
class WebDriverSession {
 public:
  explicit WebDriverSession(const ChildEnv& app_env, const nlohmann::json& capabilities = nlohmann::json::object());
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Runs a script in the page and answers its result.
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The same for a script that calls its last argument with the result.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Waits until `condition` (an expression) is true in the page; false after `seconds`.
  bool wait_for(const std::string& condition, int seconds = 60);

  // The "value" of a WebDriver command on this session, e.g. ("GET", "/window/rect").
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());

  // The app process that the driver started.
  pid_t app_pid() const { return app_pid_; }
  // Ends the app through its page when it can, then the session.
  void close();

 private:
  void quit_app();
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body);

  int port_ = 0;
  std::unique_ptr<ChildProcess> driver_;
  std::string session_;
  pid_t app_pid_ = -1;
};

// True while a process exists and is not a zombie.
bool process_alive(pid_t pid);

}  // namespace tarnwick_test
