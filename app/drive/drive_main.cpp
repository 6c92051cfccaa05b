// Headless command driver for tests and scripts: runs the same dispatcher and state as the window,
// one JSON request per input line ({"cmd", "args", "id"?}), one JSON line per answer or event.
// Every request line gets exactly one answer line, carrying its "id" whenever the line has a readable
// one. A line longer than 8 MiB (8,388,608 bytes) is refused without being read as JSON, and at most
// 32 task commands run at once: one more is refused until one of them has answered.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/drive/line_reader.h"
#include "app/drive/task_threads.h"
#include "app/shell/app_state.h"
#include "app/shell/command.h"
#include "app/shell/dispatch.h"
#include "core/http.h"
#include "core/json.h"

namespace {

using tarnwick_core::json::Value;
using tarnwick_drive::LineReader;
using tarnwick_drive::TaskThreads;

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

constexpr std::size_t line_limit = 8 * 1024 * 1024;
constexpr std::size_t task_cap = 32;

class DriverHost final : public tarnwick_app::Host {
 public:
  explicit DriverHost(LineOutput& out) : out_(out), tasks_(task_cap) {}

  void run_task(std::function<void()> work) override { tasks_.start(std::move(work)); }

  void emit(std::string_view event, std::string payload_json) override {
    out_.line("{\"event\":" + tarnwick_core::json::write(tarnwick_core::json::Ordered(std::string(event))) +
              ",\"payload\":" + payload_json + "}");
  }

  TaskThreads& tasks() { return tasks_; }

 private:
  LineOutput& out_;
  TaskThreads tasks_;
};

bool runs_as_task(std::string_view name) {
  auto table = tarnwick_app::command_table();
  return std::ranges::any_of(
      table, [&](const tarnwick_app::Command& c) { return c.name == name && c.runs == tarnwick_app::Runs::task; });
}

void refuse(LineOutput& out, const std::optional<Value>& id, std::string text) {
  out.line(reply_line(id, tarnwick_app::Reply{tarnwick_app::Reply::Kind::refused, std::move(text)}));
}

void handle_line(const std::string& line, tarnwick_app::AppState& state, DriverHost& host, LineOutput& out) {
  using tarnwick_app::Reply;
  auto request = tarnwick_core::json::parse_strict(line);
  std::optional<Value> id;
  if (request && request->is_object() && request->contains("id")) id = (*request)["id"];
  if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
    return refuse(out, id, "malformed request line");
  }
  const std::string name = (*request)["cmd"].get<std::string>();
  // Only the reading thread starts tasks, so the room seen here is still there at the start.
  if (runs_as_task(name) && host.tasks().full()) {
    return refuse(out, id, "too many tasks running (at most " + std::to_string(task_cap) + "); " + name + " not run");
  }
  const Value args = request->contains("args") ? (*request)["args"] : Value::object();
  tarnwick_app::dispatch_command(state, host, name, args, [&out, id](Reply reply) { out.line(reply_line(id, reply)); });
}

}  // namespace

int main() {
  tarnwick_core::http::global_init();
  LineOutput out;
  tarnwick_app::AppState state;
  DriverHost host(out);
  LineReader input(STDIN_FILENO, line_limit);
  while (auto line = input.next()) {
    if (line->too_long) {
      refuse(out, std::nullopt, "request line longer than " + std::to_string(line_limit) + " bytes");
      continue;
    }
    if (line->text.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_line(line->text, state, host, out);
  }
  host.tasks().wait_all();
  return 0;
}
