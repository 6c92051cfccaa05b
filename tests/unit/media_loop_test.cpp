#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process_run.h"
#include "support/catalog_fixture.h"
#include "support/drive_session.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::TempDir;

constexpr std::uint64_t card_bytes = 64 * 1024 * 1024;
constexpr int first_sector = 2048;

// Runs a tool with its standard input read from a file; answers its exit code.
int run_with_input(const std::vector<std::string>& args, const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto run = tarnwick_core::process::run_captured(program, args);
  if (!run) ADD_FAILURE() << program << ": " << run.error();
  if (run && !run->exit.success()) ADD_FAILURE() << program << ": " << run->err;
  return run ? run->out : "";
}

// A card image with an MBR table and one FAT32 partition, attached as a loop device for the test's
// lifetime and always detached after.
class LoopCard {
 public:
  explicit LoopCard(const TempDir& dir) {
    const auto image = (dir / "card.img").string();
    tarnwick_test::write_file(image, "");
    tarnwick_test::write_file(dir / "table", "label: dos\n" + std::to_string(first_sector) + ",,c\n");
    std::filesystem::resize_file(image, card_bytes);
    EXPECT_EQ(run_with_input({"sfdisk", "-q", image}, (dir / "table").string()), 0);
    // The file system is made at the partition's offset in the image, so it does not depend on
    // the kernel reading partition tables.
    const auto partition_kib = (card_bytes - first_sector * 512) / 1024;
    run_ok("mkfs.vfat", {"-F", "32", "-n", "TWCARD", "--offset", std::to_string(first_sector), image,
                         std::to_string(partition_kib)});
    std::string node = run_ok("losetup", {"-f", "-P", "--show", image});
    while (!node.empty() && node.back() == '\n') node.pop_back();
    node_ = node;
  }
  ~LoopCard() {
    if (!node_.empty()) run_ok("losetup", {"-d", node_});
  }
  LoopCard(const LoopCard&) = delete;
  LoopCard& operator=(const LoopCard&) = delete;

  // "loop3" for /dev/loop3.
  std::string name() const { return std::filesystem::path(node_).filename().string(); }
  bool attached() const { return node_.starts_with("/dev/loop"); }

 private:
  std::string node_;
};

TEST(MediaLoop, LoopCardIsListedAndChosenThroughTheStandIn) {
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
  EXPECT_EQ((*entry)["device"], expected_device);
  EXPECT_EQ((*entry)["selectable"], true);
  EXPECT_EQ((*entry)["reasons"], json::array());
  EXPECT_EQ((*entry)["high_risk"], true);
  EXPECT_EQ((*entry)["fingerprint_summary"], "FAT32 \u00B7 \u5377\u6807 TWCARD");

  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  json chosen = drive.call("wizard_select_media", {{"positionId", card.name()}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen;
  EXPECT_EQ(chosen["ok"]["media_position_id"], card.name());
  EXPECT_EQ(chosen["ok"]["step"], "download");

  // A catalogue model needs far more than 64 MiB: still listed, no longer selectable.
  ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
  for (const json& e : drive.call("media_list")["ok"]) {
    if (e["device"]["position_id"] == card.name()) {
      EXPECT_EQ(e["reasons"], json::array({"too_small"}));
    }
  }
  EXPECT_EQ(drive.call("wizard_select_media", {{"positionId", card.name()}})["err"]["params"]["detail"],
            "media not selectable");
}

}  // namespace
