#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/errors.h"
#include "core/ticket.h"
#include "core/unique_fd.h"

// The ticket file and the socket's folder as root may trust them: each folder is the ticket user's
// or root's and writable by no one else, so no other user can put anything in it or swap it.
// Every refusal is "EF-HELPER-DENIED".
namespace tarnwick_helper {

using tarnwick_core::Result;
using tarnwick_core::protocol::Ticket;

// A ticket is a few hundred bytes; anything much larger is not one.
inline constexpr std::size_t max_ticket_bytes = 64 * 1024;

// Opens the ticket once, never through a symbolic link, inside its opened folder, and reads it from
// that descriptor: a regular file with one link, the permission bits 0600, at most max_ticket_bytes,
// owned by the ticket's user.
Result<Ticket> read_ticket_file(const std::filesystem::path& path);

// The folder the ticket's socket goes in, opened (its last step never through a symbolic link) and
// checked, and the socket's name in it.
struct SocketPlace {
  tarnwick_core::UniqueFd folder;
  std::string name;
};
Result<SocketPlace> open_socket_place(const Ticket& ticket);

}  // namespace tarnwick_helper
