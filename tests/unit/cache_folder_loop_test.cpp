#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/catalog_fixture.h"
#include "support/child_process.h"
#include "support/drive_session.h"
#include "support/local_user.h"
#include "support/loop_card.h"
#include "support/mounted.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::LocalUser;
using tarnwick_test::LoopCard;
using tarnwick_test::run_captured;
using tarnwick_test::TempDir;

DriveSession::Env drive_env(const fs::path& tmpdir) {
  return DriveSession::Env{{{"TMPDIR", tmpdir.string()}, {"TARNWICK_STANDIN_LIST_LOOP", "1"}},
                           {"TARNWICK_CACHE", "TARNWICK_STANDIN_LSBLK_JSON", "XDG_CACHE_HOME"}};
}

// Another user gets to the shared folder first, or a folder above the cache is open to others:
// whatever she leaves there, the program refuses to store in it, says which folder and why, and
// puts nothing into it. Listing the disks needs only the folder's place and still works.
TEST(CacheFolderLoop, FolderPreparedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a second user needs root";
  LocalUser mallory("tw8b-share" + std::to_string(::getpid()));
  ASSERT_TRUE(mallory.made());
  TempDir dir;
  const fs::path shared = dir / "shared";  // like /tmp: anyone may create, only owners may remove
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  const fs::path open = dir / "open";  // anyone may rename what is in it: not sticky
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  tarnwick_test::write_file(dir / "catalog.json", tarnwick_test::catalog_json("2026-05"));
  const fs::path cache = shared / "tarnwick-cache";
  const fs::path hers = shared / "hers";

  struct Step {
    std::string setup;
    fs::path parent;
    std::string why;
  } steps[] = {
      {"mkdir -m 0777 '" + cache.string() + "'", shared,
       "belongs to another user (uid " + std::to_string(mallory.uid()) + ")"},
      {"rmdir '" + cache.string() + "' && mkdir -m 0700 '" + hers.string() + "' && ln -s '" + hers.string() + "' '" +
           cache.string() + "'",
       shared, "is a symbolic link"},
      {"true", open, open.string() + " is writable by group or others"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    const auto made = mallory.as_user(step.setup);
    ASSERT_EQ(made.status, 0) << made.out;
    // Named outright: a TMPDIR others may write is passed over for a place of the user's own.
    auto env = drive_env(step.parent);
    env.set["TARNWICK_CACHE"] = (step.parent / "tarnwick-cache").string();
    env.set["TARNWICK_CATALOG_JSON"] = (dir / "catalog.json").string();
    DriveSession drive(env);
    EXPECT_TRUE(drive.call("media_list").contains("ok"));
    ASSERT_TRUE(drive.call("catalog_fetch").contains("ok"));
    ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
    json answer = drive.call("download_and_verify", {{"kind", "os"}});
    EXPECT_EQ(answer["err"]["code"], "EF-DL-IO") << answer;
    EXPECT_EQ(answer["err"]["params"]["detail"],
              "cache folder " + (step.parent / "tarnwick-cache").string() + ": " + step.why)
        << answer;
    drive.finish();
  }
  EXPECT_TRUE(fs::is_empty(hers));
  EXPECT_TRUE(fs::is_empty(open));
  EXPECT_EQ(fs::status(cache).permissions(), fs::perms::owner_all);  // hers, through the link, untouched
  fs::remove(cache);
  fs::remove(hers);
}

// A relative TARNWICK_CACHE is taken from the working folder: the card that holds it is still
// recognised as holding the program's data and is never offered for writing.
TEST(CacheFolderLoop, RelativeCacheFolderHidesItsDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  TempDir dir;
  LoopCard card(dir);
  ASSERT_TRUE(card.attached());
  tarnwick_test::make_ext4(card.node());
  const fs::path mount_point = dir / "mnt";
  tarnwick_test::Mounted mounted({card.node()}, mount_point);
  run_captured({"udevadm", "settle"}, {});  // the new file system reaches the listing through udev

  auto listed_ids = [](DriveSession& drive) {
    std::vector<std::string> ids;
    const json listed = drive.call("media_list");
    for (const json& e : listed["ok"]) ids.push_back(e["device"]["position_id"]);
    return ids;
  };
  // With the cache elsewhere, the card is offered.
  auto elsewhere = drive_env(dir.path());
  elsewhere.set["TARNWICK_CACHE"] = (dir / "cache").string();
  DriveSession control(elsewhere);
  const auto offered = listed_ids(control);
  EXPECT_NE(std::ranges::find(offered, card.name()), offered.end());
  control.finish();

  const fs::path before = fs::current_path();
  fs::current_path(mount_point);
  auto env = drive_env(dir.path());
  env.set["TARNWICK_CACHE"] = "cache";
  DriveSession drive(env);
  fs::current_path(before);

  const auto ids = listed_ids(drive);
  drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}});
  json chosen = drive.call("wizard_select_media", {{"positionId", card.name()}});
  drive.finish();
  EXPECT_TRUE(fs::is_directory(mount_point / "cache"));

  EXPECT_EQ(std::ranges::find(ids, card.name()), ids.end());
  EXPECT_EQ(chosen["err"]["params"]["detail"], "media not selectable") << chosen;
}

}  // namespace
