#pragma once

#include <sys/types.h>
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/errors.h"
#include "core/ticket.h"
#include "core/unique_fd.h"

// The ticket file and the socket's folder as root may trust them: every folder from "/" down to
// each is the user's or root's and writable by no one else (a root-owned sticky folder such as
// /tmp excepted), and the last one is the user's own, so no other user can put anything in it or
// swap it. Every refusal is "EF-HELPER-DENIED".
namespace tarnwick_helper {

using tarnwick_core::Result;
using tarnwick_core::protocol::Ticket;

// A ticket is a few hundred bytes; anything much larger is not one.
inline constexpr std::size_t max_ticket_bytes = 64 * 1024;

// The ticket as read, and where: its folder as trusted, its name there, and the file itself.
struct TicketFile {
  Ticket ticket;
  tarnwick_core::UniqueFd folder;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens the ticket once, never through a symbolic link, inside its folder as trusted for `user`, and
// reads it from that descriptor: a regular file with one link, the permission bits 0600, at most
// max_ticket_bytes, owned by the ticket's user.
Result<TicketFile> read_ticket_file(const std::filesystem::path& path, uid_t user);

// The folder the ticket's socket goes in, opened as trusted for the ticket's user and exactly 0700,
// and the socket's name in it.
struct SocketPlace {
  tarnwick_core::UniqueFd folder;
  std::string name;
};
Result<SocketPlace> open_socket_place(const Ticket& ticket);

}  // namespace tarnwick_helper
