/*
 * Moves length-prefixed frames over a stream socket. read_exact and write_all loop over recv and
 * send until the whole span has moved, retrying on EINTR. read_frame and write_frame handle the
 * five-byte header: a kind byte, then a little-endian length. write_control encodes a message to
 * JSON and sends it as a kind_control frame. Every failure is built by io or fail as
 * "EF-HELPER-PROTOCOL".
 */
#include "core/protocol.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

namespace tarnwick_core::protocol {

namespace {

std::string errno_text(int error) {
  // A socket with a time limit reports EAGAIN or EWOULDBLOCK when the limit passes; that case gets
  // stalled_detail instead of the system text.
  if (error == EAGAIN || error == EWOULDBLOCK) return std::string(stalled_detail);
  return std::system_category().message(error);
}

// Fills the whole buffer or fails; an end of stream part-way is a failure too.
Result<void> read_exact(int stream, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::recv(stream, buffer.data() + got, buffer.size() - got, 0);
    // A signal that interrupts the call restarts it with the same remaining span.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io(errno_text(errno)));
    if (n == 0) {
      return std::unexpected(
          io("end of stream after " + std::to_string(got) + " of " + std::to_string(buffer.size()) + " bytes"));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// MSG_NOSIGNAL: a closed peer gives EPIPE here instead of killing the process.
Result<void> write_all(int stream, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(stream, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io(errno_text(errno)));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

CoreError io(std::string_view error_text) {
  return CoreError::make("EF-HELPER-PROTOCOL").with("detail", std::string(error_text));
}

Result<Frame> read_frame(int stream) {
  Frame frame;
  if (auto ok = read_frame(stream, frame); !ok) return std::unexpected(ok.error());
  return frame;
}

Result<void> read_frame(int stream, Frame& into) {
  std::array<std::uint8_t, frame_header_len> header{};
  if (auto ok = read_exact(stream, header); !ok) return ok;
  // Bytes 1 to 4 are little-endian, so the header 'D' 00 00 10 00 gives 0x00100000 = 1,048,576.
  std::uint32_t length = std::uint32_t{header[1]} | std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]} << 16 |
                         std::uint32_t{header[4]} << 24;
  // Checked before resize, so a corrupt header cannot make the reader reserve up to 4 GiB.
  if (length > max_frame_len) return fail("EF-HELPER-PROTOCOL", "frame too large");
  into.kind = header[0];
  // Resizing the caller's frame keeps its earlier capacity, so frames of equal or smaller size
  // reuse the buffer.
  into.payload.resize(length);
  return read_exact(stream, into.payload);
}

Result<void> write_frame(int stream, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // The length field has 32 bits; a longer payload cannot be framed at all.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return fail("EF-HELPER-PROTOCOL", "frame too large");
  auto length = static_cast<std::uint32_t>(payload.size());
  // The same layout read_frame decodes, lowest byte of the length first.
  const std::array<std::uint8_t, frame_header_len> header{
      kind, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  // The header and payload go in separate sends, so the payload is sent from the caller's bytes
  // without being copied next to the header.
  if (auto ok = write_all(stream, header); !ok) return ok;
  return write_all(stream, payload);
}

Result<void> write_control(int stream, const Control& message) {
  std::string text = encode_control(message);
  return write_frame(stream, kind_control, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tarnwick_core::protocol
