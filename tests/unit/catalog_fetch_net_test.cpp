/*
 * Runs catalog_fetch against a local TLS test server on the download host's port on 127.0.0.1. The
 * driver trusts a throwaway certificate authority and has no catalogue file set. Each test scripts
 * the server's replies through a handler and checks the error code or the requests seen: status
 * handling, the size limit, UTF-8, broken bodies, redirects and a missing server.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/catalog_fixture.h"
#include "support/drive_session.h"
#include "support/http_test_server.h"

namespace {

using nlohmann::json;
using tarnwick_test::catalog_json;
using tarnwick_test::DriveSession;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using tarnwick_test::TestCa;

constexpr std::size_t limit = 1048576;
constexpr const char* catalog_path = "/downloads/pellaro-edge-os/latest.json";

class CatalogFetchNet : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = tarnwick_test::download_host_port();
    if (!port_) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  }

  // A driver that trusts the throwaway authority and has no catalogue file unless one is given.
  DriveSession::Env env() const {
    // Unsetting TARNWICK_CATALOG_JSON sends the fetch to the network, because a set value, even an
    // empty one, makes the driver read a file instead.
    return DriveSession::Env{{{"SSL_CERT_FILE", ca_.ca_file().string()}}, {"TARNWICK_CATALOG_JSON"}};
  }

  std::unique_ptr<HttpTestServer> serve(HttpTestServer::Handler handler) {
    return std::make_unique<HttpTestServer>(std::move(handler), HttpTestServer::Options{.port = *port_, .tls = &ca_});
  }

  json fetch_once(HttpTestServer::Handler handler) {
    // The server is declared first, so it outlives the driver's call and its shutdown.
    auto server = serve(std::move(handler));
    DriveSession drive(env());
    return drive.call("catalog_fetch");
  }

  TestCa ca_;
  std::optional<std::uint16_t> port_;
};

json error_code(const json& reply) { return reply.contains("err") ? reply["err"]["code"] : json("<ok>"); }

TEST_F(CatalogFetchNet, FetchesTheDefaultUrlWithAPlainGet) {
  auto server = serve([](Exchange& ex) { ex.reply(200, catalog_json("a")); });
  DriveSession drive(env());
  EXPECT_EQ(drive.call_line("catalog_fetch"), R"({"ok":)" + catalog_json("a") + "}");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, catalog_path);
  // No range header means the catalogue is fetched whole.
  EXPECT_FALSE(requests[0].header("range"));
}

TEST_F(CatalogFetchNet, ACatalogueFileMeansNoRequestEvenWhenItCannotBeRead) {
  auto server = serve([](Exchange& ex) { ex.reply(200, catalog_json("a")); });
  for (const char* path : {"", "/nonexistent/catalog.json"}) {
    DriveSession::Env e = env();
    e.unset.clear();
    e.set["TARNWICK_CATALOG_JSON"] = path;
    DriveSession drive(e);
    EXPECT_EQ(error_code(drive.call("catalog_fetch")), "EF-CATALOG-BAD") << path;
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(CatalogFetchNet, ErrorStatusesAreOfflineOtherStatusesAreRead) {
  // 4xx and 5xx statuses, from 400 up to 599, count as offline rather than as a bad catalogue.
  for (int status : {400, 404, 500, 599}) {
    EXPECT_EQ(error_code(fetch_once([&](Exchange& ex) { ex.reply(status, catalog_json("a")); })), "EF-NET-OFFLINE")
        << status;
  }
  // 204 is not an error status, so its empty body is parsed and fails as a document, not for its
  // size.
  json empty = fetch_once([](Exchange& ex) { ex.reply(204, ""); });
  EXPECT_EQ(error_code(empty), "EF-CATALOG-BAD");
  EXPECT_NE(empty["err"]["params"]["detail"], "catalog too large");
  EXPECT_TRUE(fetch_once([](Exchange& ex) { ex.reply(203, catalog_json("a")); }).contains("ok"));
}

TEST_F(CatalogFetchNet, BodiesOverTheLimitAreTooLargeWhateverTheirEncoding) {
  std::string exact = catalog_json("a");
  exact.append(limit - exact.size(), ' ');
  EXPECT_TRUE(fetch_once([&](Exchange& ex) { ex.reply(200, exact); }).contains("ok"));

  const json too_large = {{"err", {{"code", "EF-CATALOG-BAD"}, {"params", {{"detail", "catalog too large"}}}}}};
  // The 0xff byte sits at offset limit, past what is accepted, so the size verdict wins over the
  // encoding.
  std::string over = exact + "\xff";
  EXPECT_EQ(fetch_once([&](Exchange& ex) { ex.reply(200, over); }), too_large);
  // An endless body without a declared length: the fetch stops once the limit is passed.
  EXPECT_EQ(fetch_once([](Exchange& ex) {
              // With no declared length, only the limit ends the read; the loop keeps sending 64
              // KiB pieces until send fails.
              if (!ex.head(200, std::nullopt)) return;
              const std::string piece(65536, ' ');
              while (ex.send(piece)) {
              }
            }),
            too_large);
}

TEST_F(CatalogFetchNet, InvalidUtf8AndBrokenBodiesAreCatalogBad) {
  std::string bad = catalog_json("a");
  // 0xc0 can never start a valid UTF-8 sequence.
  bad[bad.find("devkit.zip")] = '\xc0';
  json reply = fetch_once([&](Exchange& ex) { ex.reply(200, bad); });
  EXPECT_EQ(error_code(reply), "EF-CATALOG-BAD");
  EXPECT_NE(reply["err"]["params"]["detail"].get<std::string>().find("utf-8"), std::string::npos);

  json broken = fetch_once([](Exchange& ex) {
    // Declares 100000 bytes, sends 1000 and drops the connection, which leaves a truncated body.
    ex.head(200, 100000);
    ex.send(std::string(1000, ' '));
    ex.drop();
  });
  EXPECT_EQ(error_code(broken), "EF-CATALOG-BAD");
}

TEST_F(CatalogFetchNet, RedirectsAreFollowedUpToTen) {
  auto chain = [](int hops) {
    return [hops](Exchange& ex) {
      const std::string target = ex.request().target;
      // The hop number is the last path segment, and the catalogue path is hop 0. For chain(3):
      // 302 to /hop/1, 301 to /hop/2, 302 to /hop/3, then 200.
      const int hop = target == catalog_path ? 0 : std::stoi(target.substr(target.rfind('/') + 1));
      if (hop < hops) {
        ex.reply(hop % 2 ? 301 : 302, "", {{"Location", "/hop/" + std::to_string(hop + 1)}});
      } else {
        ex.reply(200, catalog_json("a"));
      }
    };
  };
  EXPECT_TRUE(fetch_once(chain(3)).contains("ok"));
  EXPECT_TRUE(fetch_once(chain(10)).contains("ok"));
  // Ten redirects pass; an eleventh makes the fetch offline.
  EXPECT_EQ(error_code(fetch_once(chain(11))), "EF-NET-OFFLINE");
}

TEST_F(CatalogFetchNet, NoServerIsOffline) {
  DriveSession drive(env());
  json reply = drive.call("catalog_fetch");
  EXPECT_EQ(error_code(reply), "EF-NET-OFFLINE");
  EXPECT_FALSE(reply["err"]["params"]["detail"].get<std::string>().empty());
}

}  // namespace
