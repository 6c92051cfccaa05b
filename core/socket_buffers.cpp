/*
 * Tunes socket options on an open descriptor. It asks for larger send and receive buffers, falling
 * back from the forcing options to the plain ones when refused. It also sets read and write
 * timeouts from a millisecond limit.
 */
#include "core/socket_buffers.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace tarnwick_core {

void widen_socket_buffers(int fd) {
  const int bytes = channel_buffer_bytes;
  // The forcing options pass the system's ceiling and need privilege; the plain ones stop at it.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

namespace {

bool set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // The limit is split into whole seconds and leftover microseconds for timeval; 1500 ms gives {1,
  // 500000}.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit - secs);
  const timeval value{static_cast<time_t>(secs.count()), static_cast<suseconds_t>(micros.count())};
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

bool limit_socket_silence(int fd, std::chrono::milliseconds limit) {
  // The read limit is set first. If it fails, no write limit is tried, while a read limit already
  // set stays in place.
  return limit_socket_reads(fd, limit) && set_time_limit(fd, SO_SNDTIMEO, limit);
}

bool limit_socket_reads(int fd, std::chrono::milliseconds limit) { return set_time_limit(fd, SO_RCVTIMEO, limit); }

}  // namespace tarnwick_core
