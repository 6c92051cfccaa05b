#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick_app {

// What the commands need of the platform that hosts them (the window or the headless driver).
class Host {
 public:
  virtual ~Host() = default;
  // Runs blocking work off the main thread; the host keeps answering other calls meanwhile.
  virtual void run_task(std::function<void()> work) = 0;
  // Sends an event with its JSON payload to the pages; callable from any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// One answer to a page call. `body` is JSON text for ok and err, plain text for refused.
struct Reply {
  enum class Kind { ok, err, refused };
  Kind kind;
  std::string body;
};

// Called exactly once per call, possibly from a task's thread; the host marshals as it needs.
using Responder = std::function<void(Reply)>;

}  // namespace tarnwick_app
