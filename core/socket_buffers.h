#pragma once

#include <chrono>
#include <cstddef>

namespace tarnwick_core {

// Room on the write helper's channel: enough image data in flight that neither end waits for the
// other except at the progress polls.
inline constexpr int channel_buffer_bytes = 8 * 1024 * 1024;

// Asks for send and receive buffers of channel_buffer_bytes on a socket, beyond the system's
// ceiling where the process may. Best effort: a socket keeps what it has when refused.
void widen_socket_buffers(int fd);

// Makes every later read and write on the socket fail (as stalled) once nothing has moved for
// `limit`, so that a silent peer cannot hold this end for ever. False when the system refuses.
bool limit_socket_silence(int fd, std::chrono::milliseconds limit);
// The same for reads alone. False when the system refuses.
bool limit_socket_reads(int fd, std::chrono::milliseconds limit);

}  // namespace tarnwick_core
