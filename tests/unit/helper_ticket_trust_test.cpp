#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/helper_client.h"
#include "core/ticket.h"
#include "support/child_process.h"
#include "support/local_user.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/ticket_fixture.h"

// Who may make the root helper act: only the ticket's own user, through a ticket file and folders
// that no one else controls.
namespace {

namespace fs = std::filesystem;
using tarnwick_core::protocol::Ticket;
using tarnwick_test::ChildEnv;
using tarnwick_test::LocalUser;
using tarnwick_test::put_ticket;
using tarnwick_test::TempDir;
using tarnwick_test::ticket_token;

const std::string helper = std::string(TARNWICK_BIN_DIR) + "/tarnwick_helper";

Ticket ticket_of(std::uint32_t user, const fs::path& socket_folder) {
  return tarnwick_test::ticket_naming_no_disk(user, socket_folder);
}

void make_folder(const fs::path& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

struct Run {
  int status = -1;
  std::string text;
};

// The helper as the administrator prompt starts it; `approver` is who approved the prompt, if told.
Run run_helper(const fs::path& ticket, std::optional<uid_t> approver = std::nullopt) {
  ChildEnv env;
  env.unset.push_back("PKEXEC_UID");
  if (approver) env.set["PKEXEC_UID"] = std::to_string(*approver);
  // Bounded only so that a helper that wrongly goes on to listen ends the test instead of hanging it.
  auto run = tarnwick_test::run_captured({"timeout", "30", helper, ticket.string()}, env, true);
  return {run.status, run.out};
}

void expect_denied(const Run& run, const std::string& detail_part) {
  EXPECT_EQ(run.status, 1) << run.text;
  EXPECT_TRUE(run.text.starts_with("tarnwick_helper: EF-HELPER-DENIED: ")) << run.text;
  EXPECT_NE(run.text.find(detail_part), std::string::npos) << run.text;
}

class HelperTicketTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "file owners and local users need root";
    make_folder(dir_ / "sock", 0700);
    good_ = ticket_of(0, dir_ / "sock");
  }

  TempDir dir_;
  Ticket good_;
};

TEST_F(HelperTicketTrust, AnythingButTheUsersOwnPrivateTicketEndsCleanlyWithAText) {
  const Ticket nobody = ticket_of(65534, dir_ / "sock");
  struct Case {
    std::string what;
    std::string path;
    std::string detail_part;
    std::optional<uid_t> approver = std::nullopt;
  };
  std::vector<Case> cases{
      {"a folder", "/tmp", "not a regular file"},
      {"an endless device", "/dev/zero", "not a regular file"},
      {"the root folder", "/", "not a file"},
      {"nothing", (dir_ / "none.json").string(), "No such file"},
  };
  auto add = [&](std::string what, const std::string& name, std::string detail_part,
                 std::optional<uid_t> approver = std::nullopt) {
    cases.push_back({std::move(what), (dir_ / name).string(), std::move(detail_part), approver});
  };

  put_ticket(dir_ / "good.json", good_);
  fs::create_symlink(dir_ / "good.json", dir_ / "link.json");
  add("a symbolic link to a good ticket", "link.json", "symbolic link");

  put_ticket(dir_ / "open.json", good_);
  ASSERT_EQ(::chmod((dir_ / "open.json").c_str(), 0644), 0);
  add("a ticket others may read", "open.json", "mode 0644");

  put_ticket(dir_ / "foreign.json", good_);
  ASSERT_EQ(::lchown((dir_ / "foreign.json").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  add("a ticket owned by another user", "foreign.json", "owned by uid 65534");

  put_ticket(dir_ / "named.json", nobody);
  ASSERT_EQ(::lchown((dir_ / "named.json").c_str(), 0, static_cast<gid_t>(-1)), 0);
  add("root's file naming another user", "named.json", "owned by uid 0");

  put_ticket(dir_ / "linked.json", good_);
  fs::create_hard_link(dir_ / "linked.json", dir_ / "second-name.json");
  add("a ticket with a second name", "linked.json", "2 links");

  tarnwick_test::write_file(dir_ / "large.json", std::string(64 * 1024 + 1, ' '));
  ASSERT_EQ(::chmod((dir_ / "large.json").c_str(), 0600), 0);
  add("a ticket too large", "large.json", "larger than 65536 bytes");

  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  add("a pipe that no one writes", "fifo.json", "not a regular file");

  for (mode_t mode : {0777, 01777, 0770}) {
    const std::string folder = "open-" + std::to_string(mode);
    make_folder(dir_ / folder, mode);
    // A group that another account has as its own (nobody's): not the user's alone.
    ASSERT_EQ(::lchown((dir_ / folder).c_str(), static_cast<uid_t>(-1), 65534), 0);
    put_ticket(dir_ / folder / "t.json", good_);
    add("a ticket in a folder others may write", folder + "/t.json", "writable by group or others");
  }
  make_folder(dir_ / "theirs", 0755, 65534);
  put_ticket(dir_ / "theirs" / "t.json", good_);
  add("a ticket in another user's folder", "theirs/t.json", "belongs to another user (uid 65534)");
  // Private folders of the right user, but one above them another user may swap.
  make_folder(dir_ / "open-above" / "private", 0700);
  ASSERT_EQ(::chmod((dir_ / "open-above").c_str(), 0777), 0);
  put_ticket(dir_ / "open-above" / "private" / "t.json", good_);
  add("a ticket below a folder others may write", "open-above/private/t.json",
      (dir_ / "open-above").string() + " is writable by group or others");
  put_ticket(dir_ / "sock-below-open.json", ticket_of(0, dir_ / "open-above" / "private"));
  add("a socket folder below a folder others may write", "sock-below-open.json",
      "socket folder " + (dir_ / "open-above" / "private").string() + ": " + (dir_ / "open-above").string());

  // Run by root directly, no one else's ticket is taken, whoever owns it; with an approver, only theirs.
  put_ticket(dir_ / "nobodys.json", nobody);
  add("another user's own ticket, run by root directly", "nobodys.json", "ticket of uid 65534, approved by uid 0");
  add("root's own ticket, approved by another user", "good.json", "belongs to another user (uid 0)", 65534);

  make_folder(dir_ / "open-sock", 0777);
  put_ticket(dir_ / "open-sock.json", ticket_of(0, dir_ / "open-sock"));
  add("a socket folder others may write", "open-sock.json", "socket folder");
  fs::create_directory_symlink(dir_ / "sock", dir_ / "sock-link");
  put_ticket(dir_ / "sock-link.json", ticket_of(0, dir_ / "sock-link"));
  add("a socket folder reached through a symbolic link", "sock-link.json", "socket folder");
  make_folder(dir_ / "their-sock", 0700, 65534);
  put_ticket(dir_ / "their-sock.json", ticket_of(0, dir_ / "their-sock"));
  add("another user's socket folder", "their-sock.json", "belongs to another user (uid 65534)");
  make_folder(dir_ / "group-sock", 0750);
  put_ticket(dir_ / "group-sock.json", ticket_of(0, dir_ / "group-sock"));
  add("a socket folder its group may enter", "group-sock.json", "has mode 0750, not 0700");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_denied(run_helper(c.path, c.approver), c.detail_part);
  }
  EXPECT_FALSE(fs::exists(dir_ / "sock" / "h.sock"));
}

class HelperSecondUser : public HelperTicketTrust {
 protected:
  void SetUp() override {
    HelperTicketTrust::SetUp();
    if (IsSkipped()) return;
    // One user per test process: tests run side by side.
    eve_.emplace("tweve" + std::to_string(::getpid()));
    ASSERT_TRUE(eve_->made());
    // A shared temporary folder as /tmp is: anyone may add to it, no one may take another's entries.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    make_folder(shared(), 01777);
  }

  fs::path shared() const { return dir_ / "shared"; }

  // Her own ticket, naming her and a socket folder of hers, ready in the shared folder.
  fs::path her_ticket() {
    const fs::path her_sock = shared() / "her-sock";
    make_folder(her_sock, 0700, eve_->uid());
    Ticket hers = ticket_of(eve_->uid(), her_sock);
    put_ticket(shared() / "her.json", hers);
    return shared() / "her.json";
  }

  std::optional<LocalUser> eve_;
};

TEST_F(HelperSecondUser, HerTicketIsNeverTakenWhateverSheDoesToTheCacheFolder) {
  // She makes the cache folder before the real user's program does, open to all.
  const fs::path cache = shared() / "tarnwick-cache";
  ASSERT_EQ(eve_->as_user("mkdir -m 0777 '" + cache.string() + "'").status, 0);
  const fs::path real = cache / ("ticket-" + std::string(32, 'd') + ".json");
  put_ticket(real, good_);
  // Her folder, whatever it holds: it is not the folder of the user who approved the prompt.
  const std::string hers_folder =
      "ticket folder " + cache.string() + ": belongs to another user (uid " + std::to_string(eve_->uid()) + ")";
  expect_denied(run_helper(real), hers_folder);

  // While the administrator prompt is open she puts her own ticket in its place.
  const fs::path hers = her_ticket();
  ASSERT_EQ(eve_->as_user("cp -p '" + hers.string() + "' '" + hers.string() + ".2' && mv -f '" + hers.string() +
                          ".2' '" + real.string() + "'")
                .status,
            0);
  expect_denied(run_helper(real), hers_folder);

  // She closes the folder to others, so it looks like a private folder holding her own ticket.
  ASSERT_EQ(eve_->as_user("chmod 0755 '" + cache.string() + "'").status, 0);
  expect_denied(run_helper(real, 0), hers_folder);

  // A link to her ticket, a symbolic one or a second name.
  ASSERT_EQ(eve_->as_user("chmod 0777 '" + cache.string() + "' && rm -f '" + real.string() + "' && ln -s '" +
                          hers.string() + "' '" + real.string() + "'")
                .status,
            0);
  expect_denied(run_helper(real), hers_folder);
  ASSERT_EQ(eve_->as_user("rm -f '" + real.string() + "' && ln '" + hers.string() + "' '" + real.string() + "'").status,
            0);
  expect_denied(run_helper(real), hers_folder);
}

// Her socket goes only in her own private folder, never in one of root's where a file of hers would
// be taken for the system's (a socket named /etc/nologin locks everyone else out).
TEST_F(HelperSecondUser, HerSocketGoesOnlyInHerOwnPrivateFolder) {
  const fs::path her_cache = shared() / "her-cache";
  make_folder(her_cache, 0700, eve_->uid());
  const fs::path roots = dir_ / "roots";
  make_folder(roots, 0755);
  const fs::path ticket = her_cache / "ticket.json";
  put_ticket(ticket, ticket_of(eve_->uid(), roots));
  expect_denied(run_helper(ticket, eve_->uid()),
                "socket folder " + roots.string() + ": belongs to another user (uid 0)");
  EXPECT_TRUE(fs::is_empty(roots));

  const fs::path her_sock = shared() / "her-sock";
  make_folder(her_sock, 0700, eve_->uid());
  fs::remove(ticket);
  put_ticket(ticket, ticket_of(eve_->uid(), her_sock));
  ChildEnv env;
  env.set["PKEXEC_UID"] = std::to_string(eve_->uid());
  tarnwick_test::ChildProcess run({helper, ticket.string()}, env);
  const fs::path socket = her_sock / "h.sock";
  ASSERT_TRUE(tarnwick_test::poll_until([&] { return fs::exists(socket); }, std::chrono::seconds(120)));
  // Hers from the start and hers alone, and she can reach it.
  struct stat info {};
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_uid, eve_->uid());
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string connect =
      "/usr/bin/python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' '" +
      socket.string() + "'";
  const auto reached = eve_->as_user(connect);
  EXPECT_EQ(reached.status, 0) << reached.out;
  run.stop();
}

TEST_F(HelperSecondUser, SheCannotReachOrTakeOverTheUsersSession) {
  // The real user's private cache folder and a socket folder in the shared temporary folder.
  make_folder(dir_ / "cache", 0700);
  const fs::path sock = shared() / "tw-0a1b2c3d";
  make_folder(sock, 0700);
  const Ticket ticket = ticket_of(0, sock);
  const fs::path path = dir_ / "cache" / "ticket.json";
  put_ticket(path, ticket);
  ChildEnv env;
  env.unset.push_back("PKEXEC_UID");
  tarnwick_test::ChildProcess run({helper, path.string()}, env);
  ASSERT_TRUE(tarnwick_test::poll_until([&] { return fs::exists(ticket.pipe_name); }, std::chrono::seconds(120)));

  const std::string connect =
      "/usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); "
      "s.sendall(b\"C\\x10\\x00\\x00\\x00{\\\"msg\\\":\\\"ready\\\"}\")' '" +
      ticket.pipe_name + "'";
  EXPECT_NE(eve_->as_user(connect).status, 0);
  for (const std::string& attempt :
       {"mv '" + sock.string() + "' '" + sock.string() + "-old'", "rm -rf '" + sock.string() + "'",
        "ln -s /tmp '" + sock.string() + "/x'", "rm -f '" + path.string() + "'"}) {
    EXPECT_NE(eve_->as_user(attempt).status, 0) << attempt;
  }

  // The session is still the real user's: the helper answers the real program's hello.
  auto client = tarnwick_core::helper_client::PipeClient::connect(ticket.pipe_name);
  ASSERT_TRUE(client.has_value());
  auto hello = client->hello(ticket_token);
  // The ticket names no disk, so the helper stops at the card; it got that far for the real user.
  ASSERT_FALSE(hello.has_value());
  EXPECT_EQ(hello.error().code, "EF-MEDIA-REMOVED");
  EXPECT_EQ(run.wait_for_exit(std::chrono::seconds(120)), 1);
}

}  // namespace
