#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/helper_client.h"
#include "core/ticket.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/ticket_fixture.h"

namespace tarnwick_test {

// A ticket of this process and user, for the session token ticket_token, for writing `expect_bytes` of an image with
// the SHA-256 `image_sha256` onto the loop card `disk_name` of `card_bytes`, as it shows now (its disk sequence number
// included); the socket goes in dir/sock.
tarnwick_core::protocol::Ticket helper_ticket(const TempDir& dir, const std::string& disk_name,
                                              std::uint64_t card_bytes, std::uint64_t expect_bytes,
                                              const std::string& image_sha256);

// The write helper started on a ticket, as the administrator prompt would start it: the ticket in
// dir/cache, it and the socket's folder the ticket user's own.
class HelperRun {
 public:
  HelperRun(const TempDir& dir, const tarnwick_core::protocol::Ticket& ticket, bool loops_allowed,
            const std::map<std::string, std::string>& extra_env = {});

  // The program's connect loop, on the helper's socket.
  std::optional<tarnwick_core::helper_client::PipeClient> connect();
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return helper_->wait_for_exit(limit);
  }
  const std::filesystem::path& ticket_path() const { return ticket_path_; }

 private:
  std::unique_ptr<ChildProcess> start(const tarnwick_core::protocol::Ticket& ticket, bool loops_allowed,
                                      const std::map<std::string, std::string>& extra_env);

  std::filesystem::path ticket_path_;
  std::string pipe_name_;
  std::unique_ptr<ChildProcess> helper_;
};

}  // namespace tarnwick_test
