/*
 * Builds a protocol ticket that names a device with no disk behind it, and writes it as JSON that
 * only its owner can read, owned by the ticket's user with the group left unchanged.
 */
#include "support/ticket_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hexutil.h"
#include "core/json.h"
#include "core/launch.h"
#include "support/temp_dir.h"

namespace tarnwick_test {

tarnwick_core::protocol::Ticket ticket_naming_no_disk(std::uint32_t user, const std::filesystem::path& socket_folder) {
  tarnwick_core::protocol::Ticket t;
  t.ticket_id = "tw-" + std::string(32, 'd');
  t.issued_at_unix = tarnwick_core::launch::now_unix();
  t.pipe_name = (socket_folder / "h.sock").string();
  t.parent_pid = static_cast<std::uint32_t>(::getpid());
  t.user_uid = user;
  // Only the digest of ticket_token is stored in the ticket.
  t.token_hash = tarnwick_core::hexutil::sha256_hex(ticket_token);
  t.device = {"twnodisk", "/dev/rtwnodisk", "Card Reader", std::nullopt, 1 << 20, "usb"};
  t.expect_bytes = 4096;
  t.expect_uncompressed_sha256 = std::string(64, 'e');
  return t;
}

void put_ticket(const std::filesystem::path& path, const tarnwick_core::protocol::Ticket& ticket) {
  write_file(path, tarnwick_core::json::write(tarnwick_core::protocol::to_json(ticket)));
  // ASSERT returns from this function at once on failure, so ownership is not changed when the
  // mode could not be set.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::lchown(path.c_str(), ticket.user_uid, static_cast<gid_t>(-1)), 0);
}

}  // namespace tarnwick_test
