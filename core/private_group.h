#pragma once

#include <sys/types.h>

// Whether a group lets no account but one act through it, read from the system's account and
// group databases (whatever sources the system is set to use).
namespace tarnwick_core::private_group {

// True when `group` is the primary group of `user`'s account and of no other account, and lists no
// member but that account. False when any of it cannot be read: a group not known to be private
// is taken as shared.
bool only_member(gid_t group, uid_t user);

}  // namespace tarnwick_core::private_group
