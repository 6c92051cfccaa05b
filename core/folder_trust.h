#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "core/unique_fd.h"

// Whether a folder may be trusted by one user (or by root acting for that user): no one else may
// change what it holds, neither in it nor in any folder on the way to it. Shared by the program
// (its cache and socket folders) and the write helper (the ticket's and the socket's folders).
namespace tarnwick_core::folder_trust {

struct Rules {
  uid_t user = 0;
  // Missing folders on the way are made, each 0700 at once.
  bool create_missing = false;
  // The last folder's permission bits must be exactly 0700.
  bool last_exactly_private = false;
  // What a refusal is reported as: `code` with "detail" = `label` + ": " + the reason.
  std::string code;
  std::string label;
};

// Whether anyone but its owner and `user` may change what the folder holds: others, or a group
// that is not `user`'s alone.
bool writable_by_others(const struct stat& info, uid_t user);

// `folder` made absolute and tidied as text ("." and ".." taken away by name, no closing "/"): the
// folder its text names, which may differ from where the system's walk through a link would go.
// Empty, with `ec` set, when the working folder cannot be read.
std::filesystem::path plain_absolute(const std::filesystem::path& folder, std::error_code& ec);

// Permission bits as four octal digits, as in "0700".
std::string octal_mode(mode_t mode);

// Walks the absolute `folder` from "/" one folder at a time and answers the last folder's
// descriptor. Every folder on the way belongs to root or to the user, the last one to the user, and
// no one else may write any of them: not others, and not the group unless it is the user's private
// group (the primary group of the user's account and of no other, listing no other member), except
// a root-owned sticky folder on the way (as /tmp is). A symbolic link on the way is followed when it
// is root's or the user's own (its folder passed, so no one else put it there): the walk starts over
// from "/" on where it leads. The last name may not be a link. A ".." is taken on the walk, as the
// system takes it: it leaves the folder reached so far, which after a link is where the link led,
// not the folder that held the link. A path longer than a folder's files could be reached by
// (PATH_MAX, room left for a name of NAME_MAX) or with a longer name than NAME_MAX is refused. A
// folder on the way need only be passable (a root folder of mode 0711 is); one that cannot be
// opened is refused for its fault when it has one (another user's), else with the system's error. Only
// the descriptors that were checked are used, so a name swapped during the walk changes nothing.
Result<UniqueFd> open_trusted(const std::filesystem::path& folder, const Rules& rules);

}  // namespace tarnwick_core::folder_trust
