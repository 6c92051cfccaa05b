// Writes one card for one write session, run as root by the program's administrator prompt with the
// ticket file as its only argument. It listens on the ticket's socket, talks to the ticket's program
// alone, and writes nothing but the ticket's removable disk. The ticket file and the socket's folder
// belong to the program, which removes them.
//
// Test switch: TARNWICK_STANDIN_LIST_LOOP=1 lets loop devices stand in for cards, as the disk utility
// stand-in lists them.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/launch.h"
#include "core/ticket.h"
#include "helper/listener.h"
#include "helper/session.h"

namespace {

using tarnwick_core::Result;
using tarnwick_core::protocol::Ticket;

constexpr const char* loop_switch_env = "TARNWICK_STANDIN_LIST_LOOP";

bool loops_allowed() {
  const char* v = std::getenv(loop_switch_env);
  return v && std::string(v) == "1";
}

// The ticket must be the user's own file (or root's), as the program writes it.
Result<Ticket> read_ticket(const std::string& path) {
  struct stat info {};
  std::ifstream in(path, std::ios::binary);
  if (!in || ::stat(path.c_str(), &info) != 0) return tarnwick_core::fail("EF-HELPER-DENIED", "cannot read " + path);
  auto ticket = tarnwick_core::protocol::parse_ticket(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  if (!ticket) return ticket;
  if (info.st_uid != ticket->user_uid && info.st_uid != 0) {
    return tarnwick_core::fail("EF-HELPER-DENIED", "ticket not owned by its user");
  }
  return ticket;
}

int report(const tarnwick_core::CoreError& error) {
  auto detail = error.params.find("detail");
  std::cerr << "tarnwick_helper: " << error.code << (detail == error.params.end() ? "" : ": " + detail->second) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Started in the background of a shell that ends soon after.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::cerr << "Usage: tarnwick_helper TICKET\n";
    return 2;
  }
  auto ticket = read_ticket(argv[1]);
  if (!ticket) return report(ticket.error());
  auto listener = tarnwick_helper::listen_at(ticket->pipe_name, ticket->user_uid);
  if (!listener) return report(listener.error());
  auto connection = tarnwick_helper::accept_one(
      listener->get(), tarnwick_core::launch::connect_timeout,
      [&](const tarnwick_helper::Peer& peer) { return tarnwick_helper::peer_allowed(*ticket, peer); });
  listener->reset();
  if (!connection) return report(connection.error());
  const tarnwick_helper::SessionDeps deps{
      [&] { return tarnwick_helper::open_ticket_card(*ticket, loops_allowed()); },
      tarnwick_core::launch::now_unix,
  };
  auto outcome = tarnwick_helper::run_session(connection->get(), *ticket, deps);
  return outcome ? 0 : report(outcome.error());
}
