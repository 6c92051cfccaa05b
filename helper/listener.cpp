#include "helper/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarnwick_helper {

namespace {

using tarnwick_core::UniqueFd;

std::unexpected<tarnwick_core::CoreError> socket_failure(std::string_view what) {
  return tarnwick_core::fail("EF-HELPER-PROTOCOL", std::string(what) + ": " + std::system_category().message(errno));
}

}  // namespace

Result<UniqueFd> listen_at(const std::string& path, uid_t owner) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return tarnwick_core::fail("EF-HELPER-PROTOCOL", "socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return socket_failure("socket");
  // Created private, then handed to the user; lchown never follows a link planted in its place.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::umask(old_mask);
  if (bound != 0) return socket_failure("bind");
  if (::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) return socket_failure("chown");
  if (::listen(fd.get(), 4) != 0) return socket_failure("listen");
  return fd;
}

Result<UniqueFd> accept_one(int listener, std::chrono::milliseconds limit,
                            const std::function<bool(const Peer&)>& allowed) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tarnwick_core::fail("EF-HELPER-PROTOCOL", "no connection in time");
    pollfd waiting{listener, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return socket_failure("poll");
    if (ready <= 0) continue;
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    if (allowed(Peer{credentials.pid, credentials.uid})) return connection;
  }
}

}  // namespace tarnwick_helper
