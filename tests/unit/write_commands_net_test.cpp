#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "core/hexutil.h"
#include "support/child_process.h"
#include "support/drive_session.h"
#include "support/http_test_server.h"
#include "support/image_fixture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;
using namespace std::chrono_literals;

const std::string laptop_fixture = std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/lsblk_laptop_usb_sd.json";
const std::string fake_helper = std::string(TARNWICK_SOURCE_DIR) + "/tests/support/fake_helper.py";

json err(const std::string& code, const json& params = json::object()) {
  return {{"err", {{"code", code}, {"params", params}}}};
}

// A catalogue of a devkit (the registry allows its card write) and a Raspberry Pi (it does not),
// both with the image on the test download host; a recorded laptop whose USB SD reader holds a
// 64 GB card; the helper started through the script runner stand-in is the fake helper.
class WriteCommandsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = tarnwick_test::download_host_port();
    if (!port) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
    for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>((i * 31) ^ (i >> 9));
    archive_ = tarnwick_test::single_entry_zip(image_);
    server_ = std::make_unique<HttpTestServer>([this](Exchange& ex) { handle(ex); },
                                               HttpTestServer::Options{.port = *port, .tls = &ca_});
    fs::copy_file(laptop_fixture, recording());
    write_catalog(tarnwick_core::hexutil::sha256_hex(image_));
  }

  void handle(Exchange& ex) {
    if (ex.request().target == tarnwick_test::image_url_path)
      tarnwick_test::serve_file(ex, archive_);
    else
      ex.reply(404, "");
  }

  void write_catalog(const std::string& content_sha) {
    const json image = tarnwick_test::os_image_entry(archive_, image_.size(), content_sha);
    const json models = {tarnwick_test::model_entry("orin-nano-super-devkit", 8000000000, image),
                         tarnwick_test::model_entry("raspberry-pi-5-8gb", 8000000000, image)};
    write_file(dir_ / "catalog.json", tarnwick_test::catalog_of(models));
  }

  DriveSession::Env env(bool cancel_prompt = false) const {
    DriveSession::Env e{{{"SSL_CERT_FILE", ca_.ca_file().string()},
                         {"TARNWICK_CACHE", cache().string()},
                         {"TARNWICK_CATALOG_JSON", (dir_ / "catalog.json").string()},
                         {"TARNWICK_STANDIN_LSBLK_JSON", recording().string()},
                         {"TARNWICK_HELPER", fake_helper},
                         {"TMPDIR", tmp_.path().string()}},
                        {"TARNWICK_STANDIN_LIST_LOOP", "TARNWICK_OSASCRIPT_TEST_CANCEL", "FAKE_HELPER_FAIL_WITH",
                         "FAKE_HELPER_LISTEN_AFTER", "FAKE_HELPER_STALL_ONCE", "FAKE_HELPER_RECORD",
                         "TARNWICK_TEST_HELPER_SILENCE_MS"}};
    if (cancel_prompt) e.set["TARNWICK_OSASCRIPT_TEST_CANCEL"] = "1";
    return e;
  }

  fs::path cache() const { return dir_ / "cache"; }
  fs::path recording() const { return dir_ / "lsblk.json"; }
  std::size_t image_requests() const { return server_->requests().size(); }

  // The wizard at the write step: catalogue, model, card and a verified image.
  static void prepare(DriveSession& drive, const std::string& model) {
    ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
    ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", model}}).contains("ok"));
    ASSERT_TRUE(drive.call("wizard_select_media", {{"positionId", "sda"}}).contains("ok"));
    json verified = drive.call("download_and_verify", {{"kind", "os"}});
    ASSERT_TRUE(verified.contains("ok")) << verified;
    ASSERT_EQ(verified["ok"]["step"], "write");
  }

  // No ticket file in the cache and no socket directory in the temporary folder.
  void expect_no_session_traces() const {
    for (const auto& entry : fs::directory_iterator(cache()))
      EXPECT_NE(entry.path().filename().string().rfind("ticket-", 0), 0u) << entry.path();
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
  }

  tarnwick_test::TestCa ca_;
  TempDir dir_;
  TempDir tmp_;
  std::string image_ = std::string((4 << 20) + 100, '\0');
  std::string archive_;
  std::unique_ptr<HttpTestServer> server_;
};

TEST_F(WriteCommandsNet, DownloadRefusalsComeBeforeAnyNetworkUse) {
  DriveSession drive(env());
  EXPECT_EQ(drive.call("download_and_verify", {{"kind", "os"}}), err("EF-CATALOG-BAD"));
  ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
  EXPECT_EQ(drive.call("download_and_verify", {{"kind", "os"}}), err("EF-WIZARD-STATE"));
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "not-in-catalogue"}}).contains("ok"));
  EXPECT_EQ(drive.call("download_and_verify", {{"kind", "os"}}), err("EF-CATALOG-BAD"));
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  for (const char* kind : {"firmware-update", "OS", "os "})
    EXPECT_EQ(drive.call("download_and_verify", {{"kind", kind}}), err("EF-CATALOG-BAD")) << kind;
  EXPECT_TRUE(drive.call("download_and_verify").contains("refused"));
  EXPECT_TRUE(drive.call("download_and_verify", {{"kind", 1}}).contains("refused"));
  EXPECT_EQ(image_requests(), 0u);
}

TEST_F(WriteCommandsNet, DownloadWithoutACardKeepsTheCheckedImageAndIsRefused) {
  DriveSession drive(env());
  ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  EXPECT_EQ(drive.call("download_and_verify", {{"kind", "os"}}),
            err("EF-WIZARD-STATE", {{"detail", "no media selected"}}));
  EXPECT_EQ(read_file(cache() / "devkit.zip"), archive_);
  EXPECT_EQ(drive.call("wizard_get")["ok"]["image_verified"], false);

  ASSERT_TRUE(drive.call("wizard_select_media", {{"positionId", "sda"}}).contains("ok"));
  json verified = drive.call("download_and_verify", {{"kind", "os"}});
  ASSERT_TRUE(verified.contains("ok")) << verified;
  EXPECT_EQ(verified["ok"]["image_verified"], true);
  EXPECT_EQ(verified["ok"]["step"], "write");
}

TEST_F(WriteCommandsNet, AVerifiedImageIsNotFetchedAgainButADamagedOneIs) {
  DriveSession drive(env());
  prepare(drive, "orin-nano-super-devkit");
  ASSERT_EQ(image_requests(), 1u);
  const json snapshot = drive.call("wizard_get");
  // Back to the download step and on again: the checked archive is taken as it is.
  EXPECT_EQ(drive.call("download_and_verify", {{"kind", "os"}}), snapshot);
  EXPECT_EQ(image_requests(), 1u);

  std::string damaged = archive_;
  damaged[damaged.size() / 2] ^= 0x01;
  write_file(cache() / "devkit.zip", damaged);
  EXPECT_EQ(drive.call("download_and_verify", {{"kind", "os"}}), snapshot);
  EXPECT_EQ(image_requests(), 2u);
  EXPECT_EQ(read_file(cache() / "devkit.zip"), archive_);
}

// Images of kinds the catalogue check passes over are still stored only under plain names in the
// cache folder, and a NUL in the name or the address never reaches the file system.
TEST_F(WriteCommandsNet, ImageOfAnyKindStaysInsideTheCacheFolder) {
  const json os = tarnwick_test::os_image_entry(archive_, image_.size(), tarnwick_core::hexutil::sha256_hex(image_));
  json images = json::array({os});
  auto other = [&](const std::string& kind, const std::string& file, const std::string& url) {
    json image = os;
    image["kind"] = kind;
    image["file"] = file;
    image["url"] = url;
    images.push_back(image);
  };
  const std::string url = os["url"];
  other("up", "../a.zip", url);
  other("abs", (dir_ / "b.zip").string(), url);
  other("nul-name", std::string("c.zip\0x", 7), url);
  other("nul-url", "d.zip", url + std::string("\0x", 2));
  json model = tarnwick_test::model_entry("orin-nano-super-devkit", 8000000000, os);
  model["images"] = images;
  write_file(dir_ / "catalog.json", tarnwick_test::catalog_of(json::array({model})));
  DriveSession drive(env());
  json fetched = drive.call("catalog_fetch");
  ASSERT_TRUE(fetched.contains("ok")) << fetched;
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  for (const char* kind : {"up", "abs", "nul-name"}) {
    json answer = drive.call("download_and_verify", {{"kind", kind}});
    EXPECT_EQ(answer["err"]["code"], "EF-CATALOG-BAD") << kind << answer;
  }
  json nul_url = drive.call("download_and_verify", {{"kind", "nul-url"}});
  EXPECT_EQ(nul_url["err"]["code"], "EF-DL-IO") << nul_url;
  EXPECT_EQ(image_requests(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "a.zip"));
  EXPECT_FALSE(fs::exists(dir_ / "b.zip"));
  EXPECT_TRUE(fs::is_empty(cache()));
}

TEST_F(WriteCommandsNet, ArchiveWhoseContentDiffersFailsTheCheckAndStays) {
  write_catalog(std::string(64, '0'));
  DriveSession drive(env());
  ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  ASSERT_TRUE(drive.call("wizard_select_media", {{"positionId", "sda"}}).contains("ok"));
  json answer = drive.call("download_and_verify", {{"kind", "os"}});
  EXPECT_EQ(answer["err"]["code"], "EF-IMAGE-HASH") << answer;
  EXPECT_TRUE(fs::exists(cache() / "devkit.zip"));
  EXPECT_EQ(drive.call("wizard_get")["ok"]["image_verified"], false);
}

TEST_F(WriteCommandsNet, WriteRefusalsLeaveTheWizardAndStartNoSession) {
  DriveSession drive(env());
  EXPECT_EQ(drive.call("write_execute"), err("EF-WIZARD-STATE"));
  ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "raspberry-pi-5-8gb"}}).contains("ok"));
  EXPECT_EQ(drive.call("write_execute"), err("EF-WIZARD-STATE"));
  ASSERT_TRUE(drive.call("wizard_select_media", {{"positionId", "sda"}}).contains("ok"));

  // The registry's refusal comes before the listing: even a vanished card is not noticed.
  const std::string before = drive.call_line("wizard_get");
  fs::remove(recording());
  EXPECT_EQ(drive.call("write_execute"), err("EF-MODEL-TIER", {{"model", "raspberry-pi-5-8gb"}}));
  EXPECT_EQ(drive.call_line("wizard_get"), before);

  // A writable model whose card was pulled out.
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  json no_card = json::parse(read_file(laptop_fixture));
  no_card["blockdevices"] = json::array();
  write_file(recording(), no_card.dump());
  EXPECT_EQ(drive.call("write_execute"), err("EF-WIZARD-STATE"));  // the model change cleared the card
  fs::copy_file(laptop_fixture, recording(), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(drive.call("wizard_select_media", {{"positionId", "sda"}}).contains("ok"));
  write_file(recording(), no_card.dump());
  EXPECT_EQ(drive.call("write_execute"), err("EF-WIZARD-STATE", {{"detail", "media not selectable"}}));

  // The card is back but the image was never verified.
  fs::copy_file(laptop_fixture, recording(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(drive.call("write_execute"), err("EF-WIZARD-STATE", {{"detail", "image not verified (IL-12)"}}));
  EXPECT_EQ(drive.call("wizard_get")["ok"]["write_active"], false);
  expect_no_session_traces();
}

TEST_F(WriteCommandsNet, CancelledPromptEndsTheWriteWhereItStood) {
  DriveSession drive(env(true));
  prepare(drive, "orin-nano-super-devkit");
  EXPECT_EQ(drive.call("write_execute"),
            err("EF-ELEVATION-DENIED", {{"detail", "user cancelled the elevation prompt"}}));
  json w = drive.call("wizard_get")["ok"];
  EXPECT_EQ(w["write_active"], false);
  EXPECT_TRUE(w["write_phase"].is_null());
  EXPECT_EQ(w["write_done"], false);
  EXPECT_EQ(w["step"], "write");
  expect_no_session_traces();
}

TEST_F(WriteCommandsNet, WriteThroughTheHelperReachesTheClaimStep) {
  DriveSession drive(env());
  prepare(drive, "orin-nano-super-devkit");
  json done = drive.call("write_execute");
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_EQ(done["ok"]["step"], "claim");
  EXPECT_EQ(done["ok"]["write_done"], true);
  EXPECT_EQ(done["ok"]["write_active"], false);
  EXPECT_TRUE(done["ok"]["write_phase"].is_null());
  EXPECT_EQ(done["ok"]["verify_bytes"], image_.size());
  EXPECT_EQ(done["ok"]["write_bytes"], 4u << 20);  // the one poll came after the fourth frame
  expect_no_session_traces();
  // The script runner's exit is collected: no zombie is left behind.
  EXPECT_TRUE(tarnwick_test::poll_until([&] { return tarnwick_test::zombie_children(drive.pid()) == 0; }, 10s));
}

TEST_F(WriteCommandsNet, PollsAreAnsweredWhileTheHelperIsAwaited) {
  auto e = env();
  e.set["FAKE_HELPER_LISTEN_AFTER"] = "1.5";
  DriveSession drive(e);
  prepare(drive, "orin-nano-super-devkit");
  drive.send_line(R"({"cmd":"write_execute","id":"write"})");
  // The write's task lists the disks before it begins; the polls meanwhile are answered at once.
  json poll;
  tarnwick_test::poll_until(
      [&] {
        poll = drive.call("wizard_get");
        return !poll.contains("ok") || poll["ok"]["write_active"] == true;
      },
      120s, 10ms);
  ASSERT_TRUE(poll.contains("ok")) << poll;
  EXPECT_EQ(poll["ok"]["write_active"], true);
  EXPECT_EQ(poll["ok"]["write_phase"], "awaiting_elevation");
  EXPECT_EQ(poll["ok"]["write_bytes"], 0);
  // A second write while the first runs is refused and touches nothing.
  EXPECT_EQ(drive.call("write_execute"), err("EF-WIZARD-STATE", {{"detail", "write already active (IL-11)"}}));

  json done = json::parse(drive.read_line().value_or("{}"));
  EXPECT_EQ(done["id"], "write");
  EXPECT_EQ(done["ok"]["step"], "claim") << done;
}

TEST_F(WriteCommandsNet, HelperFailureIsAnsweredWithItsCode) {
  auto e = env();
  e.set["FAKE_HELPER_FAIL_WITH"] = "EF-MEDIA-REMOVED";
  e.unset.erase(std::remove(e.unset.begin(), e.unset.end(), "FAKE_HELPER_FAIL_WITH"), e.unset.end());
  DriveSession drive(e);
  prepare(drive, "orin-nano-super-devkit");
  EXPECT_EQ(drive.call("write_execute"), err("EF-MEDIA-REMOVED", {{"detail", "read-back failed"}}));
  json w = drive.call("wizard_get")["ok"];
  EXPECT_EQ(w["write_active"], false);
  EXPECT_EQ(w["write_done"], false);
  EXPECT_EQ(w["step"], "write");
  EXPECT_EQ(w["write_bytes"], 4u << 20);
  expect_no_session_traces();
}

// A helper that stops answering mid-write: the write ends within the limit, the wizard lets go of
// it, and the next write goes through.
TEST_F(WriteCommandsNet, ASilentHelperEndsTheWriteAndTheNextWriteIsAccepted) {
  auto e = env();
  e.set["TARNWICK_TEST_HELPER_SILENCE_MS"] = "1000";
  e.set["FAKE_HELPER_STALL_ONCE"] = (dir_ / "stalled").string();
  DriveSession drive(e);
  prepare(drive, "orin-nano-super-devkit");
  EXPECT_EQ(drive.call("write_execute"),
            err("EF-HELPER-PROTOCOL", {{"detail", "helper silent for 1 s: write given up"}}));
  EXPECT_TRUE(fs::exists(dir_ / "stalled"));
  json w = drive.call("wizard_get")["ok"];
  EXPECT_EQ(w["write_active"], false);
  EXPECT_TRUE(w["write_phase"].is_null());
  EXPECT_EQ(w["step"], "write");
  expect_no_session_traces();

  json done = drive.call("write_execute");
  EXPECT_EQ(done["ok"]["step"], "claim") << done;
  EXPECT_EQ(done["ok"]["verify_bytes"], image_.size());
}

// A write left by a throw once it has begun (as if out of memory) is answered as a write fault and
// lets go of the wizard: the next write is taken up, not refused as already active.
TEST_F(WriteCommandsNet, AWriteLeftByAThrowEndsInTheWizard) {
  auto e = env();
  e.set["TARNWICK_TEST_THROW_IN"] = "write_execute: session";
  DriveSession drive(e);
  prepare(drive, "orin-nano-super-devkit");
  const json fault = err("EF-WRITE-IO", {{"detail", "internal fault: std::bad_alloc"}});
  EXPECT_EQ(drive.call("write_execute"), fault);
  json w = drive.call("wizard_get")["ok"];
  EXPECT_EQ(w["write_active"], false);
  EXPECT_TRUE(w["write_phase"].is_null());
  EXPECT_EQ(w["step"], "write");
  EXPECT_EQ(drive.call("write_execute"), fault);
}

// A throw inside the session, once its ticket and socket folder exist: both are still removed, and
// the wizard lets go of the write.
TEST_F(WriteCommandsNet, AThrowInsideTheSessionStillRemovesItsTicketAndSocketFolder) {
  auto e = env();
  e.set["TARNWICK_TEST_THROW_IN"] = "write_execute: helper session";
  e.set["FAKE_HELPER_RECORD"] = (dir_ / "helper-started").string();
  DriveSession drive(e);
  prepare(drive, "orin-nano-super-devkit");
  EXPECT_EQ(drive.call("write_execute"), err("EF-HELPER-PROTOCOL", {{"detail", "std::bad_alloc"}}));
  expect_no_session_traces();
  EXPECT_FALSE(fs::exists(dir_ / "helper-started"));
  json w = drive.call("wizard_get")["ok"];
  EXPECT_EQ(w["write_active"], false);
  EXPECT_EQ(w["step"], "write");
}

// Another disk under the chosen card's position id, told apart by model or capacity: the write is
// refused before any ticket, prompt or helper.
TEST_F(WriteCommandsNet, AnotherCardUnderTheChosenPositionIsNeverWritten) {
  auto e = env();
  e.set["FAKE_HELPER_RECORD"] = (dir_ / "helper-started").string();
  DriveSession drive(e);
  prepare(drive, "orin-nano-super-devkit");
  const json chosen = json::parse(read_file(laptop_fixture));
  auto swap_in = [&](const char* key, const json& value) {
    json other = chosen;
    for (json& disk : other["blockdevices"])
      if (disk["name"] == "sda") disk[key] = value;
    write_file(recording(), other.dump());
  };
  const struct {
    const char* key;
    json value;
    std::string changes;
  } swaps[] = {
      {"model", "SD/MMC Other    ", R"(model "Generic- SD/MMC" -> "Generic- SD/MMC Other")"},
      {"size", 31914983424, "capacity 63864569856 -> 31914983424"},
  };
  for (const auto& swap : swaps) {
    swap_in(swap.key, swap.value);
    EXPECT_EQ(drive.call("write_execute"),
              err("EF-HELPER-MISMATCH", {{"detail", "card at sda is not the one chosen: " + swap.changes}}));
    json w = drive.call("wizard_get")["ok"];
    EXPECT_EQ(w["write_active"], false);
    EXPECT_EQ(w["step"], "write");
  }
  EXPECT_FALSE(fs::exists(dir_ / "helper-started"));
  expect_no_session_traces();

  // The chosen card back in its place is written.
  write_file(recording(), chosen.dump());
  EXPECT_EQ(drive.call("write_execute")["ok"]["step"], "claim");
}

}  // namespace
