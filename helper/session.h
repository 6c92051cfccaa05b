#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/errors.h"
#include "core/protocol.h"
#include "core/ticket.h"
#include "helper/card.h"

// One write session on a connected socket: hello, the image, the read-back, the setup files.
namespace tarnwick_helper {

struct SessionDeps {
  // Opens the ticket's card after every check; called once the token is accepted.
  std::function<Result<Card>()> open_card;
  // Whole seconds since the Unix epoch.
  std::function<std::uint64_t()> now_unix;
  // How long the program may send and take nothing before the session is given up.
  std::chrono::milliseconds silence_limit;
};

// Runs the conversation to its end. A failure of the helper's own is also sent to the program as a
// failing "result"; the program's own cancel, complete or failing result ends it with success.
Result<void> run_session(int stream, const tarnwick_core::protocol::Ticket& ticket, const SessionDeps& deps);

}  // namespace tarnwick_helper
