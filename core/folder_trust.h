#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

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

// Permission bits as four octal digits, as in "0700".
std::string octal_mode(mode_t mode);

// Walks the absolute `folder` from "/" one folder at a time, never through a symbolic link unless
// it and the folder holding it belong to root, and answers the last folder's descriptor. Every
// folder on the way belongs to root or to the user and is writable by no one else, unless it is a
// root-owned sticky folder (as /tmp is); the last one belongs to the user. Only the descriptors that
// were checked are used, so a name swapped during the walk changes nothing.
Result<UniqueFd> open_trusted(const std::filesystem::path& folder, const Rules& rules);

}  // namespace tarnwick_core::folder_trust
