#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/ticket.h"

// What the helper checks of the ticket and of whoever presents it. Every refusal is "EF-HELPER-DENIED".
namespace tarnwick_helper {

using tarnwick_core::Result;
using tarnwick_core::protocol::Ticket;

// The connecting process as the kernel vouches for it.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The kernel name of the ticket's disk: "/dev/rsdb" names "sdb". Anything else is refused.
Result<std::string> disk_name_of(std::string_view os_path);

// Only the ticket's own program, run by the ticket's user, may talk to the helper.
bool peer_allowed(const Ticket& ticket, const Peer& peer);

// Where the administrator prompt on Linux records the user who approved it.
inline constexpr const char* approver_uid_env = "PKEXEC_UID";

// The user the helper acts for: the one who approved the prompt (`approver_uid`, the text of
// approver_uid_env, when set), else the helper's real user (an administrator who started it
// directly). A value that is not a plain uid is refused.
Result<uid_t> approving_user(const char* approver_uid, uid_t real_uid);

// The ticket must be the approving user's: a ticket put in place by anyone else is not what was
// approved.
Result<void> check_approver(const Ticket& ticket, uid_t approver);

// Token, lifetime and mode, checked when the program says hello.
Result<void> check_hello(const Ticket& ticket, std::string_view token, std::uint64_t now_unix);

}  // namespace tarnwick_helper
