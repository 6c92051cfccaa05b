#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/unique_fd.h"
#include "helper/ticket_checks.h"
#include "helper/ticket_file.h"

// The session socket: made by the helper for the ticket's user alone, and one connection accepted on it.
namespace tarnwick_helper {

// Listens on a socket made in the opened folder of `place` as `owner`'s own file (mode 0600), which
// only `owner` (and root) may connect to.
Result<tarnwick_core::UniqueFd> listen_in(const SocketPlace& place, uid_t owner);

// Accepts one connection on a listening socket, as accept4 does: a descriptor, or -1 and errno.
using AcceptFn = std::function<int(int listener)>;

// Waits up to `limit` for a connection from a peer that `allowed` accepts; others are closed at once.
// An accept that keeps failing is retried after a pause that grows up to a second, never in a spin.
// The wait also ends once `program_gone` (a descriptor, or -1 for none) becomes readable, as the
// program's process descriptor does when it ends: no connection will come then.
Result<tarnwick_core::UniqueFd> accept_one(int listener, std::chrono::milliseconds limit,
                                           const std::function<bool(const Peer&)>& allowed,
                                           const AcceptFn& accept_fn = {}, int program_gone = -1);

}  // namespace tarnwick_helper
