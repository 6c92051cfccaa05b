/*
 * Drives the `update_check` and `update_install` commands against a local HTTPS server listening
 * on the test build's download host port. The fixture's handler serves a JSON manifest offering a
 * 16 MiB installer with its SHA-256 and size. Flags can make the manifest fail with 500, or cut
 * the first installer response after 5 MiB. `call` sends one command and collects the event lines
 * that precede its answer. The tests then check the progress events, the file left in the cache's
 * "update" folder, the record of what the driver opened, and the Range headers the server saw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/build_config.h"
#include "core/hexutil.h"
#include "support/child_process.h"
#include "support/drive_session.h"
#include "support/http_test_server.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::Exchange;
using tarnwick_test::FileServing;
using tarnwick_test::HttpTestServer;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::TestCa;

constexpr const char* manifest_path = "/downloads/tarnwick/latest.json";
// %20 is the encoded space; the saved file, `installer_file`, carries the space itself.
constexpr const char* installer_path = "/downloads/Tarnwick%200.4.0.dmg";

// The answer to one call and the events that came before it.
struct Reply {
  json answer;
  std::vector<json> events;
};

// Sends a command with empty arguments and reads lines until the first one without an "event" key,
// which is the answer. If the stream ends first, the test fails and the returned answer stays
// null.
Reply call(DriveSession& drive, const std::string& cmd) {
  drive.send_line(json{{"cmd", cmd}, {"args", json::object()}}.dump());
  Reply reply;
  while (auto line = drive.read_line()) {
    json parsed = json::parse(*line);
    if (!parsed.contains("event")) {
      reply.answer = parsed;
      return reply;
    }
    reply.events.push_back(parsed);
  }
  ADD_FAILURE() << "no answer to " << cmd;
  return reply;
}

// Gives "<ok>" for an answer without "err", so one comparison covers both outcomes.
std::string error_code(const json& answer) { return answer.contains("err") ? answer["err"]["code"] : "<ok>"; }

// The default manifest address of a test build, served over HTTPS with a throwaway authority,
// offering a 16 MiB installer; the driver records the hand-over instead of opening a desktop.
class UpdateCommandsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = tarnwick_test::download_host_port();
    if (!port) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
    // Fills the installer with a pattern that depends on each byte's position, so bytes appended
    // at the wrong offset on resume would change the content and its hash.
    for (std::size_t i = 0; i < installer_.size(); ++i) installer_[i] = static_cast<char>(i * 7 + i / 4093);
    server_ = std::make_unique<HttpTestServer>([this](Exchange& ex) { handle(ex); },
                                               HttpTestServer::Options{.port = *port, .tls = &ca_});
  }

  void handle(Exchange& ex) {
    if (ex.request().target == manifest_path) {
      // This 500 surfaces as EF-UPD-MANIFEST in the tests below.
      if (manifest_fails_) {
        ex.reply(500, "");
        return;
      }
      // The installer URL names the build's download host, which is this same server.
      const std::string url = std::string("https://") + tarnwick_core::build_config::download_host + installer_path;
      json manifest = {{"version", offered_version_},
                       {"notes", "Faster downloads"},
                       {"files",
                        {{"darwin-aarch64-dmg",
                          {{"url", url},
                           {"sha256", tarnwick_core::hexutil::sha256_hex(installer_)},
                           {"size", installer_.size()}}}}}};
      ex.reply(200, manifest.dump());
    } else if (ex.request().target == installer_path) {
      // The first installer request may be cut off midway.
      if (cut_first_ && !cut_done_.exchange(true))
        serve_file(ex, installer_, FileServing::dropping_after(cut_at));
      else
        serve_file(ex, installer_);
    } else {
      ex.reply(404, "");
    }
  }

  // The second list names TARNWICK_UPDATER_ENDPOINT, so the driver uses its default manifest
  // address, the one this server answers on. TARNWICK_OPEN_RECORD gives it a file to record the
  // hand-over in.
  DriveSession::Env env() const {
    return DriveSession::Env{{{"SSL_CERT_FILE", ca_.ca_file().string()},
                              {"TARNWICK_CACHE", cache_.path().string()},
                              {"TARNWICK_OPEN_RECORD", (opened_.path() / "open.log").string()}},
                             {"TARNWICK_UPDATER_ENDPOINT"}};
  }

  std::filesystem::path installer_file() const { return cache_.path() / "update" / "Tarnwick 0.4.0.dmg"; }

  // The record is written after the answer, so this polls for up to 120 s in 10 ms steps and
  // returns whatever was read, which is empty on timeout.
  std::string opened_log() const {
    std::string text;
    tarnwick_test::poll_until(
        [&] {
          text = read_file(opened_.path() / "open.log");
          return !text.empty();
        },
        120s, 10ms);
    return text;
  }

  // One entry per installer request in arrival order, empty when it had no Range header.
  std::vector<std::string> installer_ranges() const {
    std::vector<std::string> ranges;
    for (const auto& r : server_->requests())
      if (r.target == installer_path) ranges.push_back(r.header("range").value_or(""));
    return ranges;
  }

  // 5 << 20 = 5242880 bytes, the offset at which the first response is dropped.
  static constexpr std::uint64_t cut_at = 5 << 20;
  TestCa ca_;
  TempDir cache_;
  TempDir opened_;
  // 16 << 20 = 16777216 bytes, the size_bytes the check reports.
  std::string installer_ = std::string(16 << 20, '\0');
  std::string offered_version_ = "0.4.0";
  // Atomic because the tests change it while the server's handler reads it.
  std::atomic<bool> manifest_fails_ = false;
  bool cut_first_ = false;
  std::atomic<bool> cut_done_ = false;
  std::unique_ptr<HttpTestServer> server_;
};

// Whole percentages, increasing, at most 101 events, ending at the full size.
void expect_progress(const std::vector<json>& events, std::uint64_t total) {
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), 101u);
  std::optional<std::uint64_t> last_percent;
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], "update-progress");
    EXPECT_EQ(e["payload"]["total"], total);
    // Floor of the percentage: for example, 8388608 of 16777216 gives 50. Strictly increasing
    // whole values from 0 to 100 allow at most 101 events.
    const std::uint64_t percent = e["payload"]["downloaded"].get<std::uint64_t>() * 100 / total;
    if (last_percent) {
      EXPECT_GT(percent, *last_percent);
    }
    last_percent = percent;
  }
  EXPECT_EQ(events.back()["payload"]["downloaded"], total);
}

TEST_F(UpdateCommandsNet, CheckThenInstallHandsTheInstallerOver) {
  DriveSession drive(env());
  Reply check = call(drive, "update_check");
  EXPECT_EQ(check.answer["ok"], json::parse(R"({"available":true,"current_version":"0.3.0","latest_version":"0.4.0",)"
                                            R"("notes":"Faster downloads","pub_date":null,"forced":false,)"
                                            R"("file_key":"darwin-aarch64-dmg","size_bytes":16777216})"));

  Reply install = call(drive, "update_install");
  EXPECT_EQ(install.answer["ok"], "launched") << install.answer.dump();
  expect_progress(install.events, installer_.size());
  EXPECT_EQ(read_file(installer_file()), installer_);
  EXPECT_EQ(opened_log(), installer_file().string() + "\n");
  // The "open" child's exit is collected: no zombie is left behind.
  EXPECT_TRUE(tarnwick_test::poll_until([&] { return tarnwick_test::zombie_children(drive.pid()) == 0; }, 10s));

  // The pending update was used up.
  Reply again = call(drive, "update_install");
  // After a launch the pending update is gone, so a second install needs a fresh check.
  EXPECT_EQ(again.answer["err"],
            json::parse(R"({"code":"EF-UPD-NOFILE","params":{"detail":"no pending update; run update_check first"}})"));
}

TEST_F(UpdateCommandsNet, InstallBeforeAnyCheck) {
  DriveSession drive(env());
  Reply install = call(drive, "update_install");
  EXPECT_EQ(error_code(install.answer), "EF-UPD-NOFILE");
  EXPECT_TRUE(install.events.empty());
  // An install with nothing pending is refused before any request reaches the server.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCommandsNet, FailedInstallPutsThePendingUpdateBackAndTheRetryResumes) {
  cut_first_ = true;
  DriveSession drive(env());
  ASSERT_EQ(call(drive, "update_check").answer["ok"]["available"], true);

  Reply failed = call(drive, "update_install");
  EXPECT_EQ(error_code(failed.answer), "EF-DL-IO");
  EXPECT_TRUE(std::filesystem::exists(installer_file().native() + ".part"));

  Reply retry = call(drive, "update_install");
  EXPECT_EQ(retry.answer["ok"], "launched") << retry.answer.dump();
  // The first request had no Range. The retry asks for everything from the cut onward, keeping the
  // .part bytes.
  EXPECT_EQ(installer_ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(cut_at) + "-"}));
  // The retry's first event already counts the resumed part.
  ASSERT_FALSE(retry.events.empty());
  // The first progress event is already past the cut, because it counts the resumed bytes.
  EXPECT_GT(retry.events.front()["payload"]["downloaded"].get<std::uint64_t>(), cut_at);
  expect_progress(retry.events, installer_.size());
  EXPECT_EQ(read_file(installer_file()), installer_);
}

TEST_F(UpdateCommandsNet, PendingUpdateFollowsTheLastSuccessfulCheck) {
  DriveSession drive(env());
  ASSERT_EQ(call(drive, "update_check").answer["ok"]["available"], true);

  // A failing check leaves the offer in place.
  manifest_fails_ = true;
  EXPECT_EQ(error_code(call(drive, "update_check").answer), "EF-UPD-MANIFEST");
  manifest_fails_ = false;

  // A check that offers nothing empties it.
  offered_version_ = "0.3.0";
  EXPECT_EQ(call(drive, "update_check").answer["ok"]["available"], false);
  // A check offering only the current version clears the pending update, so install has nothing to
  // fetch.
  EXPECT_EQ(error_code(call(drive, "update_install").answer), "EF-UPD-NOFILE");

  offered_version_ = "0.4.0";
  ASSERT_EQ(call(drive, "update_check").answer["ok"]["available"], true);
  manifest_fails_ = true;
  ASSERT_EQ(error_code(call(drive, "update_check").answer), "EF-UPD-MANIFEST");
  // The failed check left the earlier offer in place, so install still launches it.
  EXPECT_EQ(call(drive, "update_install").answer["ok"], "launched");
}

}  // namespace
