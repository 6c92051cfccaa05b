#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hexutil.h"
#include "support/child_process.h"
#include "support/drive_session.h"
#include "support/http_test_server.h"
#include "support/image_fixture.h"
#include "support/local_user.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/ticket_fixture.h"

// A user of an ordinary desktop: a group of her own, a creation mask that lets that group write
// (so her ~/.cache is 0775), a ~/.cache that is her own link to a folder on another disk. No one
// else can change those folders, so the program stores in them and the helper takes her tickets
// there; once another account shares the group, or the link is another's, they are refused.
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using tarnwick_test::LocalUser;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;

const std::string helper = std::string(TARNWICK_BIN_DIR) + "/tarnwick_helper";
const std::string laptop_fixture = std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/lsblk_laptop_usb_sd.json";

void own(const fs::path& path, uid_t user, gid_t group) { ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path; }

// Amy, whose group is hers alone, with a home whose ~/.cache she made under the creation mask 002;
// Bob, another account; the image on the HTTPS download host.
class PrivateFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "local users need root";
    auto port = tarnwick_test::download_host_port();
    if (!port) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
    // Users per test process: tests run side by side.
    amy_.emplace("twpgamy" + std::to_string(::getpid()));
    bob_.emplace("twpgbob" + std::to_string(::getpid()));
    ASSERT_TRUE(amy_->made() && bob_->made());
    const group* hers = ::getgrgid(amy_->gid());
    ASSERT_TRUE(hers && hers->gr_name == amy_->name()) << "useradd made no group of her own";

    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directory(home());
    own(home(), amy_->uid(), amy_->gid());
    const auto made = amy_->as_user("umask 002 && mkdir '" + cache_parent().string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_EQ(fs::status(cache_parent()).permissions() & fs::perms::all, fs::perms(0775));

    std::string image((1 << 20) + 77, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 29) ^ (i >> 7));
    archive_ = tarnwick_test::single_entry_zip(image);
    server_ = std::make_unique<HttpTestServer>(
        [this](Exchange& ex) {
          if (ex.request().target == tarnwick_test::image_url_path)
            tarnwick_test::serve_file(ex, archive_);
          else
            ex.reply(404, "");
        },
        HttpTestServer::Options{.port = *port, .tls = &ca_});
    const json entry = tarnwick_test::os_image_entry(archive_, image.size(), tarnwick_core::hexutil::sha256_hex(image));
    tarnwick_test::write_file(dir_ / "catalog.json", tarnwick_test::catalog_of(json::array({tarnwick_test::model_entry(
                                                         "orin-nano-super-devkit", 8000000000, entry)})));
    // What her driver reads, readable by her.
    fs::copy_file(ca_.ca_file(), dir_ / "ca.pem");
    fs::copy_file(laptop_fixture, dir_ / "lsblk.json");
    for (const char* name : {"catalog.json", "ca.pem", "lsblk.json"})
      ASSERT_EQ(::chmod((dir_ / name).c_str(), 0644), 0);
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path cache_parent() const { return home() / ".cache"; }
  fs::path cache() const { return cache_parent() / "tarnwick-cache"; }

  // A download through the driver run as `user` with that `home`, the cache folder in its default
  // place unless `more` sets its variables.
  json download_as(const LocalUser& user, const fs::path& home,
                   const std::map<std::string, std::string>& more = {}) const {
    DriveSession::Env env{{{"HOME", home.string()},
                           {"SSL_CERT_FILE", (dir_ / "ca.pem").string()},
                           {"TARNWICK_CATALOG_JSON", (dir_ / "catalog.json").string()},
                           {"TARNWICK_STANDIN_LSBLK_JSON", (dir_ / "lsblk.json").string()}},
                          {"TARNWICK_CACHE", "TMPDIR", "XDG_CACHE_HOME", "TARNWICK_STANDIN_LIST_LOOP"}};
    for (const auto& [name, value] : more) env.set[name] = value;
    DriveSession drive(env, user.command_as_user("002"));
    for (const auto& [command, args] : {std::pair<std::string, json>{"catalog_fetch", json::object()},
                                        {"wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}},
                                        {"wizard_select_media", {{"positionId", "sda"}}}}) {
      const json answer = drive.call(command, args);
      EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer;
    }
    json answer = drive.call("download_and_verify", {{"kind", "os"}});
    drive.finish();
    return answer;
  }
  json download_as_amy() const { return download_as(*amy_, home()); }

  void expect_downloaded(const json& answer, const fs::path& folder) const {
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["step"], "write") << answer;
    EXPECT_TRUE(read_file(folder / "devkit.zip") == archive_) << folder;
  }

  static void expect_refused(const json& answer, const std::string& detail) {
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_EQ(answer["err"]["code"], "EF-DL-IO") << answer;
    EXPECT_EQ(answer["err"]["params"]["detail"], detail) << answer;
  }

  std::string group_refusal() const {
    return "cache folder " + cache().string() + ": " + cache_parent().string() + " is writable by group or others";
  }

  // Ways in which her group stops being hers alone, each with its undoing.
  struct Sharing {
    std::string what;
    std::function<void()> share;
    std::function<void()> unshare;
  };
  std::vector<Sharing> sharings() const {
    const std::string amy = amy_->name();
    const std::string bob = bob_->name();
    auto edit = [](std::vector<std::string> argv) {
      return [argv] { ASSERT_EQ(tarnwick_test::edit_accounts(argv).status, 0) << argv.front(); };
    };
    const fs::path folder = cache_parent();
    const gid_t bobs = bob_->gid();
    const gid_t hers = amy_->gid();
    const std::string alias = "tw18dup" + std::to_string(::getpid());
    return {
        {"Bob is listed as a member of her group", edit({"gpasswd", "-a", bob, amy}),
         edit({"gpasswd", "-d", bob, amy})},
        {"her group is Bob's primary group too", edit({"usermod", "-g", amy, bob}), edit({"usermod", "-g", bob, bob})},
        {"the folder's group is Bob's own", [folder, bobs] { own(folder, static_cast<uid_t>(-1), bobs); },
         [folder, hers] { own(folder, static_cast<uid_t>(-1), hers); }},
        {"a second name for her group's number lists Bob",
         [edit, alias, hers, bob] {
           edit({"groupadd", "-o", "-g", std::to_string(hers), alias})();
           edit({"gpasswd", "-a", bob, alias})();
         },
         edit({"groupdel", "--force", alias})},
    };
  }

  TempDir dir_;
  std::optional<LocalUser> amy_;
  std::optional<LocalUser> bob_;
  tarnwick_test::TestCa ca_;
  std::string archive_;
  std::unique_ptr<HttpTestServer> server_;
};

TEST_F(PrivateFolders, FolderHerOwnGroupMayWriteIsHersUntilTheGroupIsShared) {
  expect_downloaded(download_as_amy(), cache());
  for (const Sharing& sharing : sharings()) {
    SCOPED_TRACE(sharing.what);
    sharing.share();
    expect_refused(download_as_amy(), group_refusal());
    sharing.unshare();
  }
  expect_downloaded(download_as_amy(), cache());
}

// The helper, approved by her, takes her ticket below that ~/.cache and listens in her socket folder
// there; with the group shared, it refuses the ticket's folder the same way.
TEST_F(PrivateFolders, HelperTakesHerTicketBelowHerCacheUntilTheGroupIsShared) {
  for (const fs::path& folder : {cache(), cache_parent() / "tw-0a1b2c3d"}) {
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    own(folder, amy_->uid(), amy_->gid());
  }
  const fs::path ticket = cache() / ("ticket-" + std::string(32, 'd') + ".json");
  tarnwick_test::put_ticket(ticket, tarnwick_test::ticket_naming_no_disk(amy_->uid(), cache_parent() / "tw-0a1b2c3d"));
  tarnwick_test::ChildEnv env{{{"PKEXEC_UID", std::to_string(amy_->uid())}}, {}};
  {
    tarnwick_test::ChildProcess run({helper, ticket.string()}, env);
    const fs::path socket = cache_parent() / "tw-0a1b2c3d" / "h.sock";
    EXPECT_TRUE(tarnwick_test::poll_until([&] { return fs::exists(socket); }, std::chrono::seconds(20)));
    run.stop();
  }
  for (const Sharing& sharing : sharings()) {
    SCOPED_TRACE(sharing.what);
    sharing.share();
    const auto refused = tarnwick_test::run_captured({"timeout", "30", helper, ticket.string()}, env, true);
    EXPECT_EQ(refused.status, 1) << refused.out;
    const std::string detail =
        "ticket folder " + cache().string() + ": " + cache_parent().string() + " is writable by group or others";
    EXPECT_TRUE(refused.out.starts_with("tarnwick_helper: EF-HELPER-DENIED: " + detail)) << refused.out;
    sharing.unshare();
  }
}

// Her ~/.cache is her own link to her private folder on another disk: followed, and where it leads
// judged in turn. The same link made another account's is refused.
TEST_F(PrivateFolders, HerOwnLinkIsFollowedAnothersIsNot) {
  const fs::path elsewhere = dir_ / "other-disk" / "amy";
  fs::create_directories(elsewhere);
  own(elsewhere, amy_->uid(), amy_->gid());
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  const auto linked = amy_->as_user("rmdir '" + cache_parent().string() + "' && ln -s '" + elsewhere.string() + "' '" +
                                    cache_parent().string() + "'");
  ASSERT_EQ(linked.status, 0) << linked.out;

  expect_downloaded(download_as_amy(), elsewhere / "tarnwick-cache");
  own(cache_parent(), bob_->uid(), bob_->gid());
  expect_refused(download_as_amy(), "cache folder " + cache().string() + ": " + cache_parent().string() +
                                        " is a symbolic link of another user (uid " + std::to_string(bob_->uid()) +
                                        ")");
}

// TMPDIR is a folder all may write (root's, 1777, as /tmp), where Bob made "tarnwick-cache" before
// anyone: each of them downloads into a ~/.cache of their own all the same. Their homes lie in a
// root folder they may pass but not list (0711, as /home often is).
TEST_F(PrivateFolders, SharedTemporaryFolderIsPassedOverForEachUsersOwnCache) {
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto made = bob_->as_user("mkdir -m 0700 '" + (shared / "tarnwick-cache").string() + "'");
  ASSERT_EQ(made.status, 0) << made.out;
  const fs::path homes = dir_ / "homes";
  fs::create_directory(homes);
  ASSERT_EQ(::chmod(homes.c_str(), 0711), 0);
  for (const LocalUser* user : {&*amy_, &*bob_}) {
    SCOPED_TRACE(user->name());
    const fs::path home = homes / user->name();
    fs::create_directory(home);
    own(home, user->uid(), user->gid());
    expect_downloaded(download_as(*user, home, {{"TMPDIR", shared.string()}}), home / ".cache" / "tarnwick-cache");
  }
  EXPECT_TRUE(fs::is_empty(shared / "tarnwick-cache"));
}

// A folder of Bob's that she may not open, as her cache folder or on the way to it, is refused as his.
TEST_F(PrivateFolders, AnothersFolderSheCannotOpenIsRefusedAsHis) {
  const fs::path his = dir_ / "his";
  fs::create_directory(his);
  ASSERT_EQ(::chmod(his.c_str(), 0700), 0);
  own(his, bob_->uid(), bob_->gid());
  const std::string owner = "belongs to another user (uid " + std::to_string(bob_->uid()) + ")";
  for (const auto& [folder, why] : {std::pair{his, owner}, {his / "tarnwick-cache", his.string() + " " + owner}}) {
    expect_refused(download_as(*amy_, home(), {{"TARNWICK_CACHE", folder.string()}}),
                   "cache folder " + folder.string() + ": " + why);
  }
}

}  // namespace
