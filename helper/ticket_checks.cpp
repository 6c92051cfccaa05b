#include "helper/ticket_checks.h"

#include <algorithm>
#include <string>

#include "core/hexutil.h"

namespace tarnwick_helper {

namespace {

constexpr std::string_view raw_prefix = "/dev/r";

bool kernel_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<std::string> disk_name_of(std::string_view os_path) {
  if (!os_path.starts_with(raw_prefix)) return tarnwick_core::fail("EF-HELPER-DENIED", "not a raw disk path");
  std::string_view name = os_path.substr(raw_prefix.size());
  if (name.empty() || !std::ranges::all_of(name, kernel_name_char)) {
    return tarnwick_core::fail("EF-HELPER-DENIED", "not a disk name");
  }
  return std::string(name);
}

bool peer_allowed(const Ticket& ticket, const Peer& peer) {
  return peer.uid == ticket.user_uid && static_cast<std::uint32_t>(peer.pid) == ticket.parent_pid;
}

Result<void> check_approver(const Ticket& ticket, const char* approver_uid) {
  if (!approver_uid) return {};
  if (std::string_view(approver_uid) != std::to_string(ticket.user_uid)) {
    return tarnwick_core::fail(
        "EF-HELPER-DENIED", "ticket of uid " + std::to_string(ticket.user_uid) + ", approved by uid " + approver_uid);
  }
  return {};
}

Result<void> check_hello(const Ticket& ticket, std::string_view token, std::uint64_t now_unix) {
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
