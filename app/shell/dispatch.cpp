#include "app/shell/dispatch.h"

#include <algorithm>
#include <memory>
#include <string>

#include "app/shell/cmd_error.h"
#include "app/shell/command.h"

namespace tarnwick_app {

namespace {

Reply to_reply(const Outcome& outcome) {
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) return Reply{Reply::Kind::refused, refusal->text};
  const auto& answer = std::get<Answer>(outcome);
  if (answer) return Reply{Reply::Kind::ok, tarnwick_core::json::write(*answer)};
  return Reply{Reply::Kind::err, tarnwick_core::json::write(to_json(CmdError::from(answer.error())))};
}

const Command* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

void dispatch_command(AppState& state, Host& host, std::string_view name, const tarnwick_core::json::Value& args,
                      Responder respond) {
  const Command* command = find_command(name);
  if (!command) return respond(Reply{Reply::Kind::refused, "command " + std::string(name) + " not found"});
  if (command->runs == Runs::main_thread)
    return respond(to_reply(command->body(Call{state, host, args, command->name})));
  // Task commands take no arguments: nothing to decode before the work leaves the main thread.
  host.run_task([&state, &host, command, respond = std::move(respond)] {
    static const tarnwick_core::json::Value no_args = tarnwick_core::json::Value::object();
    respond(to_reply(command->body(Call{state, host, no_args, command->name})));
  });
}

}  // namespace tarnwick_app
