#include "helper/fs_ids.h"

#include <sys/fsuid.h>

#include <cerrno>

namespace tarnwick_helper {

int as_fs_user(uid_t uid, gid_t gid, const std::function<int()>& act) {
  const auto old_uid = static_cast<uid_t>(::setfsuid(uid));
  const auto old_gid = static_cast<gid_t>(::setfsgid(gid));
  // setfsuid answers the previous id whatever happened; asking again tells whether it took.
  const bool switched = static_cast<uid_t>(::setfsuid(uid)) == uid && static_cast<gid_t>(::setfsgid(gid)) == gid;
  const int done = switched ? act() : -1;
  const int error_number = switched ? errno : EPERM;
  ::setfsgid(old_gid);
  ::setfsuid(old_uid);
  errno = error_number;
  return done;
}

}  // namespace tarnwick_helper
