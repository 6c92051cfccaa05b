#include "app/shell/dispatch.h"

#include <algorithm>
#include <string>

#include "app/shell/cmd_error.h"
#include "app/shell/command.h"
#include "app/shell/contained.h"
#include "app/shell/test_faults.h"

namespace tarnwick_app {

namespace {

Reply to_reply(const Outcome& outcome) {
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) return Reply{Reply::Kind::refused, refusal->text};
  const auto& answer = std::get<Answer>(outcome);
  if (answer) return Reply{Reply::Kind::ok, tarnwick_core::json::write(*answer)};
  return Reply{Reply::Kind::err, tarnwick_core::json::write(to_json(CmdError::from(answer.error())))};
}

// Inside a catch block: the command's own failure, naming the fault.
Reply fault_reply(const Command& command) {
  const auto fault = tarnwick_core::fail(std::string(command.fault_code),
                                         "internal fault: " + tarnwick_core::current_exception_text());
  return to_reply(Answer(fault));
}

// Runs the body and answers exactly once; whatever throws on the way to the answer becomes the
// command's failure. A responder that throws has nothing left to answer through.
void run_and_answer(const Command& command, const Call& call, const Responder& respond) {
  Reply reply;
  try {
    throw_if_asked(command.name);
    reply = to_reply(command.body(call));
  } catch (...) {
    try {
      reply = fault_reply(command);
    } catch (...) {
      reply = Reply{Reply::Kind::refused, {}};
    }
  }
  run_contained("a command's answer was lost", [&] { respond(std::move(reply)); });
}

const Command* find_command(std::span<const Command> table, std::string_view name) {
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

void dispatch_command(AppState& state, Host& host, std::string_view name, const tarnwick_core::json::Value& args,
                      Responder respond, std::span<const Command> table) {
  const Command* command = find_command(table, name);
  if (!command) return respond(Reply{Reply::Kind::refused, "command " + std::string(name) + " not found"});
  if (command->runs == Runs::main_thread)
    return run_and_answer(*command, Call{state, host, args, command->name}, respond);
  // Task commands take no arguments: nothing to decode before the work leaves the main thread.
  // The responder is copied into the task, so that a task that cannot be started is still answered.
  try {
    host.run_task([&state, &host, command, respond] {
      static const tarnwick_core::json::Value no_args = tarnwick_core::json::Value::object();
      run_and_answer(*command, Call{state, host, no_args, command->name}, respond);
    });
  } catch (...) {
    respond(fault_reply(*command));
  }
}

void dispatch_command(AppState& state, Host& host, std::string_view name, const tarnwick_core::json::Value& args,
                      Responder respond) {
  dispatch_command(state, host, name, args, std::move(respond), command_table());
}

}  // namespace tarnwick_app
