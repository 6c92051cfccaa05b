/*
 * Drives update::download_update and update::launch_installer against a local HTTPS server. The
 * server listens on the build's download host port with the test CA and answers every request with
 * the same 200,000-byte body. Each test builds a one-file manifest through offer and downloads
 * into a temporary folder. It then checks the returned path, the files left on disk and the
 * requests the server saw. Refusals must come before any request is sent and before the target
 * folder exists.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/build_config.h"
#include "core/hexutil.h"
#include "core/update.h"
#include "support/http_test_server.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

namespace update = tarnwick_core::update;
using namespace std::chrono_literals;
using tarnwick_core::CoreError;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::TestCa;
using tarnwick_test::write_file;

class UpdateDownloadNet : public ::testing::Test {
 protected:
  // Manifest URLs name the build's download host, so without a local port for it no request could
  // reach this server.
  void SetUp() override {
    auto port = tarnwick_test::download_host_port();
    if (!port) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
    server_ = std::make_unique<HttpTestServer>([this](Exchange& ex) { serve_file(ex, data_); },
                                               HttpTestServer::Options{.port = *port, .tls = &ca_});
  }

  // A manifest offering one file at `path` on the download server, and the check that chose it.
  std::pair<update::UpdateManifest, update::UpdateCheck> offer(const std::string& path, std::uint64_t size = 0) {
    update::UpdateManifest manifest;
    manifest.version = "0.4.0";
    // A size of 0 means the real body length; a larger size lets a test declare a file bigger than
    // what the server sends.
    manifest.files["darwin-aarch64-dmg"] = {std::string("https://") + tarnwick_core::build_config::download_host + path,
                                            sha_, size ? size : data_.size()};
    update::UpdateCheck check;
    check.available = true;
    check.file_key = "darwin-aarch64-dmg";
    return {manifest, check};
  }
  tarnwick_core::Result<std::filesystem::path> fetch(const std::string& path, std::uint64_t size = 0) {
    auto [manifest, check] = offer(path, size);
    return update::download_update(manifest, check, dir_ / "cache" / "update", {});
  }

  const TestCa& ca_ = tarnwick_test::trusted_test_ca();
  TempDir dir_;
  std::string data_ = std::string(200'000, 'i');
  std::string sha_ = tarnwick_core::hexutil::sha256_hex(data_);
  std::unique_ptr<HttpTestServer> server_;
};

TEST_F(UpdateDownloadNet, LocalNamesFromTheAddress) {
  struct Case {
    std::string path;
    std::string name;
  };
  // The local name is the last path segment with %20 turned into a space. A query stays in the
  // name, and %2F and %2e stay encoded rather than becoming a slash or a dot.
  const std::vector<Case> cases = {
      {"/downloads/Tarnwick%200.4.0.dmg", "Tarnwick 0.4.0.dmg"},
      {"/downloads/x.dmg?v=2", "x.dmg?v=2"},
      {"/downloads/a%2Fb%2e.dmg", "a%2Fb%2e.dmg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = fetch(c.path);
    ASSERT_TRUE(path) << path.error().code;
    EXPECT_EQ(*path, dir_ / "cache" / "update" / c.name);
    EXPECT_EQ(read_file(*path), data_);
    // A finished download leaves only the final file: no .part file and no .part.state.json
    // record.
    EXPECT_FALSE(std::filesystem::exists(path->native() + ".part"));
    EXPECT_FALSE(std::filesystem::exists(path->native() + ".part.state.json"));
  }
  // Request 1 is the second case; the query reaches the server as written.
  EXPECT_EQ(server_->requests().at(1).target, "/downloads/x.dmg?v=2");
}

TEST_F(UpdateDownloadNet, RefusedBeforeAnyDownload) {
  auto [manifest, check] = offer("/downloads/T.dmg");
  // Each copy breaks one thing: no selected key, the selected key gone from files, a malformed
  // digest, or a URL on another host.
  auto no_key = check;
  no_key.file_key.reset();
  auto vanished = manifest;
  vanished.files.clear();
  auto bad_digest = manifest;
  bad_digest.files.begin()->second.sha256 = "abc";
  auto other_host = manifest;
  other_host.files.begin()->second.url = "https://elsewhere.example/T.dmg";
  const auto dir = dir_ / "update";

  struct Case {
    tarnwick_core::Result<std::filesystem::path> got;
    CoreError want;
  };
  // Every call runs while the vector is built. The fetch cases keep the allowed host, so only the
  // last path segment is at fault.
  const std::vector<Case> cases = {
      {update::download_update(manifest, no_key, dir, {}),
       CoreError::make("EF-UPD-NOFILE").with("detail", "no file selected by check")},
      {update::download_update(vanished, check, dir, {}),
       CoreError::make("EF-UPD-NOFILE").with("detail", "file darwin-aarch64-dmg vanished")},
      {update::download_update(bad_digest, check, dir, {}),
       update::manifest_err("file darwin-aarch64-dmg: sha256 malformed")},
      {update::download_update(other_host, check, dir, {}),
       CoreError::make("EF-UPD-URL")
           .with("detail", "file darwin-aarch64-dmg: url host not allowed: https://elsewhere.example/T.dmg")},
      {fetch("/downloads/"), update::manifest_err("file url has no file name")},
      {fetch("/downloads/.."), update::manifest_err("file name unsafe")},
      {fetch("/downloads/a\\b.dmg"), update::manifest_err("file name unsafe")},
      // Cut at the NUL, the part file and its record would be one file.
      {fetch(std::string("/downloads/T.dmg\0x", 18)), update::manifest_err("file name unsafe")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want.code;
    EXPECT_EQ(c.got.error(), c.want);
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(UpdateDownloadNet, FolderAndSpaceFailures) {
  // A plain file where a parent folder must go makes folder creation fail as EF-DL-IO.
  write_file(dir_ / "plain", "a file where the folder should be");
  auto [manifest, check] = offer("/downloads/T.dmg");
  auto folder = update::download_update(manifest, check, dir_ / "plain" / "update", {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "EF-DL-IO");
  EXPECT_FALSE(folder.error().params.at("detail").empty());

  // For a declared 10^18 bytes the expected need_bytes is 1.2 × 10^18, 20 percent above the file
  // size, and the check fails before any request.
  const std::uint64_t huge = 1'000'000'000'000'000'000;
  auto space = fetch("/downloads/T.dmg", huge);
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().code, "EF-DL-SPACE");
  EXPECT_EQ(space.error().params.at("need_bytes"), "1200000000000000000");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateDownloadNet, HandOverStartsOpenWithoutWaiting) {
  const auto log = dir_ / "open.log";
  setenv("TARNWICK_OPEN_RECORD", log.c_str(), 1);
  auto launched = update::launch_installer(dir_ / "Tarnwick 0.4.0.dmg");
  unsetenv("TARNWICK_OPEN_RECORD");
  ASSERT_TRUE(launched);
  // The record appears after launch_installer has returned, so it is polled for up to 120 s in 10
  // ms steps. No file is ever written at the installer path.
  tarnwick_test::poll_until([&] { return !read_file(log).empty(); }, 120s, 10ms);
  EXPECT_EQ(read_file(log), (dir_ / "Tarnwick 0.4.0.dmg").string() + "\n");
}

}  // namespace
