#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/unique_fd.h"
#include "helper/ticket_checks.h"

// The session socket: made by the helper for the ticket's user alone, and one connection accepted on it.
namespace tarnwick_helper {

// Listens at `path`, a socket that only `owner` (and root) may connect to.
Result<tarnwick_core::UniqueFd> listen_at(const std::string& path, uid_t owner);

// Waits up to `limit` for a connection from a peer that `allowed` accepts; others are closed at once.
Result<tarnwick_core::UniqueFd> accept_one(int listener, std::chrono::milliseconds limit,
                                           const std::function<bool(const Peer&)>& allowed);

}  // namespace tarnwick_helper
