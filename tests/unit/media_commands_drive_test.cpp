/*
 * Runs the built program's media and wizard commands through DriveSession. Environment variables
 * point it at a recorded lsblk JSON, a catalogue file and a cache directory. LaptopSession
 * prepares those files in a temp dir; tests then call media_list, catalog_fetch and wizard_* and
 * compare replies as parsed JSON or exact lines. The minimum card size follows the chosen model
 * when it is in the fetched catalogue, else the first model, and there is none before a fetch.
 * Each listing reads the recording again, so editing it between calls stands for a card being
 * pulled.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/enumerate_macos.h"
#include "support/catalog_fixture.h"
#include "support/drive_session.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::TempDir;

const std::string standin = std::string(TARNWICK_BIN_DIR) + "/diskutil";
const std::string laptop_fixture = std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/lsblk_laptop_usb_sd.json";

// Expected EF-WIZARD-STATE reply, with the refusal text as its detail parameter.
json state_err(const std::string& detail) {
  return {{"err", {{"code", "EF-WIZARD-STATE"}, {"params", {{"detail", detail}}}}}};
}

// The fixture's card as media_list writes it, byte for byte.
constexpr const char* card_entry_head =
    R"({"device":{"position_id":"sda","model":"Generic- SD/MMC","serial":null,"capacity_bytes":63864569856,)"
    R"("bus":"usb","removable":true,"is_system":false,"whole":true,"hosts_app_data":false,)"
    R"("fingerprint":{"fs_kind":"FAT32","volume_label":"PHOTOS","used_bytes":11200000000}},"listed":true,)";
// The entry is split around selectable and reasons, the only fields that change with the minimum.
// high_risk is true because the recorded card has no serial.
constexpr const char* card_entry_tail =
    R"("high_risk":true,"fingerprint_summary":"FAT32 · 卷标 PHOTOS · 已用约 11.2 GB"})";

// A recorded laptop with a USB SD reader, and a catalogue whose first model needs a 64 GB card and
// whose second needs 8 GB.
class LaptopSession {
 public:
  // The fixture is copied so tests can edit their own recording. The added model is the first one
  // with only id and min_media_bytes changed.
  LaptopSession() {
    std::filesystem::copy_file(laptop_fixture, recording());
    json catalog = json::parse(tarnwick_test::catalog_json("2026-01-01T00:00:00Z"));
    json small = catalog["models"][0];
    small["id"] = "raspberry-pi-5-8gb";
    small["min_media_bytes"] = 8000000000;
    catalog["models"].push_back(small);
    tarnwick_test::write_file(dir_ / "catalog.json", catalog.dump());
    drive_ = std::make_unique<DriveSession>(
        DriveSession::Env{{
                              {"TARNWICK_STANDIN_LSBLK_JSON", recording().string()},
                              {"TARNWICK_CATALOG_JSON", (dir_ / "catalog.json").string()},
                              {"TARNWICK_CACHE", (dir_ / "cache").string()},
                          },
                          {"TARNWICK_STANDIN_LIST_LOOP"}});
  }

  DriveSession& drive() { return *drive_; }
  // Tests rewrite this file to change what the next listing sees.
  std::filesystem::path recording() const { return dir_ / "lsblk.json"; }

 private:
  TempDir dir_;
  std::unique_ptr<DriveSession> drive_;
};

// Before any catalogue fetch there is no minimum, so the 63.8 GB card is selectable. Unknown
// parameters are ignored.
TEST(MediaCommands, ListsTheCardWithoutCatalogueAgainstNoMinimum) {
  LaptopSession s;
  EXPECT_EQ(
      s.drive().call_line("media_list", {{"ignored", true}}),
      std::string(R"({"ok":[)") + card_entry_head + R"("selectable":true,"reasons":[],)" + card_entry_tail + "]}");
}

TEST(MediaCommands, MinimumComesFromTheChosenModelElseTheFirst) {
  LaptopSession s;
  ASSERT_TRUE(s.drive().call("catalog_fetch").contains("ok"));
  const std::string too_small = std::string(R"({"ok":[)") + card_entry_head +
                                R"("selectable":false,"reasons":["too_small"],)" + card_entry_tail + "]}";
  EXPECT_EQ(s.drive().call_line("media_list"), too_small);  // no model chosen: the first model's 64 GB
  // An id missing from the catalogue is still accepted as a model, yet the minimum falls back to
  // the first model.
  ASSERT_TRUE(s.drive().call("wizard_select_model", {{"modelId", "not-in-catalogue"}}).contains("ok"));
  EXPECT_EQ(s.drive().call_line("media_list"), too_small);
  EXPECT_EQ(s.drive().call("wizard_select_media", {{"positionId", "sda"}}), state_err("media not selectable"));

  // With the 8 GB model chosen, the same card becomes selectable, and choosing it moves the wizard
  // to the download step.
  ASSERT_TRUE(s.drive().call("wizard_select_model", {{"modelId", "raspberry-pi-5-8gb"}}).contains("ok"));
  EXPECT_EQ(s.drive().call("media_list")["ok"][0]["selectable"], true);
  json chosen = s.drive().call("wizard_select_media", {{"positionId", "sda"}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen;
  EXPECT_EQ(chosen["ok"]["media_position_id"], "sda");
  EXPECT_EQ(chosen["ok"]["step"], "download");
}

TEST(MediaCommands, RefusesHiddenUnknownAndVanishedDisksLeavingTheWizard) {
  LaptopSession s;
  ASSERT_TRUE(s.drive().call("wizard_select_model", {{"modelId", "raspberry-pi-5-8gb"}}).contains("ok"));
  const std::string before = s.drive().call_line("wizard_get");
  // Ids are matched exactly. Other disks, unknown names, a different case, a trailing space and
  // the raw device path all get the same error.
  for (const char* id : {"nvme0n1", "loop0", "sdz", "SDA", "sda ", "/dev/rsda"}) {
    EXPECT_EQ(s.drive().call("wizard_select_media", {{"positionId", id}}), state_err("media not selectable")) << id;
  }
  // A non-string or missing positionId is refused before any state check, with a reply other than
  // err.
  EXPECT_TRUE(s.drive().call("wizard_select_media", {{"positionId", 4}}).contains("refused"));
  EXPECT_TRUE(s.drive().call("wizard_select_media").contains("refused"));

  // The card is pulled out between the listing and the choice.
  json without_card = json::parse(tarnwick_test::read_file(s.recording()));
  auto& devices = without_card["blockdevices"];
  devices.erase(std::remove_if(devices.begin(), devices.end(), [](const json& d) { return d["name"] == "sda"; }),
                devices.end());
  tarnwick_test::write_file(s.recording(), without_card.dump());
  EXPECT_EQ(s.drive().call_line("media_list"), R"({"ok":[]})");
  EXPECT_EQ(s.drive().call("wizard_select_media", {{"positionId", "sda"}}), state_err("media not selectable"));
  // None of the failed selections changed the wizard state, byte for byte.
  EXPECT_EQ(s.drive().call_line("wizard_get"), before);
}

TEST(MediaCommands, ChosenDiskStillNeedsAModelChosen) {
  LaptopSession s;
  // With no catalogue fetched the card would be selectable, so this error comes from the missing
  // model alone.
  EXPECT_EQ(s.drive().call("wizard_select_media", {{"positionId", "sda"}}), state_err("no model selected"));
}

TEST(MediaCommands, ListingFailureIsAnsweredUnchanged) {
  LaptopSession s;
  // Without the recording the listing fails. Both commands pass the same EF-MEDIA-NONE error
  // through unchanged.
  std::filesystem::remove(s.recording());
  const json expected = {
      {"err",
       {{"code", "EF-MEDIA-NONE"}, {"params", {{"detail", R"(diskutil ["list", "-plist"] exit exit status: 1)"}}}}}};
  EXPECT_EQ(s.drive().call("media_list"), expected);
  EXPECT_EQ(s.drive().call("wizard_select_media", {{"positionId", "sda"}}), expected);
}

// On this machine, with no card attached, nothing is offered and the system disk cannot be chosen.
TEST(MediaCommands, ThisMachineOffersNothing) {
  TempDir dir;
  DriveSession drive(DriveSession::Env{{{"TARNWICK_CACHE", (dir / "cache").string()}},
                                       {"TARNWICK_STANDIN_LSBLK_JSON", "TARNWICK_STANDIN_LIST_LOOP"}});
  EXPECT_EQ(drive.call_line("media_list"), R"({"ok":[]})");
  const auto root = tarnwick_core::enumerate::macos::whole_disk_for_path("/", standin);
  // Skips rather than fails when no whole disk backs / on this machine.
  if (!root) GTEST_SKIP() << "no block device holds / here";
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  // Even with a model chosen, the disk holding / is refused as not selectable.
  EXPECT_EQ(drive.call("wizard_select_media", {{"positionId", *root}}), state_err("media not selectable"));
}

}  // namespace
