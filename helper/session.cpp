/*
 * Drives one write session over a connected stream: the hello with its token check, the image
 * bytes written to the card, the segment read-back, and then the setup files. Session holds the
 * card, its writer and the counters. run reads frames into one reused buffer and sends each frame
 * to take_data or take_control until a message sets ended_. The order of the steps is kept by
 * state: data is refused once verified_ is set, setup files are refused before it, and the
 * read-back needs every expected byte. run_session bounds how long the socket may stay silent,
 * runs the session, and reports a failure to the program as an error result.
 */
#include "helper/session.h"

#include <optional>
#include <vector>

#include "core/socket_buffers.h"
#include "helper/card_files.h"
#include "helper/card_writer.h"
#include "helper/read_back.h"
#include "helper/ticket_checks.h"

namespace tarnwick_helper {

namespace {

using tarnwick_core::fail;
using tarnwick_core::protocol::Control;
using tarnwick_core::protocol::Ticket;

class Session {
 public:
  Session(int stream, const Ticket& ticket, const SessionDeps& deps) : stream_(stream), ticket_(ticket), deps_(deps) {}

  // No frame is read before greet succeeds, and the first error from any step ends the session and
  // is returned.
  Result<void> run() {
    if (auto ok = greet(); !ok) return ok;
    // One frame buffer for the whole image: the payload is not allocated anew per frame.
    tarnwick_core::protocol::Frame frame;
    while (!ended_) {
      if (auto read = tarnwick_core::protocol::read_frame(stream_, frame); !read) return read;
      auto handled =
          frame.kind == tarnwick_core::protocol::kind_data ? take_data(frame.payload) : take_control(frame.payload);
      if (!handled) return handled;
    }
    return {};
  }

 private:
  Result<void> send(Control::Message message) {
    return tarnwick_core::protocol::write_control(stream_, Control{std::move(message)});
  }

  Result<void> greet() {
    auto frame = tarnwick_core::protocol::read_frame(stream_);
    if (!frame) return std::unexpected(frame.error());
    if (frame->kind != tarnwick_core::protocol::kind_control) return fail("EF-HELPER-PROTOCOL", "expected hello");
    auto message = tarnwick_core::protocol::parse_control(frame->payload);
    if (!message) return std::unexpected(message.error());
    const auto* hello = message->get_if<Control::Hello>();
    if (!hello) return fail("EF-HELPER-PROTOCOL", "expected hello");
    // The token is checked before the card is opened, so a wrong token, an expired ticket or an
    // unsupported mode leaves the card untouched.
    if (auto ok = check_hello(ticket_, hello->token, deps_.now_unix()); !ok) return ok;
    auto card = deps_.open_card();
    if (!card) return std::unexpected(card.error());
    card_.emplace(std::move(*card));
    writer_.emplace(*card_);
    return send(Control::Ready{});
  }

  Result<void> take_data(std::span<const std::uint8_t> bytes) {
    if (verified_) return fail("EF-HELPER-PROTOCOL", "image bytes after the read-back");
    // Written as a subtraction because received_ never exceeds expect_bytes, so nothing can
    // overflow. For example, with 100 expected and 90 received, a 20-byte frame is refused.
    if (bytes.size() > ticket_.expect_bytes - received_) {
      return fail("EF-HELPER-PROTOCOL", "more image bytes than the ticket allows");
    }
    if (auto ok = writer_->append(bytes); !ok) return ok;
    // received_ counts bytes handed to the writer; what has reached the card is asked of the
    // writer in report_written.
    received_ += bytes.size();
    return {};
  }

  // What the card holds of the image so far; the card's write fault, once there is one.
  Result<void> report_written() {
    // After the read-back writer_ is empty, and received_ then equals expect_bytes.
    if (!writer_) return send(Control::Progress{received_});
    if (auto ok = writer_->status(); !ok) return ok;
    return send(Control::Progress{writer_->written()});
  }

  Result<void> take_control(std::span<const std::uint8_t> payload) {
    auto message = tarnwick_core::protocol::parse_control(payload);
    if (!message) return std::unexpected(message.error());
    if (message->get_if<Control::PollProgress>()) return report_written();
    if (const auto* segments = message->get_if<Control::Segments>()) return read_back(segments->segment_len);
    if (const auto* inject = message->get_if<Control::Inject>()) return place(inject->files);
    // Complete and cancel end the session with success.
    if (message->get_if<Control::Complete>() || message->get_if<Control::Cancel>()) {
      ended_ = true;
      return {};
    }
    if (const auto* result = message->get_if<Control::Result>()) {
      // A result of "ok" lets the session go on, for instance to the setup files. Any other status
      // ends it, still with success.
      ended_ = result->status != "ok";
      return {};
    }
    return fail("EF-HELPER-PROTOCOL", "unexpected " + std::string(message->name()) + " from the program");
  }

  Result<void> read_back(std::uint64_t segment_len) {
    // The segment length is checked before the writer is finished, so a bad length is refused
    // before anything is read back.
    if (auto ok = check_segment_len(ticket_.expect_bytes, segment_len); !ok) return ok;
    if (received_ != ticket_.expect_bytes) {
      return fail("EF-WRITE-IO", "image ended after " + std::to_string(received_) + " of " +
                                     std::to_string(ticket_.expect_bytes) + " bytes");
    }
    // The writer is finished and dropped before the card is read. A second segments request finds
    // writer_ empty and goes straight to reading.
    if (writer_) {
      if (auto ok = writer_->finish(); !ok) return ok;
      writer_.reset();
    }
    if (auto ok = card_->settle(); !ok) return ok;
    if (auto ok = card_->check_medium(); !ok) return ok;
    // The program holds the whole digest already; only the segments are compared.
    auto hashes = hash_card_segments(*card_, received_, segment_len,
                                     [this](std::uint64_t read) { return send(Control::VerifyProgress{read}); });
    if (!hashes) return std::unexpected(hashes.error());
    // The medium is checked again after hashing, so a card changed during the read-back fails
    // instead of being marked verified.
    if (auto ok = card_->check_medium(); !ok) return ok;
    // Once set, further image bytes are refused and setup files are allowed.
    verified_ = true;
    return send(Control::SegmentHashes{std::move(*hashes)});
  }

  Result<void> place(const std::vector<tarnwick_core::protocol::InjectFileMsg>& files) {
    if (!verified_) return fail("EF-HELPER-PROTOCOL", "setup files before the read-back");
    if (auto ok = card_->check_medium(); !ok) return ok;
    // The partition is found by reading the card through card_.
    auto offset =
        first_fat_partition([this](std::uint64_t at, std::span<std::uint8_t> out) { return card_->read_at(at, out); });
    if (!offset) return std::unexpected(offset.error());
    auto read_back = place_files(*card_, *offset, files);
    if (!read_back) return std::unexpected(read_back.error());
    // Placing the setup files ends the session; no later message is read.
    ended_ = true;
    return send(Control::InjectDone{std::move(*read_back)});
  }

  int stream_;
  // These references must outlive the Session. run_session keeps it only for the duration of its
  // own call.
  const Ticket& ticket_;
  const SessionDeps& deps_;
  std::optional<Card> card_;
  // Declared after the card, which it writes to, so that it stops first.
  std::optional<CardWriter> writer_;
  std::uint64_t received_ = 0;
  bool verified_ = false;
  bool ended_ = false;
};

}  // namespace

Result<void> run_session(int stream, const Ticket& ticket, const SessionDeps& deps) {
  // The result of widening the buffers is not checked; the session goes on either way.
  tarnwick_core::widen_socket_buffers(stream);
  // A program that goes silent, even inside a frame, must not keep the card open for ever.
  if (!tarnwick_core::limit_socket_silence(stream, deps.silence_limit)) {
    return fail("EF-HELPER-PROTOCOL", "cannot bound the wait for the program");
  }
  auto outcome = Session(stream, ticket, deps).run();
  if (!outcome) {
    const auto& e = outcome.error();
    auto detail = e.params.find("detail");
    // Best effort: the program may already be gone.
    (void)tarnwick_core::protocol::write_control(
        stream, Control{Control::Result{"error", e.code,
                                        detail == e.params.end() ? std::nullopt : std::optional(detail->second)}});
  }
  // The session's own error is returned whether or not the error result reached the program.
  return outcome;
}

}  // namespace tarnwick_helper
