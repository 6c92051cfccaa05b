/*
 * Checks, as root on a real loop device, that a disk which takes a chosen card's device name after
 * the choice is refused before the helper starts and keeps every byte. The test serves a one-entry
 * zip from the local TLS test server and walks the wizard through catalogue, model, card and a
 * verified download. It then grows the backing file and has losetup re-read it, so the same name
 * now reports a larger capacity. card_digest hashes the backing file before and after
 * write_execute, and the two hashes must match.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/hexutil.h"
#include "support/child_process.h"
#include "support/drive_session.h"
#include "support/http_test_server.h"
#include "support/image_fixture.h"
#include "support/loop_card.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using tarnwick_test::LoopCard;
using tarnwick_test::TempDir;

// SHA-256 of everything a card holds, read from the file behind its loop device.
std::string card_digest(const fs::path& backing) {
  std::ifstream in(backing, std::ios::binary);
  tarnwick_core::hexutil::Sha256 state;
  std::vector<char> buffer(1 << 20);
  // The gcount test lets the last, partial chunk be hashed after read fails at end of file; a 3.5
  // MiB file gives three full 1 MiB reads and one 0.5 MiB read.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    state.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return state.hex();
}

// A card is chosen; then another disk of another size takes its loop device (the kernel hands the
// name on the same way). The write is refused before the helper is started, and the disk that is
// there now keeps every byte.
TEST(WriteSwapLoop, DiskSwappedInAfterTheChoiceIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  auto port = tarnwick_test::download_host_port();
  if (!port) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";

  TempDir dir;
  constexpr std::uint64_t floor_margin = 2ull << 30;  // a model needs its image plus 2 GiB
  // 2 GiB + 64 MiB is above the model's floor of 2 GiB plus the 1 MiB + 17 byte image, so the card
  // can be chosen.
  const std::uint64_t chosen_bytes = floor_margin + (64 << 20);
  LoopCard card(dir, chosen_bytes);
  ASSERT_TRUE(card.attached());
  const std::string image((1 << 20) + 17, 'x');
  const std::string archive = tarnwick_test::single_entry_zip(image);
  tarnwick_test::TestCa ca;
  HttpTestServer server([&](Exchange& ex) { tarnwick_test::serve_file(ex, archive); },
                        HttpTestServer::Options{.port = *port, .tls = &ca});
  const json entry = tarnwick_test::os_image_entry(archive, image.size(), tarnwick_core::hexutil::sha256_hex(image));
  tarnwick_test::write_file(dir / "catalog.json", tarnwick_test::catalog_of(json::array({tarnwick_test::model_entry(
                                                      "orin-nano-super-devkit", floor_margin + image.size(), entry)})));

  // The second list names variables removed from the child's environment, so no recorded listing
  // or fake helper is used here.
  DriveSession drive(DriveSession::Env{{{"TARNWICK_STANDIN_LIST_LOOP", "1"},
                                        {"SSL_CERT_FILE", ca.ca_file().string()},
                                        {"TARNWICK_CACHE", (dir / "cache").string()},
                                        {"TARNWICK_CATALOG_JSON", (dir / "catalog.json").string()}},
                                       {"TARNWICK_STANDIN_LSBLK_JSON", "TARNWICK_HELPER"}});
  ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  json chosen = drive.call("wizard_select_media", {{"positionId", card.name()}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen;
  json verified = drive.call("download_and_verify", {{"kind", "os"}});
  ASSERT_TRUE(verified.contains("ok")) << verified;

  // The other disk: 64 MiB larger, under the same device name.
  const std::uint64_t other_bytes = chosen_bytes + (64 << 20);
  fs::resize_file(dir / "card.img", other_bytes);
  // Without losetup -c the loop device would keep reporting the old size and the swap would go
  // unseen.
  ASSERT_EQ(tarnwick_test::run_captured({"losetup", "-c", card.node()}, {}).status, 0);
  // The digest is taken after the resize, so it covers the disk that is there now.
  const std::string before = card_digest(dir / "card.img");

  json refused = drive.call("write_execute");
  EXPECT_EQ(refused["err"]["code"], "EF-HELPER-MISMATCH") << refused;
  EXPECT_EQ(refused["err"]["params"]["detail"], "card at " + card.name() + " is not the one chosen: capacity " +
                                                    std::to_string(chosen_bytes) + " -> " +
                                                    std::to_string(other_bytes));
  EXPECT_EQ(drive.call("wizard_get")["ok"]["write_active"], false);
  EXPECT_EQ(card_digest(dir / "card.img"), before);
  // A leftover ticket- file would show that a session was started despite the refusal.
  for (const auto& file : fs::directory_iterator(dir / "cache"))
    EXPECT_NE(file.path().filename().string().rfind("ticket-", 0), 0u) << file.path();
}

}  // namespace
