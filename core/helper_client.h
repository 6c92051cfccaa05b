#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/helper_transport.h"
#include "core/protocol.h"
#include "core/unique_fd.h"

// The program's end of the write helper's channel: one connected Unix-domain stream socket.
namespace tarnwick_core::helper_client {

// Largest image frame the program sends.
inline constexpr std::size_t max_data_frame = 1'048'576;
// A progress poll follows every this many data frames of the session.
inline constexpr std::uint32_t frames_per_poll = 4;
// How long the helper may send and take nothing before the write is given up: long enough for a
// slow but healthy card to flush or read back a segment.
inline constexpr std::chrono::milliseconds default_silence_limit = std::chrono::seconds(120);
// How long a failed send waits for what the helper answered before it hung up. Its answer is already
// on the socket by then; the bound only keeps a helper that stays silent from holding the failure.
inline constexpr std::chrono::milliseconds answer_grace = std::chrono::seconds(2);

class PipeClient final : public pipeline::HelperTransport {
 public:
  // Connects to the session's socket and takes it only when root listens on it (from_root_peer).
  // A failure to connect has the detail "connect: " and the system's text.
  static Result<PipeClient> connect(const std::string& path,
                                    std::chrono::milliseconds silence_limit = default_silence_limit);
  // The connection alone, not yet trusted; a failure's detail is "connect: " and the system's text.
  static Result<UniqueFd> connect_socket(const std::string& path);
  // The client on a connected socket whose listener the kernel shows as root's; any other user's
  // listener is refused before a byte is sent ("EF-HELPER-PROTOCOL"). Every later read or write
  // fails once the helper has been silent for `silence_limit`.
  static Result<PipeClient> from_root_peer(UniqueFd stream,
                                           std::chrono::milliseconds silence_limit = default_silence_limit);

  Result<void> hello(const std::string& token) override;
  Result<void> send_data(std::span<const std::uint8_t> bytes, const pipeline::CountReport& on_progress) override;
  Result<std::vector<std::string>> exchange_segments(const pipeline::SegmentTable& table,
                                                     const pipeline::CountReport& on_verify) override;
  Result<std::vector<protocol::InjectHashMsg>> finish(const std::vector<protocol::InjectFileMsg>& files) override;
  void cancel() override;

  // One control message from the helper; a data frame is a protocol fault.
  Result<protocol::Control> read_control();
  // For a message the operation was not waiting for: a "result" of "ok" passes, any other "result"
  // becomes the helper's own error, anything else is a protocol fault.
  static Result<void> result_to_err(const protocol::Control& message);

  std::uint32_t data_frames_sent() const { return data_frames_sent_; }

 private:
  PipeClient(UniqueFd stream, std::chrono::milliseconds silence_limit)
      : stream_(std::move(stream)), silence_limit_(silence_limit) {}
  // A failed send gives the helper's own reason when it sent one: a helper that fails ends the session
  // with a "result" and hangs up, so the program, often still sending, finds a closed connection
  // while that answer waits unread.
  Result<void> send_frame(std::uint8_t kind, std::span<const std::uint8_t> payload);
  Result<void> send_control(const protocol::Control& message);
  CoreError helper_reason_or(CoreError send_error);
  Result<void> poll_progress(const pipeline::CountReport& on_progress);
  Result<void> send_frames(std::span<const std::uint8_t> bytes, const pipeline::CountReport& on_progress);
  Result<std::vector<std::string>> await_segments(const pipeline::SegmentTable& table,
                                                  const pipeline::CountReport& on_verify);
  Result<std::vector<protocol::InjectHashMsg>> await_injected(const std::vector<protocol::InjectFileMsg>& files);
  // A time-out on the socket, told as what it means for the write.
  CoreError named(CoreError error) const;
  template <class T>
  Result<T> named(Result<T> result) const {
    if (result) return result;
    return std::unexpected(named(std::move(result.error())));
  }

  UniqueFd stream_;
  std::chrono::milliseconds silence_limit_;
  std::uint32_t data_frames_sent_ = 0;  // across the whole session; wraps
};

}  // namespace tarnwick_core::helper_client
