/*
 * Drives a DriveSession end to end against a loop-device card, which needs root, to check how
 * media listing and wizard selection react to the catalogue. Before any catalogue is fetched, the
 * card is listed with its full device record, selectable and high risk. After a model is chosen
 * the wizard accepts the card and moves to the download step. After catalog_fetch the same card is
 * still listed but carries a too_small reason, and selecting it is refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/catalog_fixture.h"
#include "support/drive_session.h"
#include "support/loop_card.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::LoopCard;
using tarnwick_test::TempDir;

constexpr std::uint64_t card_bytes = LoopCard::card_bytes;

TEST(MediaLoop, LoopCardIsListedAndChosenThroughTheStandIn) {
  // Attaching a loop card needs root, so other users skip this test rather than fail it.
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  TempDir dir;
  LoopCard card(dir);
  ASSERT_TRUE(card.attached());

  tarnwick_test::write_file(dir / "catalog.json", tarnwick_test::catalog_json("2026-01-01T00:00:00Z"));
  DriveSession drive(DriveSession::Env{{{"TARNWICK_STANDIN_LIST_LOOP", "1"},
                                        {"TARNWICK_CACHE", (dir / "cache").string()},
                                        {"TARNWICK_CATALOG_JSON", (dir / "catalog.json").string()}},
                                       {"TARNWICK_STANDIN_LSBLK_JSON"}});

  // No catalogue yet: no minimum size.
  json listed = drive.call("media_list");
  ASSERT_TRUE(listed.contains("ok")) << listed;
  const json* entry = nullptr;
  // The list may hold other devices, so the card is found by its position_id; if several match,
  // the last one wins.
  for (const json& e : listed["ok"]) {
    if (e["device"]["position_id"] == card.name()) entry = &e;
  }
  ASSERT_NE(entry, nullptr) << listed;
  const json expected_device = {
      {"position_id", card.name()},
      {"model", "Loop Card Reader"},
      {"serial", nullptr},
      {"capacity_bytes", card_bytes},
      {"bus", "usb"},
      {"removable", true},
      {"is_system", false},
      {"whole", true},
      {"hosts_app_data", false},
      {"fingerprint", {{"fs_kind", "FAT32"}, {"volume_label", "TWCARD"}, {"used_bytes", nullptr}}},
  };
  // The whole device record is compared at once, so any added, dropped or renamed field fails this
  // check.
  EXPECT_EQ((*entry)["device"], expected_device);
  EXPECT_EQ((*entry)["selectable"], true);
  EXPECT_EQ((*entry)["reasons"], json::array());
  // The card is listed as high risk yet still selectable: high_risk alone does not block
  // selection.
  EXPECT_EQ((*entry)["high_risk"], true);
  // The summary is built from the fingerprint's fs_kind and volume_label.
  EXPECT_EQ((*entry)["fingerprint_summary"], "FAT32 \u00B7 \u5377\u6807 TWCARD");

  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  json chosen = drive.call("wizard_select_media", {{"positionId", card.name()}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen;
  EXPECT_EQ(chosen["ok"]["media_position_id"], card.name());
  EXPECT_EQ(chosen["ok"]["step"], "download");

  // A catalogue model needs far more than 64 MiB: still listed, no longer selectable.
  ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
  const json relisted = drive.call("media_list");
  bool card_listed = false;
  for (const json& e : relisted["ok"]) {
    if (e["device"]["position_id"] == card.name()) {
      card_listed = true;
      // too_small is the only reason, so the later refusal comes from the size minimum alone.
      EXPECT_EQ(e["reasons"], json::array({"too_small"}));
    }
  }
  EXPECT_TRUE(card_listed) << relisted;
  // Selecting the card now fails with this detail instead of moving the wizard on.
  EXPECT_EQ(drive.call("wizard_select_media", {{"positionId", card.name()}})["err"]["params"]["detail"],
            "media not selectable");
}

}  // namespace
