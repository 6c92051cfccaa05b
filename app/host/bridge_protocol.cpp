#include "app/host/bridge_protocol.h"

#include <cstdint>
#include <limits>

#include "app/host/names.h"

namespace tarnwick_host {

namespace {

using tarnwick_core::json::Value;

PageRequest read_invoke(const Value& message) {
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) return RefusedRequest{"a command name must be a text"};
  auto args = message.find("args");
  return InvokeRequest{command->get<std::string>(), args == message.end() ? Value::object() : *args};
}

PageRequest read_listen(const Value& message) {
  auto event = message.find("event");
  if (event == message.end() || !event->is_string() || !is_platform_name(event->get_ref<const std::string&>())) {
    return RefusedRequest{"listen needs an event name of letters, digits, '-', '/', ':' and '_'"};
  }
  return ListenRequest{event->get<std::string>()};
}

PageRequest read_exit(const Value& message) {
  auto status = message.find("status");
  if (status == message.end() || status->is_null()) return ExitRequest{0};
  if (!status->is_number_integer()) return RefusedRequest{"exit needs an integer exit status"};
  const auto value = status->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return RefusedRequest{"exit status out of range"};
  }
  return ExitRequest{static_cast<int>(value)};
}

PageRequest read_operation(const Value& message) {
  auto op = message.find("op");
  if (op == message.end() || !op->is_string()) return RefusedRequest{"an operation name must be a text"};
  const auto& name = op->get_ref<const std::string&>();
  if (name == "listen") return read_listen(message);
  if (name == "exit") return read_exit(message);
  return RefusedRequest{"operation " + name + " not allowed"};
}

}  // namespace

PageRequest read_page_request(std::string_view message) {
  auto parsed = tarnwick_core::json::parse_strict(message);
  if (!parsed || !parsed->is_object()) return RefusedRequest{"malformed bridge message"};
  auto kind = parsed->find("kind");
  if (kind != parsed->end() && *kind == "invoke") return read_invoke(*parsed);
  if (kind != parsed->end() && *kind == "op") return read_operation(*parsed);
  return RefusedRequest{"malformed bridge message"};
}

std::string reply_envelope(const tarnwick_app::Reply& reply) {
  switch (reply.kind) {
    case tarnwick_app::Reply::Kind::ok: return "{\"ok\":" + reply.body + "}";
    case tarnwick_app::Reply::Kind::err: return "{\"error\":" + reply.body + "}";
    case tarnwick_app::Reply::Kind::refused: break;
  }
  return "{\"refused\":" + tarnwick_core::json::write(tarnwick_core::json::Ordered(reply.body)) + "}";
}

}  // namespace tarnwick_host
