// libFuzzer target for the helper channel as the program reads it: a stream of frames, each control
// payload read as a message. Every fault must be a clean "EF-HELPER-PROTOCOL".
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/protocol.h"

namespace {

void expect_protocol_error(const tarnwick_core::CoreError& error) {
  if (error.code != "EF-HELPER-PROTOCOL" || !error.params.contains("detail")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = tarnwick_core::protocol;
  // The input as one control payload.
  auto message = protocol::parse_control(std::span<const std::uint8_t>(data, size));
  if (message) {
    auto again = protocol::parse_control(protocol::encode_control(*message));
    if (!again || *again != *message) __builtin_trap();
  } else {
    expect_protocol_error(message.error());
  }
  // The input as the bytes of a stream of frames.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  int buffer = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const bool sent = write(pair[1], data, size) == static_cast<ssize_t>(size);
  close(pair[1]);
  if (sent) {
    for (;;) {
      auto frame = protocol::read_frame(pair[0]);
      if (!frame) {
        expect_protocol_error(frame.error());
        break;
      }
      if (frame->kind == 'C') {
        auto read = protocol::parse_control(frame->payload);
        if (!read) expect_protocol_error(read.error());
      }
    }
  }
  close(pair[0]);
  return 0;
}
