/*
 * Acts as the client end of a stream socket to a root-owned helper. connect opens the socket,
 * refuses any peer that is not uid 0, widens the buffers and sets a silence limit on the socket.
 * Each public step then sends control or data frames and reads control answers until it gets the
 * expected message or a failing result. Errors from a step pass through named, which rewrites a
 * stall into text giving the limit. A failed send goes through helper_reason_or, which prefers a
 * failing result the helper has already sent over the local send error.
 */
#include "core/helper_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/peer_credentials.h"
#include "core/socket_buffers.h"

namespace tarnwick_core::helper_client {

namespace {

using protocol::Control;

// Every connection failure shares the protocol code and carries a "connect: " prefix.
std::unexpected<CoreError> connect_error(std::string text) { return fail("EF-HELPER-PROTOCOL", "connect: " + text); }

std::unexpected<CoreError> unexpected_control() {
  return fail("EF-HELPER-PROTOCOL", "unexpected control frame from helper");
}

}  // namespace

Result<PipeClient> PipeClient::connect(const std::string& path, std::chrono::milliseconds silence_limit) {
  auto stream = connect_socket(path);
  if (!stream) return std::unexpected(stream.error());
  return from_root_peer(std::move(*stream), silence_limit);
}

Result<UniqueFd> PipeClient::connect_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that does not fit would otherwise be cut short and reach some other socket.
  if (path.size() >= sizeof(address.sun_path)) return connect_error(std::system_category().message(ENAMETOOLONG));
  // The zeroed address keeps a closing zero after the copied path, since the path is shorter than
  // sun_path.
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.valid()) return connect_error(std::system_category().message(errno));
  if (::connect(stream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return connect_error(std::system_category().message(errno));
  }
  return stream;
}

Result<PipeClient> PipeClient::from_root_peer(UniqueFd stream, std::chrono::milliseconds silence_limit) {
  // Whoever listens gets the token and the whole image: only the root helper may.
  auto uid = peer_uid(stream.get());
  // The peer's own error detail is carried into the refusal.
  if (!uid) return fail("EF-HELPER-PROTOCOL", "helper credentials unreadable: " + uid.error().params.at("detail"));
  if (*uid != 0) {
    return fail("EF-HELPER-PROTOCOL", "helper socket held by uid " + std::to_string(*uid) + ", not root: refused");
  }
  widen_socket_buffers(stream.get());
  // A helper that neither answers nor closes the connection must not hold the write for ever.
  if (!limit_socket_silence(stream.get(), silence_limit)) {
    return connect_error(std::system_category().message(errno));
  }
  return PipeClient(std::move(stream), silence_limit);
}

// Only a protocol error whose detail is the stall detail is rewritten; every other error passes
// through unchanged. With a 2500 ms limit, "%g" gives "2.5", so the text reads "helper silent for
// 2.5 s: write given up".
CoreError PipeClient::named(CoreError error) const {
  const auto detail = error.params.find("detail");
  if (error.code != "EF-HELPER-PROTOCOL" || detail == error.params.end() ||
      detail->second != protocol::stalled_detail) {
    return error;
  }
  const auto secs = std::chrono::duration<double>(silence_limit_).count();
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", secs);
  return std::move(error).with("detail", std::string("helper silent for ") + limit + " s: write given up");
}

Result<Control> PipeClient::read_control() {
  auto frame = protocol::read_frame(stream_.get());
  if (!frame) return std::unexpected(named(frame.error()));
  // The helper may send only control frames; a data frame is a protocol error.
  if (frame->kind != protocol::kind_control) return fail("EF-HELPER-PROTOCOL", "unexpected data frame from helper");
  return protocol::parse_control(frame->payload);
}

Result<void> PipeClient::result_to_err(const Control& message) {
  const auto* result = message.get_if<Control::Result>();
  // Any message that is not a result is an unexpected control frame.
  if (!result) return unexpected_control();
  if (result->status == "ok") return {};
  // A failing result keeps the helper's code when it gives one, else the protocol code, with an
  // empty detail when none is sent.
  return std::unexpected(
      CoreError::make(result->code.value_or("EF-HELPER-PROTOCOL")).with("detail", result->detail.value_or("")));
}

Result<void> PipeClient::send_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  auto sent = protocol::write_frame(stream_.get(), kind, payload);
  // A write failure may be caused by the helper refusing, so its reason is looked for first.
  if (!sent) return std::unexpected(helper_reason_or(std::move(sent.error())));
  return {};
}

Result<void> PipeClient::send_control(const Control& message) {
  auto sent = protocol::write_control(stream_.get(), message);
  if (!sent) return std::unexpected(helper_reason_or(std::move(sent.error())));
  return {};
}

// Reads what is left on the socket until its end, a fault or the grace runs out; the first failing
// "result" is the helper's reason. Progress and other answers before it are passed over.
CoreError PipeClient::helper_reason_or(CoreError send_error) {
  const auto deadline = std::chrono::steady_clock::now() + answer_grace;
  std::optional<CoreError> reason;
  while (!reason) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each pass sets the read timeout to the time still left. The loop stops once the time is up
    // or the timeout cannot be set.
    if (left <= std::chrono::milliseconds::zero() || !limit_socket_reads(stream_.get(), left)) break;
    auto answer = read_control();
    // End of stream, a read fault or a timeout all end the search.
    if (!answer) break;
    const auto* result = answer->get_if<Control::Result>();
    if (result && result->status != "ok") reason = result_to_err(*answer).error();
  }
  (void)limit_socket_silence(stream_.get(), silence_limit_);
  return reason ? std::move(*reason) : std::move(send_error);
}

Result<void> PipeClient::hello(const std::string& token) {
  // The send error goes through named, so a stall reads with the limit.
  if (auto sent = send_control(Control{Control::Hello{token}}); !sent) return named(sent);
  auto answer = read_control();
  if (!answer) return std::unexpected(answer.error());
  // A Ready answer accepts the token. Otherwise an "ok" result also succeeds, and any other
  // message fails through result_to_err.
  if (answer->get_if<Control::Ready>()) return {};
  return result_to_err(*answer);
}

Result<void> PipeClient::send_data(std::span<const std::uint8_t> bytes, const pipeline::CountReport& on_progress) {
  // Wrapped so that a stalled write names the silence limit.
  return named(send_frames(bytes, on_progress));
}

Result<void> PipeClient::send_frames(std::span<const std::uint8_t> bytes, const pipeline::CountReport& on_progress) {
  while (!bytes.empty()) {
    // Data goes out in frames of at most max_data_frame bytes: a buffer of two and a half frames'
    // size becomes three frames, the last one half full.
    auto chunk = bytes.first(std::min(bytes.size(), max_data_frame));
    if (auto sent = send_frame(protocol::kind_data, chunk); !sent) return sent;
    bytes = bytes.subspan(chunk.size());
    ++data_frames_sent_;
    // The counter is kept across calls, so polls fall on every frames_per_poll-th frame sent in
    // total, not per call.
    if (data_frames_sent_ % frames_per_poll == 0) {
      if (auto polled = poll_progress(on_progress); !polled) return polled;
    }
  }
  return {};
}

Result<void> PipeClient::poll_progress(const pipeline::CountReport& on_progress) {
  if (auto sent = send_control(Control{Control::PollProgress{}}); !sent) return sent;
  auto answer = read_control();
  if (!answer) return std::unexpected(answer.error());
  if (const auto* progress = answer->get_if<Control::Progress>()) {
    // A progress answer is reported; any other answer goes through result_to_err, where an "ok"
    // result passes without a report.
    if (on_progress) on_progress(progress->written);
    return {};
  }
  return result_to_err(*answer);
}

Result<std::vector<std::string>> PipeClient::exchange_segments(const pipeline::SegmentTable& table,
                                                               const pipeline::CountReport& on_verify) {
  return named(await_segments(table, on_verify));
}

Result<std::vector<std::string>> PipeClient::await_segments(const pipeline::SegmentTable& table,
                                                            const pipeline::CountReport& on_verify) {
  auto sent = send_control(Control{Control::Segments{table.segment_len, table.hashes}});
  if (!sent) return std::unexpected(sent.error());
  // Loops until the helper sends the segment hashes. Verify progress is reported and "ok" results
  // are passed over, while a failing result or any other message ends the exchange with an error.
  for (;;) {
    auto answer = read_control();
    if (!answer) return std::unexpected(answer.error());
    if (const auto* verified = answer->get_if<Control::VerifyProgress>()) {
      if (on_verify) on_verify(verified->read);
    } else if (auto* hashes = answer->get_if<Control::SegmentHashes>()) {
      return std::move(hashes->hashes);
    } else if (auto ok = result_to_err(*answer); !ok) {
      return std::unexpected(ok.error());
    }
  }
}

Result<std::vector<protocol::InjectHashMsg>> PipeClient::finish(const std::vector<protocol::InjectFileMsg>& files) {
  return named(await_injected(files));
}

Result<std::vector<protocol::InjectHashMsg>> PipeClient::await_injected(
    const std::vector<protocol::InjectFileMsg>& files) {
  // With no files, the Complete message is sent and no answer is read.
  if (files.empty()) {
    auto sent = send_control(Control{Control::Complete{}});
    if (!sent) return std::unexpected(sent.error());
    return std::vector<protocol::InjectHashMsg>{};
  }
  auto sent = send_control(Control{Control::Inject{files}});
  if (!sent) return std::unexpected(sent.error());
  for (;;) {
    auto answer = read_control();
    if (!answer) return std::unexpected(answer.error());
    if (auto* done = answer->get_if<Control::InjectDone>()) return std::move(done->files);
    // "ok" results are passed over until InjectDone arrives; a failing result or any other message
    // ends the wait.
    if (auto ok = result_to_err(*answer); !ok) return std::unexpected(ok.error());
  }
}

// A failed write is ignored and no answer is read.
void PipeClient::cancel() { (void)protocol::write_control(stream_.get(), Control{Control::Cancel{}}); }

}  // namespace tarnwick_core::helper_client
