/*
 * Tests PipeClient, the program's end of the helper channel, against HelperPeer, a thread that
 * accepts one connection on a real Unix socket, records every frame and answers through a Handler.
 * helper() builds the usual handler: Ready for hello, Progress{0} for poll_progress, silence
 * otherwise, with a tweak that can answer first. raw_frame writes frames by hand as a kind byte, a
 * 4-byte little-endian length and the payload, so tests can send malformed or oversized ones. Two
 * tests skip the peer and use a socketpair through from_root_peer, or dial a path where nothing
 * listens.
 */
#include "core/helper_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace {

namespace protocol = tarnwick_core::protocol;
using protocol::Control;
using protocol::Frame;
using tarnwick_core::CoreError;
using tarnwick_core::UniqueFd;
using tarnwick_core::helper_client::PipeClient;
using tarnwick_test::TempDir;

// The length is given separately so a header can claim more bytes than follow, as in the oversized
// case.
std::string raw_frame(char kind, std::string_view payload, std::size_t length) {
  std::string out{kind};
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  return out.append(payload);
}
std::string raw_frame(char kind, std::string_view payload) { return raw_frame(kind, payload, payload.size()); }
// A control frame carrying the encoded message.
std::string control(Control message) { return raw_frame('C', protocol::encode_control(message)); }

// "D:<length>" for data, the "msg" name for control frames.
std::string describe(const Frame& frame) {
  if (frame.kind != 'C')
    return std::string(1, static_cast<char>(frame.kind)) + ":" + std::to_string(frame.payload.size());
  // A payload that does not parse as a control message shows as "unreadable", so the expected
  // sequences stay comparable.
  auto message = protocol::parse_control(frame.payload);
  return message ? std::string(message->name()) : "unreadable";
}

// What the peer sends back for one received frame; `close` hangs up after sending it.
struct Reply {
  std::string bytes;
  bool close = false;
};

// The helper's side of the channel: listens on a real socket, accepts one connection and answers
// every frame through the handler until the client hangs up.
class HelperPeer {
 public:
  using Handler = std::function<Reply(const Frame&)>;

  // path_ is built from dir_, which works because dir_ is declared before it. The listen backlog
  // of 1 is enough for the single client, and the serve thread starts only after bind and listen,
  // so connect cannot race them.
  explicit HelperPeer(Handler handler) : path_((dir_ / "h.sock").string()) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);  // bounds accept too
    thread_ = std::thread([this, handler = std::move(handler)] { serve(handler); });
  }
  // Joining before any member is destroyed keeps the serve thread from touching frames_ or the
  // sockets after they are gone.
  ~HelperPeer() { join(); }

  const std::string& path() const { return path_; }
  // Every frame received, in order; waits until the peer is done.
  std::vector<std::string> received() {
    // Joins first, so frames_ is read only after the serve thread has stopped writing it.
    join();
    std::vector<std::string> out;
    for (const Frame& frame : frames_) out.push_back(describe(frame));
    return out;
  }
  std::vector<Frame> frames() {
    join();
    return frames_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Returns on any read failure (hang-up, timeout, or a frame read_frame rejects) or after a reply
  // marked close; either way connection closes as it leaves scope. An empty reply sends nothing,
  // and the peer keeps reading.
  void serve(const Handler& handler) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (;;) {
      auto frame = protocol::read_frame(connection.get());
      if (!frame) return;
      frames_.push_back(*frame);
      Reply reply = handler(*frame);
      // MSG_NOSIGNAL keeps a client that is already gone from raising SIGPIPE in the test process.
      if (!reply.bytes.empty()) ::send(connection.get(), reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.close) return;
    }
  }

  // A client that never connects or never hangs up fails the test instead of hanging it.
  static constexpr timeval limit{20, 0};

  TempDir dir_;
  std::string path_;
  UniqueFd listener_;
  std::vector<Frame> frames_;
  std::thread thread_;
};

// Answers like a helper that accepts everything; `tweak` may answer a message differently first.
HelperPeer::Handler helper(std::function<std::optional<Reply>(const std::string&)> tweak = nullptr) {
  // Data frames, segments, inject, complete and cancel get no answer unless tweak supplies one.
  return [tweak](const Frame& frame) -> Reply {
    std::string name = describe(frame);
    if (tweak) {
      if (auto reply = tweak(name)) return *reply;
    }
    if (name == "hello") return {control(Control{Control::Ready{}})};
    if (name == "poll_progress") return {control(Control{Control::Progress{0}})};
    return {};
  };
}

PipeClient connect(HelperPeer& peer) {
  auto client = PipeClient::connect(peer.path());
  // Prints the connect failure's detail so a broken setup is readable.
  EXPECT_TRUE(client) << client.error().params["detail"];
  return std::move(*client);
}

// n bytes of 0x5a; only the sizes matter to the peer.
std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0x5a); }

constexpr std::size_t mib = 1'048'576;

// Data goes in frames of at most 1 MiB, and a poll follows every fourth data frame counted across
// calls. mib+1 becomes 1 MiB and 1 byte, 1 and 2 add two more, making four before the first poll,
// and the 4 MiB call adds four more before the second. A zero-length call sends nothing.
TEST(PipeClientTest, RunsASessionFramingDataAndPollingEveryFourthFrameOfTheSession) {
  int polls = 0;
  HelperPeer peer(helper([&](const std::string& name) -> std::optional<Reply> {
    // The second poll is answered with Result "ok", which is accepted without a progress report,
    // so written ends with one value.
    if (name == "poll_progress" && ++polls == 1) return Reply{control(Control{Control::Progress{1048580}})};
    if (name == "poll_progress") return Reply{control(Control{Control::Result{"ok", std::nullopt, std::nullopt}})};
    if (name == "segments") {
      // VerifyProgress values go to the callback and a stray Result "ok" is passed over; only
      // SegmentHashes ends the exchange.
      return Reply{control(Control{Control::VerifyProgress{10}}) +
                   control(Control{Control::Result{"ok", std::nullopt, std::nullopt}}) +
                   control(Control{Control::VerifyProgress{20}}) + control(Control{Control::VerifyProgress{30}}) +
                   control(Control{Control::SegmentHashes{{"h1", "h2"}}})};
    }
    if (name == "inject") return Reply{control(Control{Control::InjectDone{{{"identity.json", "d1"}}}})};
    return std::nullopt;
  }));
  std::vector<std::uint64_t> written, verified;
  auto on_write = [&](std::uint64_t n) { written.push_back(n); };
  {
    PipeClient client = connect(peer);
    ASSERT_TRUE(client.hello("tok"));
    for (std::size_t size : {mib + 1, std::size_t{1}, std::size_t{2}, std::size_t{0}, 4 * mib}) {
      auto data = bytes(size);
      ASSERT_TRUE(client.send_data(data, on_write)) << size;
    }
    EXPECT_EQ(client.data_frames_sent(), 8u);
    auto hashes = client.exchange_segments({{"a", "b"}, 64}, [&](std::uint64_t n) { verified.push_back(n); });
    ASSERT_TRUE(hashes);
    EXPECT_EQ(*hashes, (std::vector<std::string>{"h1", "h2"}));
    // finish with files sends inject and returns the helper's InjectDone hashes.
    auto readback = client.finish({{"identity.json", "{}"}});
    ASSERT_TRUE(readback);
    EXPECT_EQ(*readback, (std::vector<protocol::InjectHashMsg>{{"identity.json", "d1"}}));
  }
  EXPECT_EQ(written, std::vector<std::uint64_t>{1048580});
  EXPECT_EQ(verified, (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_EQ(peer.received(),
            (std::vector<std::string>{"hello", "D:1048576", "D:1", "D:1", "D:2", "poll_progress", "D:1048576",
                                      "D:1048576", "D:1048576", "D:1048576", "poll_progress", "segments", "inject"}));
  auto frames = peer.frames();
  EXPECT_EQ(protocol::parse_control(frames.front().payload).value(), Control{Control::Hello{"tok"}});
  // Frame 11 is the segments request: the request {{"a","b"},64} is sent as Segments{64,
  // {"a","b"}}.
  EXPECT_EQ(protocol::parse_control(frames[11].payload).value(), (Control{Control::Segments{64, {"a", "b"}}}));
}

// Every answer to hello other than Ready. A Result with status exactly "ok" succeeds, a Result
// with a code becomes that code with its detail (empty when none), and any other answer becomes
// EF-HELPER-PROTOCOL with the detail shown.
TEST(PipeClientTest, AnAnswerOtherThanTheAwaitedOneIsTheHelpersErrorOrAProtocolFault) {
  const auto protocol_error = [](std::string detail) {
    return CoreError::make("EF-HELPER-PROTOCOL").with("detail", std::move(detail));
  };
  struct Case {
    std::string name;
    Reply reply;
    std::optional<CoreError> expected;  // none: success
    bool any_detail = false;            // the system's or the reader's wording
  };
  const std::vector<Case> cases = {
      {"result ok", {control(Control{Control::Result{"ok", std::nullopt, std::nullopt}})}, std::nullopt},
      {"helper code",
       {control(Control{Control::Result{"failed", "EF-WRITE-IO", "disk went away"}})},
       CoreError::make("EF-WRITE-IO").with("detail", "disk went away")},
      {"helper code without detail",
       {control(Control{Control::Result{"denied", "EF-HELPER-DENIED", std::nullopt}})},
       CoreError::make("EF-HELPER-DENIED").with("detail", "")},
      {"OK in capitals", {control(Control{Control::Result{"OK", std::nullopt, std::nullopt}})}, protocol_error("")},
      {"other message",
       {control(Control{Control::Progress{1}})},
       protocol_error("unexpected control frame from helper")},
      {"data frame", {raw_frame('D', "x")}, protocol_error("unexpected data frame from helper")},
      {"malformed", {raw_frame('C', R"({"msg":"ready")")}, protocol_error(""), true},
      {"oversized", {raw_frame('C', "", protocol::max_frame_len + 1)}, protocol_error("frame too large")},
      {"hang-up", {"", true}, protocol_error(""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer per case, because the peer stops serving after the hello answer is sent.
    HelperPeer peer(helper([&](const std::string& name) -> std::optional<Reply> {
      if (name == "hello") return c.reply;
      return std::nullopt;
    }));
    PipeClient client = connect(peer);
    auto hello = client.hello("tok");
    if (!c.expected) {
      EXPECT_TRUE(hello);
      continue;
    }
    ASSERT_FALSE(hello);
    if (c.any_detail) {
      EXPECT_EQ(hello.error().code, c.expected->code);
      ASSERT_EQ(hello.error().params.size(), 1u);
      EXPECT_FALSE(hello.error().params.at("detail").empty());
    } else {
      EXPECT_EQ(hello.error(), *c.expected);
    }
  }
}

// The first poll, after four data frames, is answered with VerifyProgress. send_data fails there,
// so the fifth MiB is never sent and no progress is reported.
TEST(PipeClientTest, AFailedPollSendsNoFurtherData) {
  HelperPeer peer(helper([](const std::string& name) -> std::optional<Reply> {
    if (name == "poll_progress") return Reply{control(Control{Control::VerifyProgress{1}})};
    return std::nullopt;
  }));
  int reports = 0;
  {
    PipeClient client = connect(peer);
    ASSERT_TRUE(client.hello("tok"));
    auto sent = client.send_data(bytes(5 * mib), [&](std::uint64_t) { ++reports; });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().params.at("detail"), "unexpected control frame from helper");
  }
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(peer.received(),
            (std::vector<std::string>{"hello", "D:1048576", "D:1048576", "D:1048576", "D:1048576", "poll_progress"}));
}

// finish({}) sends complete and returns an empty list without reading; cancel also reads nothing.
// After the peer hangs up, cancel still returns quietly, but finish fails.
TEST(PipeClientTest, CompleteAndCancelAwaitNoAnswerAndCancelSurvivesAClosedChannel) {
  HelperPeer peer(helper([](const std::string& name) -> std::optional<Reply> {
    if (name == "cancel") return Reply{"", true};
    return std::nullopt;
  }));
  PipeClient client = connect(peer);
  auto done = client.finish({});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
  client.cancel();
  EXPECT_EQ(peer.received(), (std::vector<std::string>{"complete", "cancel"}));
  client.cancel();  // the peer is gone: no signal, no failure
  auto late = client.finish({});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "EF-HELPER-PROTOCOL");
}

// The peer hangs up on the second data frame. Some later send_data must fail, since writing into
// the closed socket cannot succeed; the loop stops at the first failure, within 8 calls.
TEST(PipeClientTest, AHelperThatHangsUpMidSessionGivesACleanError) {
  int frames = 0;
  HelperPeer streaming(helper([&](const std::string& name) -> std::optional<Reply> {
    if (name.starts_with("D:") && ++frames == 2) return Reply{"", true};
    return std::nullopt;
  }));
  {
    PipeClient client = connect(streaming);
    ASSERT_TRUE(client.hello("tok"));
    tarnwick_core::Result<void> sent;
    for (int call = 0; call < 8 && sent; ++call) sent = client.send_data(bytes(mib), [](std::uint64_t) {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, "EF-HELPER-PROTOCOL");
    EXPECT_FALSE(sent.error().params.at("detail").empty());
  }

  HelperPeer verifying(helper([](const std::string& name) -> std::optional<Reply> {
    // Sends one VerifyProgress and hangs up: it is reported once, then the missing hashes become a
    // protocol error.
    if (name == "segments") return Reply{control(Control{Control::VerifyProgress{5}}), true};
    return std::nullopt;
  }));
  PipeClient client = connect(verifying);
  int reports = 0;
  auto hashes = client.exchange_segments({{"a"}, 64}, [&](std::uint64_t) { ++reports; });
  ASSERT_FALSE(hashes);
  EXPECT_EQ(hashes.error().code, "EF-HELPER-PROTOCOL");
  EXPECT_FALSE(hashes.error().params.at("detail").empty());
  EXPECT_EQ(reports, 1);
}

// A helper that fails sends its reason and hangs up, often while the program is still sending, and
// leaves the program's last frames unread. Whatever the program was sending, the answer is the
// helper's own reason, found past any other answers; a helper that said nothing gives the send's
// error.
TEST(PipeClientTest, AFailedSendGivesTheReasonTheHelperLeftOnTheSocket) {
  using Operation = std::function<tarnwick_core::Result<void>(PipeClient&)>;
  // Turns any Result<T> into Result<void> so every operation fits the same table.
  const auto no_value = [](auto result) -> tarnwick_core::Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<std::pair<std::string, Operation>> operations = {
      {"hello", [](PipeClient& c) { return c.hello("tok"); }},
      {"data", [](PipeClient& c) { return c.send_data(bytes(3 * mib), [](std::uint64_t) {}); }},
      {"segments",
       [&](PipeClient& c) {
         return no_value(c.exchange_segments({{"a"}, 64}, [](std::uint64_t) {}));
       }},
      {"inject",
       [&](PipeClient& c) {
         return no_value(c.finish({{"identity.json", "{}"}}));
       }},
      {"complete", [&](PipeClient& c) { return no_value(c.finish({})); }},
  };
  const auto refused = CoreError::make("EF-WRITE-IO").with("detail", "write: Operation not permitted");
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"the reason alone", control(Control{Control::Result{"error", refused.code, "write: Operation not permitted"}})},
      {"the reason after other answers",
       control(Control{Control::Progress{4096}}) + control(Control{Control::Result{"ok", std::nullopt, std::nullopt}}) +
           control(Control{Control::Result{"error", refused.code, "write: Operation not permitted"}})},
      {"nothing", ""},
  };
  // Each operation meets each leftover answer on its own socketpair, whose helper end writes its
  // bytes and closes before the client acts.
  for (const auto& [operation, run] : operations) {
    for (const auto& [answer, bytes_left] : answers) {
      SCOPED_TRACE(operation + ", " + answer);
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      UniqueFd helper_end(ends[1]);
      auto client = PipeClient::from_root_peer(UniqueFd(ends[0]));
      ASSERT_TRUE(client) << client.error().params["detail"];
      // A frame the helper never read, so that its hang-up resets the connection.
      ASSERT_TRUE(protocol::write_control(ends[0], Control{Control::PollProgress{}}));
      ASSERT_EQ(::send(helper_end.get(), bytes_left.data(), bytes_left.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes_left.size()));
      helper_end.reset();
      // Timing starts after the hang-up: a reason already on the socket must be found at once, not
      // after waiting out answer_grace.
      const auto started = std::chrono::steady_clock::now();
      auto outcome = run(*client);
      // Not held for the grace a silent helper gets.
      EXPECT_LT(std::chrono::steady_clock::now() - started, tarnwick_core::helper_client::answer_grace);
      ASSERT_FALSE(outcome);
      // The helper's Result error, with its code and detail, replaces the send failure even behind
      // a Progress and a Result "ok". With nothing left, the error is EF-HELPER-PROTOCOL with the
      // system's wording.
      if (!bytes_left.empty()) {
        EXPECT_EQ(outcome.error().code, refused.code);
        EXPECT_EQ(outcome.error().params, refused.params);
      } else {
        EXPECT_EQ(outcome.error().code, "EF-HELPER-PROTOCOL");
        EXPECT_FALSE(outcome.error().params.at("detail").empty());
      }
    }
  }
}

// A helper that stops answering, or stops taking data, ends the operation once the limit passes.
TEST(PipeClientTest, ASilentHelperIsGivenUpAfterTheLimit) {
  using namespace std::chrono_literals;
  // The limit given to connect, 300ms, is the one quoted in the detail as 0.3 s.
  const std::string given_up = "helper silent for 0.3 s: write given up";
  auto silent_on = [](std::string message) {
    return helper([message](const std::string& name) -> std::optional<Reply> {
      // An empty reply without close: the peer keeps reading but never answers that message.
      if (name == message) return Reply{};
      return std::nullopt;
    });
  };
  {
    HelperPeer peer(silent_on("hello"));
    auto client = PipeClient::connect(peer.path(), 300ms);
    ASSERT_TRUE(client);
    auto said = client->hello("tok");
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error(), CoreError::make("EF-HELPER-PROTOCOL").with("detail", given_up));
  }
  {
    HelperPeer peer(silent_on("segments"));
    auto client = PipeClient::connect(peer.path(), 300ms);
    ASSERT_TRUE(client);
    auto hashes = client->exchange_segments({{"a"}, 64}, [](std::uint64_t) {});
    ASSERT_FALSE(hashes);
    EXPECT_EQ(hashes.error(), CoreError::make("EF-HELPER-PROTOCOL").with("detail", given_up));
  }
  // It takes the first frame and then nothing more for a while: the sends fill the socket and stall.
  bool stalled = false;
  HelperPeer stuck(helper([&](const std::string& name) -> std::optional<Reply> {
    // Sleeps 2 s on the first data frame only, far past the 300 ms limit, while later frames get
    // empty replies.
    if (name.starts_with("D:") && !std::exchange(stalled, true)) std::this_thread::sleep_for(2s);
    return Reply{};
  }));
  auto client = PipeClient::connect(stuck.path(), 300ms);
  ASSERT_TRUE(client);
  tarnwick_core::Result<void> sent;
  // Each call writes 1 MiB until the socket buffers fill and a write waits past the limit; 256
  // calls bound the loop.
  for (int call = 0; call < 256 && sent; ++call) sent = client->send_data(bytes(mib), [](std::uint64_t) {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), CoreError::make("EF-HELPER-PROTOCOL").with("detail", given_up));
}

// One path has no listener, and the other is longer than sockaddr_un's sun_path can hold. Both
// must report EF-HELPER-PROTOCOL with "connect: " followed by non-empty system text.
TEST(PipeClientTest, ConnectFailuresCarryTheSystemText) {
  TempDir dir;
  for (std::string path : {(dir / "nobody-listens.sock").string(), (dir / std::string(200, 's')).string()}) {
    auto client = PipeClient::connect(path);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, "EF-HELPER-PROTOCOL");
    EXPECT_TRUE(client.error().params.at("detail").starts_with("connect: ")) << client.error().params.at("detail");
    EXPECT_GT(client.error().params.at("detail").size(), std::string("connect: ").size());
  }
}

}  // namespace
