#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/shell/host.h"
#include "core/json.h"

// What a page may ask through the bridge, read from its message, and the envelope of the answer.
// No GTK here.
namespace tarnwick_host {

// The name under which the pages post to the native side.
inline constexpr std::string_view message_handler_name = "tarnwick";

struct InvokeRequest {
  std::string command;
  tarnwick_core::json::Value args;
};

// Granted: listen to an event by name.
struct ListenRequest {
  std::string event;
};

// Granted: end the program with this exit status.
struct ExitRequest {
  int status;
};

// Anything else: answered with this text and carried out nowhere.
struct RefusedRequest {
  std::string text;
};

using PageRequest = std::variant<InvokeRequest, ListenRequest, ExitRequest, RefusedRequest>;

// Where an answer goes: the document that asked (a random token the bridge script draws when the
// document starts) and the number of its call.
struct CallAddress {
  std::string page;
  std::uint64_t call;
};

struct PageMessage {
  // Empty when the message names no answerable call: it is dropped unanswered.
  std::optional<CallAddress> from;
  PageRequest request;
};

// Reads one message posted by the bridge script (JSON text).
PageMessage read_page_message(std::string_view message);

// The answer the bridge script resolves or rejects with: {"ok":V}, {"error":CMDERROR} or {"refused":TEXT}.
std::string reply_envelope(const tarnwick_app::Reply& reply);

// A refusal for a page that is not one of the program's own.
inline constexpr std::string_view foreign_page_text = "calls are answered only for the program's own pages";

}  // namespace tarnwick_host
