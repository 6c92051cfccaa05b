/*
 * Drives the core HTTP client against a local test server, plain and TLS: how the body streams in
 * pieces, which headers are sent, how redirects are handled, and how connect, time-out and other
 * failures are told apart. pull drains a Response through a 200000-byte buffer, recording the
 * body, the read count, the largest read and the failure that ended it. pattern gives bytes that
 * do not repeat at short spacing, so lost or misplaced data shows. The two Policy helpers each
 * shorten one wait, and only for the stall tests.
 */
#include "core/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using tarnwick_core::http::FailureKind;
using tarnwick_core::http::Policy;
using tarnwick_test::Exchange;
using tarnwick_test::FileServing;
using tarnwick_test::HttpTestServer;
using tarnwick_test::TestCa;

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // e.g. i=1 gives 131 and i=7 gives (917+1)&0xff = 150.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return data;
}

struct Pulled {
  std::string body;
  std::size_t largest_read = 0;
  std::size_t reads = 0;
  std::optional<tarnwick_core::http::Failure> failure;
};

// The buffer is larger than the 64 KiB limit the first test names, so each read's size is set by
// the response, not the buffer. Draining stops at a zero-byte read (end of body) or at the first
// error.
Pulled pull(tarnwick_core::http::Response& response) {
  Pulled out;
  std::vector<std::uint8_t> buffer(200000);
  for (;;) {
    auto n = response.read(buffer);
    if (!n) {
      out.failure = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.largest_read = std::max(out.largest_read, *n);
    ++out.reads;
    out.body.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// Only the time-out tests wait briefly, for a server that stalls until the test ends; every other
// test keeps the long default waits that a loaded machine may need.
constexpr auto until_the_test_ends = std::chrono::hours(1);

Policy short_head_wait() {
  Policy p;
  p.head_wait = 1s;
  return p;
}

Policy short_read_wait() {
  Policy p;
  p.read_wait = 1s;
  return p;
}

class HttpsTest : public ::testing::Test {
 protected:
  const TestCa* ca_ = &tarnwick_test::trusted_test_ca();
};

TEST_F(HttpsTest, LargeBodyArrivesWholeInReadsOfAtMost64KiB) {
  const std::string data = pattern(3'000'000);
  HttpTestServer server([&](Exchange& ex) { serve_file(ex, data); }, {.tls = ca_});
  auto response = tarnwick_core::http::get(server.url("/big.bin"), Policy{});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->content_length(), data.size());
  Pulled got = pull(**response);
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.body, data);
  // At least one read must fill max_read exactly. full_reads is a ceiling division; at 65536 bytes
  // that is 46 for 3,000,000, so up to 50 reads pass.
  EXPECT_EQ(got.largest_read, tarnwick_core::http::max_read);  // counted in bytes, not TLS records
  // Full pieces, not whatever one TLS record held; a few short ones are allowed on a busy machine.
  const std::size_t full_reads = (data.size() + tarnwick_core::http::max_read - 1) / tarnwick_core::http::max_read;
  EXPECT_LE(got.reads, full_reads + 4);
}

TEST_F(HttpsTest, UntrustedCertificateIsNotAConnectFailure) {
  HttpTestServer server([&](Exchange& ex) { ex.reply(200, "x"); }, {.tls = ca_});
  // With SSL_CERT_FILE removed the test CA is no longer trusted. It is restored before any ASSERT,
  // so a failing check cannot leave it unset for later tests.
  const std::string trusted = std::getenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_FILE");
  auto response = tarnwick_core::http::get(server.url("/"), Policy{});
  setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, FailureKind::other);
}

TEST(HttpTest, SendsRangeAndNoOtherHeaderOfOurs) {
  HttpTestServer server([](Exchange& ex) { serve_file(ex, "0123456789"); });
  Policy policy;
  // On the 10-byte file, starting at 4 must send "bytes=4-" and receive 206 with "456789".
  policy.range_from = 4;
  auto response = tarnwick_core::http::get(server.url("/f"), policy);
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)->status(), 206);
  EXPECT_EQ(pull(**response).body, "456789");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("range"), "bytes=4-");
  // Header names are compared in lower case, as the server records them; only these three may
  // appear.
  for (const auto& [name, value] : requests[0].headers)
    EXPECT_TRUE(name == "host" || name == "range" || name == "accept") << name;
}

TEST(HttpTest, RedirectsFollowedOrAnsweredAsTheyAre) {
  HttpTestServer server([](Exchange& ex) {
    if (ex.request().target == "/old")
      ex.reply(302, "moved", {{"Location", "/new"}});
    else
      ex.reply(200, "here");
  });
  // The default policy follows the 302 to /new; with max_redirects at 0 the 302 and its own body
  // come back instead.
  auto followed = tarnwick_core::http::get(server.url("/old"), Policy{});
  ASSERT_TRUE(followed);
  EXPECT_EQ((*followed)->status(), 200);
  EXPECT_EQ(pull(**followed).body, "here");

  Policy none;
  none.max_redirects = 0;
  auto kept = tarnwick_core::http::get(server.url("/old"), none);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->status(), 302);
  EXPECT_EQ(pull(**kept).body, "moved");
}

TEST(HttpTest, EndlessRedirectsFailAsOther) {
  // Every answer redirects to itself, so following cannot end; the client must stop with kind
  // other.
  HttpTestServer server([](Exchange& ex) { ex.reply(302, "", {{"Location", "/again"}}); });
  auto response = tarnwick_core::http::get(server.url("/again"), Policy{});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, FailureKind::other);
}

TEST(HttpTest, FailureKinds) {
  // A port that was just free: nothing listens there.
  std::uint16_t closed_port;
  {
    // The server is destroyed at the end of this statement, leaving a port that was just released.
    closed_port = HttpTestServer([](Exchange&) {}).port();
  }
  auto refused = tarnwick_core::http::get("http://127.0.0.1:" + std::to_string(closed_port) + "/", Policy{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::connect);

  HttpTestServer slow_head([](Exchange& ex) {
    // Stalls for the hour, so the 1 s head wait is what ends the request, as a timeout.
    ex.stall(until_the_test_ends);
    ex.reply(200, "late");
  });
  auto head = tarnwick_core::http::get(slow_head.url("/"), short_head_wait());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, FailureKind::timeout);

  // Both a non-URL and a non-http scheme fail as other, not as connect.
  for (const char* not_http : {"not a url", "file:///etc/hostname"}) {
    auto bad_url = tarnwick_core::http::get(not_http, Policy{});
    ASSERT_FALSE(bad_url) << not_http;
    EXPECT_EQ(bad_url.error().kind, FailureKind::other);
  }
}

TEST(HttpTest, BodyStallAndDropFailTheRead) {
  const std::string data = pattern(300'000);
  // The server sends 100000 bytes, then stalls. The read wait ends it as a timeout, and the body
  // holds exactly those first bytes.
  HttpTestServer stall(
      [&](Exchange& ex) { serve_file(ex, data, FileServing::stalling_after(100'000, until_the_test_ends)); });
  auto stalled = tarnwick_core::http::get(stall.url("/"), short_read_wait());
  ASSERT_TRUE(stalled);
  Pulled s = pull(**stalled);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, FailureKind::timeout);
  EXPECT_EQ(s.body, data.substr(0, 100'000));

  // A dropped connection must fail the read after the same 100000 bytes; its kind is not checked.
  HttpTestServer drop([&](Exchange& ex) { serve_file(ex, data, FileServing::dropping_after(100'000)); });
  auto dropped = tarnwick_core::http::get(drop.url("/"), Policy{});
  ASSERT_TRUE(dropped);
  Pulled d = pull(**dropped);
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.body, data.substr(0, 100'000));
}

TEST(HttpTest, WholeBodyWaitBoundsASlowBody) {
  const std::string data = pattern(2'000'000);
  // Pieces are paced 50 ms apart, so 300 ms of whole-body wait ends the read as a timeout.
  HttpTestServer server([&](Exchange& ex) { serve_file(ex, data, FileServing::paced(50ms)); });
  Policy policy;
  policy.whole_body_wait = 300ms;
  auto response = tarnwick_core::http::get(server.url("/"), policy);
  ASSERT_TRUE(response);
  Pulled got = pull(**response);
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->kind, FailureKind::timeout);
}

TEST(HttpTest, UndeclaredLengthEndsAtClose) {
  HttpTestServer server([](Exchange& ex) { serve_file(ex, "abcdef", FileServing::undeclared()); });
  auto response = tarnwick_core::http::get(server.url("/"), Policy{});
  ASSERT_TRUE(response);
  // No declared length: content_length is empty, and the body ends at close without a failure.
  EXPECT_EQ((*response)->content_length(), std::nullopt);
  Pulled got = pull(**response);
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.body, "abcdef");
}

}  // namespace
