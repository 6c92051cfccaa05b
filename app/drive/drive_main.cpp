// Headless command driver for tests and scripts: runs the same dispatcher and state as the window,
// one JSON request per input line ({"cmd", "args", "id"?}), one JSON line per answer or event.
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/app_state.h"
#include "app/shell/dispatch.h"
#include "core/json.h"

namespace {

using tarnwick_core::json::Value;

class LineOutput {
 public:
  void line(const std::string& text) {
    std::lock_guard guard(mutex_);
    std::cout << text << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

std::string reply_line(const std::optional<Value>& id, const tarnwick_app::Reply& reply) {
  std::string out = "{";
  if (id) out += "\"id\":" + id->dump() + ",";
  switch (reply.kind) {
    case tarnwick_app::Reply::Kind::ok: out += "\"ok\":" + reply.body; break;
    case tarnwick_app::Reply::Kind::err: out += "\"err\":" + reply.body; break;
    case tarnwick_app::Reply::Kind::refused:
      out += "\"refused\":" + tarnwick_core::json::write(tarnwick_core::json::Ordered(reply.body));
      break;
  }
  return out + "}";
}

class DriverHost final : public tarnwick_app::Host {
 public:
  explicit DriverHost(LineOutput& out) : out_(out) {}
  ~DriverHost() override { join_all(); }

  void run_task(std::function<void()> work) override {
    std::lock_guard guard(mutex_);
    tasks_.emplace_back(std::move(work));
  }

  void emit(std::string_view event, std::string payload_json) override {
    out_.line("{\"event\":" + tarnwick_core::json::write(tarnwick_core::json::Ordered(std::string(event))) +
              ",\"payload\":" + payload_json + "}");
  }

  void join_all() {
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard guard(mutex_);
        running.swap(tasks_);
      }
      if (running.empty()) return;
      for (auto& t : running) t.join();
    }
  }

 private:
  LineOutput& out_;
  std::mutex mutex_;
  std::vector<std::thread> tasks_;
};

void handle_line(const std::string& line, tarnwick_app::AppState& state, DriverHost& host, LineOutput& out) {
  using tarnwick_app::Reply;
  auto request = tarnwick_core::json::parse_strict(line);
  if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
    out.line(reply_line(std::nullopt, Reply{Reply::Kind::refused, "malformed request line"}));
    return;
  }
  std::optional<Value> id;
  if (request->contains("id")) id = (*request)["id"];
  const std::string name = (*request)["cmd"].get<std::string>();
  const Value args = request->contains("args") ? (*request)["args"] : Value::object();
  tarnwick_app::dispatch_command(state, host, name, args, [&out, id](Reply reply) { out.line(reply_line(id, reply)); });
}

}  // namespace

int main() {
  LineOutput out;
  tarnwick_app::AppState state;
  DriverHost host(out);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_line(line, state, host, out);
  }
  host.join_all();
  return 0;
}
