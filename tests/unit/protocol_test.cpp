/*
 * Exercises the helper's wire protocol over a connected Unix socket pair. A frame is one kind
 * byte, a four-byte little-endian payload length, then the payload; `write_frame` sends one, and
 * `read_frame` returns one or reads into a kept `Frame`. Lengths above `max_frame_len` are refused
 * after the header and before any payload byte. Control messages travel as 'C' frames whose
 * payload is compact JSON from `encode_control`. `parse_control` reads that JSON back, and also
 * accepts an array form and extra keys. Every failure is a `CoreError` coded EF-HELPER-PROTOCOL
 * with a single non-empty "detail" parameter.
 */
#include "core/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "core/unique_fd.h"

namespace {

namespace protocol = tarnwick_core::protocol;
using protocol::Control;
using tarnwick_core::UniqueFd;

// Both ends of a connected Unix-domain stream socket.
struct SocketPair {
  // `near` is the end the tests write to and `far` the end they read from. Resetting either closes
  // it, which is how a test makes the peer hang up.
  UniqueFd near, far;
  SocketPair() {
    int fds[2];
    // SOCK_CLOEXEC keeps both descriptors from being inherited by any program the process execs.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near.reset(fds[0]);
    far.reset(fds[1]);
  }
};

// Views the text's bytes as the unsigned span `write_frame` takes, without copying, so the span is
// valid only while `text` lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE. Checking for one full-length
// send holds only for writes that fit the socket buffer, as the small ones here do.
void send_raw(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Builds a frame header by hand: the kind, then the length least significant byte first. For
// example, 258 (0x102) gives the bytes 0x02, 0x01, 0x00, 0x00.
std::string header(char kind, std::uint32_t length) {
  return {kind, static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
          static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
}

// Non-blocking read of at most 64 bytes. It returns an empty string when nothing is waiting, at
// end of stream or on error, and is used to see what a refused read left in the stream.
std::string recv_some(int fd) {
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Checks the error's shape only: the protocol code and exactly one parameter, "detail", which is
// non-empty.
void expect_protocol_error(const tarnwick_core::CoreError& error) {
  EXPECT_EQ(error.code, "EF-HELPER-PROTOCOL");
  ASSERT_EQ(error.params.size(), 1u);
  EXPECT_FALSE(error.params.at("detail").empty());
}

TEST(FrameTest, FramesRoundTripWithTheirKindAndALittleEndianLength) {
  SocketPair pair;
  // The length is given explicitly because the literal begins with a zero byte and would otherwise
  // end there.
  std::string binary("\0\xff\x01payload", 10);
  std::string long_payload(258, 'x');
  // A 258-byte payload needs two length bytes, so comparing the raw header proves the byte order.
  ASSERT_TRUE(protocol::write_frame(pair.near.get(), 'D', bytes_of(long_payload)));
  char raw_header[5];
  ASSERT_EQ(::recv(pair.far.get(), raw_header, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(raw_header, 5), header('D', 258));
  // Drains that payload so the next reads start on a frame boundary. `long_payload` serves as the
  // buffer.
  ASSERT_EQ(::recv(pair.far.get(), long_payload.data(), 258, MSG_WAITALL), 258);

  // Includes an empty payload and an unknown kind 'X'; both pass through writing and reading
  // unjudged.
  const std::vector<std::pair<std::uint8_t, std::string>> frames = {{'C', "{}"}, {'D', binary}, {'D', ""}, {'X', "?"}};
  for (const auto& [kind, payload] : frames)
    ASSERT_TRUE(protocol::write_frame(pair.near.get(), kind, bytes_of(payload)));
  for (const auto& [kind, payload] : frames) {
    auto frame = protocol::read_frame(pair.far.get());
    ASSERT_TRUE(frame) << frame.error().params["detail"];
    EXPECT_EQ(frame->kind, kind);
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), payload);
  }
  // Read again into one kept frame: each payload is exactly the new one, longer or shorter.
  for (const auto& [kind, payload] : frames)
    ASSERT_TRUE(protocol::write_frame(pair.near.get(), kind, bytes_of(payload)));
  // The kept payload starts longer than any frame below. A read that overwrote without resizing
  // would leave trailing 'x' bytes and fail the comparison.
  protocol::Frame kept{'D', std::vector<std::uint8_t>(300, 'x')};
  for (const auto& [kind, payload] : frames) {
    ASSERT_TRUE(protocol::read_frame(pair.far.get(), kept));
    EXPECT_EQ(kept.kind, kind);
    EXPECT_EQ(std::string(kept.payload.begin(), kept.payload.end()), payload);
  }

  // `write_control` sends a 'C' frame holding the message's compact JSON text.
  ASSERT_TRUE(protocol::write_control(pair.near.get(), Control{Control::PollProgress{}}));
  auto frame = protocol::read_frame(pair.far.get());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 'C');
  EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), R"({"msg":"poll_progress"})");
}

TEST(FrameTest, ReadsTheLargestFrameWholeAndRefusesOneByteMoreBeforeItsPayload) {
  SocketPair pair;
  std::string largest(protocol::max_frame_len, 'z');
  // Writing on another thread lets the reader drain the socket while the largest frame goes out,
  // so a payload bigger than the socket buffer cannot block the writer forever.
  std::thread writer([&] { ASSERT_TRUE(protocol::write_frame(pair.near.get(), 'D', bytes_of(largest))); });
  auto frame = protocol::read_frame(pair.far.get());
  writer.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), protocol::max_frame_len);
  EXPECT_EQ(frame->payload.back(), 'z');

  // The header announces one byte over the limit, followed by four bytes of stray payload.
  send_raw(pair.near.get(), header('C', protocol::max_frame_len + 1) + "rest");
  auto refused = protocol::read_frame(pair.far.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tarnwick_core::CoreError::make("EF-HELPER-PROTOCOL").with("detail", "frame too large"));
  // "rest" is still unread, which shows the refusal came from the header alone.
  EXPECT_EQ(recv_some(pair.far.get()), "rest");
}

TEST(FrameTest, AStreamEndingInsideAFrameIsAnInputOutputError) {
  // Three cuts: nothing at all, three of the five header bytes, and a full header announcing 9
  // bytes followed by only 4.
  for (std::string cut : {std::string(), header('D', 9).substr(0, 3), header('D', 9) + "four"}) {
    SocketPair pair;
    if (!cut.empty()) send_raw(pair.near.get(), cut);
    // Closing the writing end makes the reader see end of stream after whatever was buffered.
    pair.near.reset();
    auto frame = protocol::read_frame(pair.far.get());
    ASSERT_FALSE(frame) << cut.size();
    expect_protocol_error(frame.error());
    // A truncated stream must not be reported as an oversized frame.
    EXPECT_NE(frame.error().params.at("detail"), "frame too large");
  }
}

TEST(FrameTest, WritingToAClosedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.far.reset();
  // With the peer closed, a write that raised SIGPIPE would kill the test process, so reaching the
  // assertion shows the signal is avoided.
  auto sent = protocol::write_control(pair.near.get(), Control{Control::Cancel{}});
  ASSERT_FALSE(sent);
  expect_protocol_error(sent.error());
}

TEST(ControlTest, WritesEachMessageAsCompactJsonThatReadsBackTheSame) {
  // Each case fixes the exact text: "msg" first, then the fields in order, nullopt as null, and
  // the largest uint64 written in full. A quote, backslash, newline and non-ASCII text must
  // survive the escaping.
  const std::vector<std::pair<Control, std::string>> cases = {
      {Control{Control::Hello{"ab12"}}, R"({"msg":"hello","token":"ab12"})"},
      {Control{Control::Ready{}}, R"({"msg":"ready"})"},
      {Control{Control::Segments{67108864, {"aa", "bb"}}},
       R"({"msg":"segments","segment_len":67108864,"hashes":["aa","bb"]})"},
      {Control{Control::Segments{5, {}}}, R"({"msg":"segments","segment_len":5,"hashes":[]})"},
      {Control{Control::Cancel{}}, R"({"msg":"cancel"})"},
      {Control{Control::PollProgress{}}, R"({"msg":"poll_progress"})"},
      {Control{Control::Inject{{{"api_base.txt", "https://x/\n"}, {"n\"q", "é\\"}}}},
       R"({"msg":"inject","files":[{"name":"api_base.txt","text":"https://x/\n"},{"name":"n\"q","text":"é\\"}]})"},
      {Control{Control::Inject{}}, R"({"msg":"inject","files":[]})"},
      {Control{Control::Complete{}}, R"({"msg":"complete"})"},
      {Control{Control::Progress{18446744073709551615u}}, R"({"msg":"progress","written":18446744073709551615})"},
      {Control{Control::VerifyProgress{4096}}, R"({"msg":"verify_progress","read":4096})"},
      {Control{Control::SegmentHashes{{"cc"}}}, R"({"msg":"segment_hashes","hashes":["cc"]})"},
      {Control{Control::InjectDone{{{"claim.json", "dd"}}}},
       R"({"msg":"inject_done","files":[{"name":"claim.json","sha256":"dd"}]})"},
      {Control{Control::Result{"ok", std::nullopt, std::nullopt}},
       R"({"msg":"result","status":"ok","code":null,"detail":null})"},
      {Control{Control::Result{"error", "EF-WRITE-IO", "short write"}},
       R"({"msg":"result","status":"error","code":"EF-WRITE-IO","detail":"short write"})"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(protocol::encode_control(message), text);
    auto read = protocol::parse_control(text);
    ASSERT_TRUE(read) << text << ": " << read.error().params["detail"];
    EXPECT_EQ(*read, message) << text;
  }
}

TEST(ControlTest, ReadsKeysInAnyOrderTheArrayFormAndAbsentOptionalValues) {
  // Covers any key order; unknown keys ignored even when their values repeat keys; absent or null
  // code and detail; surrounding whitespace; the array form with fields by position; and
  // inject_done entries given as pairs or as objects.
  const std::vector<std::pair<std::string, Control>> cases = {
      {R"({"msg":"result","status":"ok"})", Control{Control::Result{"ok", std::nullopt, std::nullopt}}},
      {R"({"status":"failed","code":null,"msg":"result","detail":"d"})",
       Control{Control::Result{"failed", std::nullopt, "d"}}},
      {R"({"msg":"progress","written":7,"extra":[1,{"x":2}]})", Control{Control::Progress{7}}},
      {R"({"msg":"ready","token":5})", Control{Control::Ready{}}},
      {" \t{\"msg\":\"complete\"}\r\n", Control{Control::Complete{}}},
      {R"(["progress",4096])", Control{Control::Progress{4096}}},
      {R"(["ready"])", Control{Control::Ready{}}},
      {R"(["result","ok",null,null])", Control{Control::Result{"ok", std::nullopt, std::nullopt}}},
      {R"(["inject_done",[["a","b"],{"sha256":"d","name":"c"}]])",
       Control{Control::InjectDone{{{"a", "b"}, {"c", "d"}}}}},
      {R"({"msg":"inject","files":[{"text":"t","name":"n","mode":1}]})", Control{Control::Inject{{{"n", "t"}}}}},
      // Values of ignored keys are not judged, repeated keys and all.
      {R"({"msg":"progress","extra":{"a":1,"a":2},"written":3})", Control{Control::Progress{3}}},
      {R"({"msg":"inject","files":[{"text":"t","name":"n","mode":{"m":1,"m":2}}]})",
       Control{Control::Inject{{{"n", "t"}}}}},
  };
  for (const auto& [text, message] : cases) {
    auto read = protocol::parse_control(text);
    ASSERT_TRUE(read) << text << ": " << read.error().params["detail"];
    EXPECT_EQ(*read, message) << text;
  }
}

TEST(ControlTest, RefusesPayloadsThatAreNotExactlyOneWellFormedMessage) {
  // Refused: empty or blank text, a miscased or missing name, repeated keys in a message or file
  // entry, a `written` that is negative, fractional, in exponent form or 2^64, missing or null
  // required fields, wrongly typed values, trailing text after the message, arrays of the wrong
  // length, other top-level values, and a trailing zero byte.
  const std::vector<std::string> refused = {
      "",
      " \n",
      R"({"msg":"Ready"})",
      R"({"status":"ok"})",
      R"({"msg":"ready","msg":"ready"})",
      R"({"msg":7})",
      R"({"msg":"progress","written":1,"written":2})",
      R"({"msg":"progress","written":-1})",
      R"({"msg":"progress","written":1.5})",
      R"({"msg":"progress","written":1e3})",
      R"({"msg":"progress","written":18446744073709551616})",
      R"({"msg":"progress"})",
      R"({"msg":"hello","token":null})",
      R"({"msg":"result","code":"EF-X"})",
      R"({"msg":"result","status":"no","code":3})",
      R"({"msg":"segments","segment_len":1,"hashes":["a",2]})",
      R"({"msg":"inject","files":[{"name":"n"}]})",
      R"({"msg":"inject","files":[{"name":"n","text":"t","name":"m"}]})",
      R"(["inject",[{"name":"n","text":"t","text":"u"}]])",
      R"({"msg":"inject_done","files":[["n"]]})",
      R"({"msg":"ready"}{"msg":"ready"})",
      R"({"msg":"ready"} x)",
      R"(["ready",1])",
      R"(["progress"])",
      R"(["result","ok"])",
      R"([])",
      R"("ready")",
      "null",
      "3",
      std::string("{\"msg\":\"ready\"}\0", 16),
  };
  for (const std::string& text : refused) {
    auto read = protocol::parse_control(text);
    ASSERT_FALSE(read) << text;
    expect_protocol_error(read.error());
  }
}

}  // namespace
