#include "core/socket_buffers.h"

#include <sys/socket.h>

namespace tarnwick_core {

void widen_socket_buffers(int fd) {
  const int bytes = channel_buffer_bytes;
  // The forcing options pass the system's ceiling and need privilege; the plain ones stop at it.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

}  // namespace tarnwick_core
