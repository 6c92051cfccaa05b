#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/ticket.h"

namespace tarnwick_test {

// The token whose hash the tickets below carry.
inline const std::string ticket_token(64, '3');

// A fresh ticket of `user` whose socket is "h.sock" in `socket_folder`. It names no disk: a ticket
// that passes its checks takes the helper as far as listening, never further.
tarnwick_core::protocol::Ticket ticket_naming_no_disk(std::uint32_t user, const std::filesystem::path& socket_folder);

// Writes the ticket as the program does: its user's file, mode 0600.
void put_ticket(const std::filesystem::path& path, const tarnwick_core::protocol::Ticket& ticket);

}  // namespace tarnwick_test
