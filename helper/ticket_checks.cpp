/*
 * The checks the helper makes on a ticket and on whoever presents it: the disk path's kernel name,
 * the connecting peer, the approving user, and the token, lifetime and mode at hello. Each check
 * returns a refusal or a plain yes/no, with no state kept between calls.
 */
#include "helper/ticket_checks.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/hexutil.h"

namespace tarnwick_helper {

namespace {

constexpr std::string_view raw_prefix = "/dev/r";

bool kernel_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// "/dev/r" alone leaves an empty name and is refused. A slash or a dot fails the character check,
// so "/dev/rsd/x" and "/dev/r.." are refused.
Result<std::string> disk_name_of(std::string_view os_path) {
  if (!os_path.starts_with(raw_prefix)) return tarnwick_core::fail("EF-HELPER-DENIED", "not a raw disk path");
  std::string_view name = os_path.substr(raw_prefix.size());
  if (name.empty() || !std::ranges::all_of(name, kernel_name_char)) {
    return tarnwick_core::fail("EF-HELPER-DENIED", "not a disk name");
  }
  return std::string(name);
}

bool peer_allowed(const Ticket& ticket, const Peer& peer) {
  // The peer must match both the user and the ticket's parent pid.
  return peer.uid == ticket.user_uid && static_cast<std::uint32_t>(peer.pid) == ticket.parent_pid;
}

Result<uid_t> approving_user(const char* approver_uid, uid_t real_uid) {
  // When the variable is unset, the helper's real user is used.
  if (!approver_uid) return real_uid;
  const std::string_view text(approver_uid);
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // Refused: an empty value, non-digits, trailing text, a value too large for 32 bits, and the
  // all-ones value, (uid_t)-1.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      uid == static_cast<std::uint32_t>(-1)) {
    return tarnwick_core::fail("EF-HELPER-DENIED", "approving uid \"" + std::string(text) + "\" is not a uid");
  }
  return static_cast<uid_t>(uid);
}

Result<void> check_approver(const Ticket& ticket, uid_t approver) {
  if (ticket.user_uid != approver) {
    return tarnwick_core::fail("EF-HELPER-DENIED", "ticket of uid " + std::to_string(ticket.user_uid) +
                                                       ", approved by uid " + std::to_string(approver));
  }
  return {};
}

Result<void> check_hello(const Ticket& ticket, std::string_view token, std::uint64_t now_unix) {
  // Only the token's SHA-256 is kept in the ticket, so it is the hash that is compared.
  if (tarnwick_core::hexutil::sha256_hex(token) != ticket.token_hash) {
    return tarnwick_core::fail("EF-HELPER-DENIED", "token mismatch");
  }
  // A clock that went backwards must not stretch the lifetime either.
  if (now_unix < ticket.issued_at_unix || now_unix - ticket.issued_at_unix >= ticket.ttl_secs) {
    return tarnwick_core::fail("EF-HELPER-DENIED", "ticket expired");
  }
  if (ticket.mode != tarnwick_core::protocol::TicketMode::device) {
    return tarnwick_core::fail("EF-HELPER-DENIED", "mode not supported");
  }
  return {};
}

}  // namespace tarnwick_helper
