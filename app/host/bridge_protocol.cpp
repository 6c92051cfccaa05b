/*
 * Turns a JSON text posted by the bridge script into a reply address and a request, and wraps a
 * command's reply in the envelope the script unwraps. The request is an invoke, a listen or an
 * exit; every other shape becomes a refusal carrying a text. The address comes from the parsed
 * object or, when the text does not parse, from its literal opening bytes.
 */
#include "app/host/bridge_protocol.h"

#include <algorithm>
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
  // Missing args default to an empty object; args of any JSON type are passed on as they are.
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
  // A missing or null status means 0. Any integer from -2147483648 to 2147483647 is taken, so
  // 3000000000 is refused.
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
  // Only listen and exit are granted, so the script's other operations (unlisten, emit, restart)
  // are refused here.
  return RefusedRequest{"operation " + name + " not allowed"};
}

PageRequest read_request(const Value& message) {
  auto kind = message.find("kind");
  if (kind != message.end() && *kind == "invoke") return read_invoke(message);
  if (kind != message.end() && *kind == "op") return read_operation(message);
  return RefusedRequest{"malformed bridge message"};
}

// Matches the script's token: 16 random bytes, each written as two lowercase hex digits.
constexpr std::size_t page_token_length = 32;
// The largest whole number a page's number holds exactly.
constexpr std::uint64_t largest_call_number = (std::uint64_t{1} << 53) - 1;

bool is_page_token(const std::string& text) {
  return text.size() == page_token_length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The token goes back into the page inside a script, so only its own alphabet is accepted.
std::optional<CallAddress> read_address(const Value& message) {
  auto page = message.find("page");
  auto call = message.find("call");
  if (page == message.end() || !page->is_string() || !is_page_token(page->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  if (call == message.end() || !call->is_number_integer()) return std::nullopt;
  // A negative integer reads as 0 and is turned away along with zero itself, so only 1 up to 2^53
  // − 1 is accepted.
  const auto number = call->is_number_unsigned() ? call->get<std::uint64_t>() : 0;
  if (number == 0 || number > largest_call_number) return std::nullopt;
  return CallAddress{page->get<std::string>(), number};
}

// The bridge script writes the address first, so that a call whose arguments cannot be read (a
// lone surrogate, nesting too deep) is still answered: {"page":"TOKEN","call":NUMBER,...
std::optional<CallAddress> leading_address(std::string_view message) {
  constexpr std::string_view page_key = R"({"page":")";
  constexpr std::string_view call_key = R"(","call":)";
  if (!message.starts_with(page_key)) return std::nullopt;
  message.remove_prefix(page_key.size());
  const std::string page(message.substr(0, page_token_length));
  message.remove_prefix(page.size());
  if (!is_page_token(page) || !message.starts_with(call_key)) return std::nullopt;
  message.remove_prefix(call_key.size());
  const std::size_t digits = std::min(message.find_first_not_of("0123456789"), message.size());
  // Needs 1 to 16 digits with no leading zero and something after them; the 16-digit bound keeps
  // stoull from overflowing, and 2^53 − 1 itself has 16 digits, so the range check below is still
  // needed.
  if (digits == 0 || digits > 16 || message[0] == '0' || digits == message.size()) return std::nullopt;
  // The number must end the value, followed by the next key or the object's close.
  if (message[digits] != ',' && message[digits] != '}') return std::nullopt;
  const std::uint64_t number = std::stoull(std::string(message.substr(0, digits)));
  if (number > largest_call_number) return std::nullopt;
  return CallAddress{page, number};
}

}  // namespace

PageMessage read_page_message(std::string_view message) {
  auto parsed = tarnwick_core::json::parse_strict(message);
  if (!parsed || !parsed->is_object()) {
    // The request is refused either way; only the address decides whether the refusal reaches a
    // page.
    return PageMessage{leading_address(message), RefusedRequest{"malformed bridge message"}};
  }
  return PageMessage{read_address(*parsed), read_request(*parsed)};
}

std::string reply_envelope(const tarnwick_app::Reply& reply) {
  switch (reply.kind) {
    case tarnwick_app::Reply::Kind::ok: return "{\"ok\":" + reply.body + "}";
    case tarnwick_app::Reply::Kind::err: return "{\"error\":" + reply.body + "}";
    case tarnwick_app::Reply::Kind::refused: break;
  }
  // A refusal body is plain text and is written as a JSON string, while ok and err bodies are
  // already JSON.
  return "{\"refused\":" + tarnwick_core::json::write(tarnwick_core::json::Ordered(reply.body)) + "}";
}

}  // namespace tarnwick_host
