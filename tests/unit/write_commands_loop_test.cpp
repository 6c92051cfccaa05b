#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hexutil.h"
#include "support/child_process.h"
#include "support/drive_session.h"
#include "support/http_test_server.h"
#include "support/image_fixture.h"
#include "support/loop_card.h"
#include "support/mounted.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using tarnwick_test::LoopCard;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;

std::string card_prefix(const std::string& node, std::size_t n) {
  std::ifstream in(node, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  return bytes.substr(0, static_cast<std::size_t>(in.gcount()));
}

// SHA-256 of everything a card holds, read from the file behind its loop device.
std::string card_digest(const fs::path& backing) {
  std::ifstream in(backing, std::ios::binary);
  tarnwick_core::hexutil::Sha256 state;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    state.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return state.hex();
}

constexpr std::uint64_t floor_margin = 2ull << 30;  // a model needs its image plus 2 GiB
constexpr std::uint64_t card_bytes = floor_margin + (64 << 20);

// A loop device as the card (its file is dir / "card.img"), the image's archive on the HTTPS
// download host, and the catalogue naming it; start() takes the driver up to the write: catalogue,
// model, the card, then the download and its check.
struct ReadyToWrite {
  ReadyToWrite(std::string image_bytes, bool stored)
      : card(dir, card_bytes),
        image(std::move(image_bytes)),
        archive(tarnwick_test::single_entry_zip(image, stored)),
        server(
            [this](Exchange& ex) {
              if (ex.request().target == tarnwick_test::image_url_path)
                tarnwick_test::serve_file(ex, archive);
              else
                ex.reply(404, "");
            },
            HttpTestServer::Options{.port = *tarnwick_test::download_host_port(), .tls = &ca}) {
    const json image_entry =
        tarnwick_test::os_image_entry(archive, image.size(), tarnwick_core::hexutil::sha256_hex(image));
    const json model = tarnwick_test::model_entry("orin-nano-super-devkit", floor_margin + image.size(), image_entry);
    tarnwick_test::write_file(dir / "catalog.json", tarnwick_test::catalog_of(json::array({model})));
  }

  void start() {
    drive.emplace(
        DriveSession::Env{{{"TARNWICK_STANDIN_LIST_LOOP", "1"},
                           {"SSL_CERT_FILE", ca.ca_file().string()},
                           {"TARNWICK_CACHE", (dir / "cache").string()},
                           {"TARNWICK_CATALOG_JSON", (dir / "catalog.json").string()}},
                          {"TARNWICK_STANDIN_LSBLK_JSON", "TARNWICK_HELPER", "TARNWICK_OSASCRIPT_TEST_CANCEL"}});
    json catalog = drive->call("catalog_fetch");
    ASSERT_TRUE(catalog.contains("ok")) << catalog;
    ASSERT_TRUE(drive->call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
    json chosen = drive->call("wizard_select_media", {{"positionId", card.name()}});
    ASSERT_TRUE(chosen.contains("ok")) << chosen;
    json verified = drive->call("download_and_verify", {{"kind", "os"}});
    ASSERT_TRUE(verified.contains("ok")) << verified;
  }

  // No ticket is left in the cache folder.
  void expect_no_ticket() const {
    for (const auto& entry : fs::directory_iterator(dir / "cache"))
      EXPECT_NE(entry.path().filename().string().rfind("ticket-", 0), 0u) << entry.path();
  }

  TempDir dir;
  LoopCard card;
  std::string image;
  std::string archive;
  tarnwick_test::TestCa ca;
  HttpTestServer server;
  std::optional<DriveSession> drive;
};

// The whole run through the driver: catalogue, model, a loop device as the card, the image from the
// HTTPS download host, and the write by the real helper, started through the script runner stand-in
// from beside the driver's executable.
// With `mounted`, the card holds a mounted file system, as a desktop leaves an inserted card.
void write_through_the_driver(bool stored, bool mounted = false) {
  std::string image((3 << 20) + 4097, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 11));
  ReadyToWrite ready(std::move(image), stored);
  ASSERT_TRUE(ready.card.attached());
  std::optional<tarnwick_test::Mounted> mount;
  if (mounted) {
    tarnwick_test::make_ext4(ready.card.node());
    mount.emplace(std::vector<std::string>{"-t", "ext4", ready.card.node()}, ready.dir / "media" / "card");
    ASSERT_TRUE(tarnwick_test::mounted_at(ready.dir / "media" / "card"));
  }
  ready.start();
  if (::testing::Test::HasFatalFailure()) return;

  json done = ready.drive->call("write_execute");
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_EQ(done["ok"]["step"], "claim");
  EXPECT_EQ(done["ok"]["write_done"], true);
  EXPECT_EQ(done["ok"]["write_active"], false);
  EXPECT_EQ(done["ok"]["verify_bytes"], ready.image.size());
  EXPECT_TRUE(card_prefix(ready.card.node(), ready.image.size()) == ready.image);
  EXPECT_FALSE(tarnwick_test::mounted_at(ready.dir / "media" / "card"));
  ready.expect_no_ticket();
}

// A deflated image, and one stored as it is in the archive (read by the zip library itself).
TEST(WriteLoop, ImageReachesTheCardAndTheWizardTheClaimStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  ASSERT_TRUE(fs::exists(std::string(TARNWICK_BIN_DIR) + "/tarnwick_helper"));
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "deflated");
    write_through_the_driver(stored);
  }
}

TEST(WriteLoop, AMountedCardIsUnmountedAndWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  write_through_the_driver(false, true);
}

// A card is chosen; then another disk of another size takes its loop device (the kernel hands the
// name on the same way). The write is refused before the helper is started, and the disk that is
// there now keeps every byte.
TEST(WriteLoop, DiskSwappedInAfterTheChoiceIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  ReadyToWrite ready(std::string((1 << 20) + 17, 'x'), false);
  ASSERT_TRUE(ready.card.attached());
  ready.start();
  if (::testing::Test::HasFatalFailure()) return;

  // The other disk: 64 MiB larger, under the same device name.
  const std::uint64_t other_bytes = card_bytes + (64 << 20);
  fs::resize_file(ready.dir / "card.img", other_bytes);
  ASSERT_EQ(tarnwick_test::run_captured({"losetup", "-c", ready.card.node()}, {}).status, 0);
  const std::string before = card_digest(ready.dir / "card.img");

  json refused = ready.drive->call("write_execute");
  EXPECT_EQ(refused["err"]["code"], "EF-HELPER-MISMATCH") << refused;
  EXPECT_EQ(refused["err"]["params"]["detail"], "card at " + ready.card.name() + " is not the one chosen: capacity " +
                                                    std::to_string(card_bytes) + " -> " + std::to_string(other_bytes));
  EXPECT_EQ(ready.drive->call("wizard_get")["ok"]["write_active"], false);
  EXPECT_EQ(card_digest(ready.dir / "card.img"), before);
  ready.expect_no_ticket();
}

}  // namespace
