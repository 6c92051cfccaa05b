// Writes one card for one write session, run as root by the program's administrator prompt with the
// ticket file as its only argument. It listens on the ticket's socket, talks to the ticket's program
// alone, and writes nothing but the ticket's removable disk, whose file systems it unmounts first.
// The ticket file and the socket's folder belong to the program, which removes them; when the
// program is gone before its session ends, connected or not, the helper removes them instead.
//
// Test switches: TARNWICK_STANDIN_LIST_LOOP=1 lets loop devices stand in for cards, as the disk utility
// stand-in lists them; TARNWICK_TEST_PROGRAM_SILENCE_MS=N gives up on a silent program after N
// milliseconds instead of the program's own limit for a silent helper.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "core/launch.h"
#include "core/ticket.h"
#include "helper/listener.h"
#include "helper/program_watch.h"
#include "helper/session.h"
#include "helper/session_traces.h"
#include "helper/ticket_file.h"

namespace {

using tarnwick_core::Result;

constexpr const char* loop_switch_env = "TARNWICK_STANDIN_LIST_LOOP";
constexpr const char* silence_switch_env = "TARNWICK_TEST_PROGRAM_SILENCE_MS";

bool loops_allowed() {
  const char* v = std::getenv(loop_switch_env);
  return v && std::string(v) == "1";
}

// The same patience as the program has with the helper, unless a test asks for less.
std::chrono::milliseconds silence_limit() {
  const char* v = std::getenv(silence_switch_env);
  if (!v || !*v) return tarnwick_core::helper_client::default_silence_limit;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(v, &end, 10);
  if (*end != '\0' || ms == 0) return tarnwick_core::helper_client::default_silence_limit;
  return std::min(std::chrono::milliseconds(ms), tarnwick_core::helper_client::default_silence_limit);
}

int report(const tarnwick_core::CoreError& error) {
  auto detail = error.params.find("detail");
  std::cerr << "tarnwick_helper: " << error.code << (detail == error.params.end() ? "" : ": " + detail->second) << "\n";
  return 1;
}

// Listens for the program and runs its session on the one connection it accepts.
Result<void> serve(const tarnwick_core::protocol::Ticket& ticket, const tarnwick_helper::SocketPlace& place,
                   int program) {
  auto listener = tarnwick_helper::listen_in(place, ticket.user_uid);
  if (!listener) return std::unexpected(listener.error());
  auto connection = tarnwick_helper::accept_one(
      listener->get(), tarnwick_core::launch::connect_timeout,
      [&](const tarnwick_helper::Peer& peer) { return tarnwick_helper::peer_allowed(ticket, peer); }, {}, program);
  listener->reset();
  if (!connection) return std::unexpected(connection.error());
  const tarnwick_helper::SessionDeps deps{
      [&] { return tarnwick_helper::open_ticket_card(ticket, loops_allowed()); },
      tarnwick_core::launch::now_unix,
      silence_limit(),
  };
  return tarnwick_helper::run_session(connection->get(), ticket, deps);
}

int run(const std::string& ticket_path) {
  // Whoever approved the prompt, else whoever started the helper: every folder and file it reads
  // from, and the ticket itself, must be that user's.
  auto user = tarnwick_helper::approving_user(std::getenv(tarnwick_helper::approver_uid_env), ::getuid());
  if (!user) return report(user.error());
  auto file = tarnwick_helper::read_ticket_file(ticket_path, *user);
  if (!file) return report(file.error());
  const tarnwick_core::protocol::Ticket& ticket = file->ticket;
  if (auto ok = tarnwick_helper::check_approver(ticket, *user); !ok) return report(ok.error());
  auto place = tarnwick_helper::open_socket_place(ticket);
  if (!place) return report(place.error());
  // The program removes the session's traces when it ends; once it has ended without doing so, no
  // one else will.
  const auto program_pid = static_cast<pid_t>(ticket.parent_pid);
  auto program = tarnwick_helper::watch_program(program_pid, ticket.issued_at_unix);
  if (!program) {
    tarnwick_helper::remove_session_traces(*file, *place);
    return report(program.error());
  }
  auto outcome = serve(ticket, *place, program->get());
  if (tarnwick_helper::program_ended(program->get(), program_pid)) {
    tarnwick_helper::remove_session_traces(*file, *place);
  }
  return outcome ? 0 : report(outcome.error());
}

}  // namespace

int main(int argc, char** argv) {
  // Started in the background of a shell that ends soon after.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // Without root it could only fail half-way, after touching what it may touch; it refuses first.
  if (::geteuid() != 0) {
    return report(tarnwick_core::CoreError::make("EF-HELPER-DENIED").with("detail", "not running as root"));
  }
  if (argc != 2) {
    std::cerr << "Usage: tarnwick_helper TICKET\n";
    return 2;
  }
  // Running as root, the helper ends with a text and a status whatever happens, never an abort.
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    return report(
        tarnwick_core::CoreError::make("EF-WRITE-IO").with("detail", std::string("internal fault: ") + e.what()));
  } catch (...) {
    return report(tarnwick_core::CoreError::make("EF-WRITE-IO").with("detail", "internal fault"));
  }
}
