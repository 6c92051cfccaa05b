/*
 * Reads the peer's user id of a connected Unix-domain socket from the kernel, through getpeereid
 * on Apple platforms and SO_PEERCRED elsewhere. On failure it returns EF-HELPER-PROTOCOL with
 * errno's system text.
 */
#include "core/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick_core {

Result<uid_t> peer_uid(int stream) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(stream, &uid, &gid) != 0) return fail("EF-HELPER-PROTOCOL", std::system_category().message(errno));
  return uid;
#else
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(stream, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail("EF-HELPER-PROTOCOL", std::system_category().message(errno));
  }
  return credentials.uid;
#endif
}

}  // namespace tarnwick_core
