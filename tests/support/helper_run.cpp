/*
 * Prepares and starts the write helper for tests. helper_ticket fills a ticket for a loop card.
 * HelperRun writes that ticket under dir/cache, gives the ticket and socket folders to the
 * ticket's user, starts the helper as a ChildProcess and retries connecting to its socket.
 */
#include "support/helper_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/disk_sequence.h"
#include "support/ticket_fixture.h"

namespace tarnwick_test {

namespace fs = std::filesystem;
using tarnwick_core::helper_client::PipeClient;
using tarnwick_core::protocol::Ticket;

Ticket helper_ticket(const TempDir& dir, const std::string& disk_name, std::uint64_t card_bytes,
                     std::uint64_t expect_bytes, const std::string& image_sha256) {
  Ticket t = ticket_naming_no_disk(static_cast<std::uint32_t>(::getuid()), dir / "sock");
  t.device = {disk_name, "/dev/r" + disk_name, "Loop Card Reader", std::nullopt, card_bytes, "usb"};
  t.expect_bytes = expect_bytes;
  t.expect_uncompressed_sha256 = image_sha256;
  // The disk sequence number is read at ticket time, so the ticket describes the card as it is at
  // this moment.
  t.diskseq = tarnwick_core::media::read_disk_sequence(disk_name);
  return t;
}

HelperRun::HelperRun(const TempDir& dir, const Ticket& ticket, bool loops_allowed,
                     const std::map<std::string, std::string>& extra_env)
    : ticket_path_(dir / "cache" / "ticket.json"), helper_(start(ticket, loops_allowed, extra_env)) {}

std::optional<PipeClient> HelperRun::connect() {
  // As long as the program itself waits for a helper: a loaded machine may start it late.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // Retries every 50 ms until the 120-second deadline passes.
    if (auto client = PipeClient::connect(pipe_name_)) return std::move(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::unique_ptr<ChildProcess> HelperRun::start(const Ticket& ticket, bool loops_allowed,
                                               const std::map<std::string, std::string>& extra_env) {
  pipe_name_ = ticket.pipe_name;
  // The ticket's and the socket's folders are the ticket user's own, as the program makes them.
  for (const fs::path& folder : {fs::path(pipe_name_).parent_path(), ticket_path_.parent_path()}) {
    fs::create_directories(folder);
    // The folder becomes mode 0700; the -1 group leaves the group unchanged while the owner
    // becomes the ticket user.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(::lchown(folder.c_str(), ticket.user_uid, static_cast<gid_t>(-1)), 0);
  }
  // Both the ticket and the socket file are removed first, so nothing from an earlier run is left
  // in their place.
  fs::remove(ticket_path_);
  put_ticket(ticket_path_, ticket);
  fs::remove(pipe_name_);
  ChildEnv env;
  // The ticket's user approved the prompt.
  env.set["PKEXEC_UID"] = std::to_string(ticket.user_uid);
  if (loops_allowed) {
    env.set["TARNWICK_STANDIN_LIST_LOOP"] = "1";
  } else {
    env.unset.push_back("TARNWICK_STANDIN_LIST_LOOP");
  }
  // insert keeps keys already present, so extra_env cannot replace PKEXEC_UID or the loop setting
  // chosen above.
  env.set.insert(extra_env.begin(), extra_env.end());
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(TARNWICK_BIN_DIR) + "/tarnwick_helper", ticket_path_.string()}, env);
}

}  // namespace tarnwick_test
