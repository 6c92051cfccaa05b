#include "helper/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "helper/fs_ids.h"
#include "helper/program_watch.h"

namespace tarnwick_helper {

namespace {

using std::chrono::milliseconds;
using tarnwick_core::UniqueFd;

std::unexpected<tarnwick_core::CoreError> socket_failure(std::string_view what) {
  return tarnwick_core::fail("EF-HELPER-PROTOCOL", std::string(what) + ": " + std::system_category().message(errno));
}

constexpr milliseconds first_pause{10};
constexpr milliseconds longest_pause{1000};

int plain_accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

// A failure that says nothing about the listener itself: try again at once.
bool passing(int error_number) {
  return error_number == EINTR || error_number == ECONNABORTED || error_number == EAGAIN;
}

// What it makes in the folder is `owner`'s, in the folder's group. The listener's peer credentials
// stay root's: they are those of the process that listens, not of the file.
Result<void> bind_as(uid_t owner, int folder, const std::function<int()>& make) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) return socket_failure("socket folder");
  if (as_fs_user(owner, info.st_gid, make) != 0) return socket_failure("bind");
  return {};
}

}  // namespace

Result<UniqueFd> listen_in(const SocketPlace& place, uid_t owner) {
  // Made through the checked folder's descriptor, so that the socket lands in that very folder.
  const std::string path = "/proc/self/fd/" + std::to_string(place.folder.get()) + "/" + place.name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return tarnwick_core::fail("EF-HELPER-PROTOCOL", "socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return socket_failure("socket");
  // Made as the user's own from the start, private to them, and never handed over by name later:
  // a name can be swapped for a link to another file between the making and a change of owner.
  const mode_t old_mask = ::umask(0177);
  auto bound = bind_as(owner, place.folder.get(),
                       [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)); });
  ::umask(old_mask);
  if (!bound) return std::unexpected(bound.error());
  if (::listen(fd.get(), 4) != 0) return socket_failure("listen");
  return fd;
}

Result<UniqueFd> accept_one(int listener, milliseconds limit, const std::function<bool(const Peer&)>& allowed,
                            const AcceptFn& accept_fn, int program_gone) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  milliseconds pause{0};
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tarnwick_core::fail("EF-HELPER-PROTOCOL", "no connection in time");
    // A negative descriptor is left out by poll.
    pollfd waiting[] = {{listener, POLLIN, 0}, {program_gone, POLLIN, 0}};
    const int ready = ::poll(waiting, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return socket_failure("poll");
    if (ready <= 0) continue;
    if (waiting[1].revents != 0) return program_ended_before_connecting();
    if (waiting[0].revents == 0) continue;
    UniqueFd connection(accept_fn ? accept_fn(listener) : plain_accept(listener));
    if (!connection.valid()) {
      if (passing(errno)) continue;
      // Out of descriptors or memory: the connection waits in the queue until the next try.
      pause = std::clamp(pause * 2, first_pause, longest_pause);
      std::this_thread::sleep_for(std::min(pause, left));
      continue;
    }
    pause = milliseconds{0};
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    if (allowed(Peer{credentials.pid, credentials.uid})) return connection;
  }
}

}  // namespace tarnwick_helper
