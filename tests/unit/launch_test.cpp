#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spawn.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hexutil.h"
#include "core/launch.h"
#include "support/local_user.h"
#include "support/mounted.h"
#include "support/poll.h"
#include "support/socket_file.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace launch = tarnwick_core::launch;
using tarnwick_core::media::Bus;
using tarnwick_core::media::MediaDevice;
using tarnwick_core::protocol::TicketMode;
using tarnwick_test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string fake_helper = std::string(TARNWICK_SOURCE_DIR) + "/tests/support/fake_helper.py";
const std::string image_sha = std::string(64, 'a');

MediaDevice bare_card() {
  MediaDevice d;
  d.position_id = "sdb";
  d.os_path = "/dev/rsdb";
  d.model = "Card \"Reader\"";
  d.bus = Bus::sd_reader;
  return d;
}

MediaDevice full_card() {
  MediaDevice d = bare_card();
  d.serial = "SN-1";
  d.capacity_bytes = 63864569856;
  d.bus = Bus::usb;
  d.diskseq = 187;
  return d;
}

// Sets an environment variable for one scope, putting back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

std::string expected_ticket(const launch::SessionSetup& s, std::uint64_t issued, const std::string& device,
                            const std::string& diskseq) {
  return R"({"ticket_id":")" + s.ticket.ticket_id + R"(","issued_at_unix":)" + std::to_string(issued) +
         R"(,"ttl_secs":300,"pipe_name":")" + s.pipe_path + R"(","parent_pid":)" + std::to_string(::getpid()) +
         R"(,"user_uid":)" + std::to_string(::getuid()) + R"(,"token_hash":")" +
         tarnwick_core::hexutil::sha256_hex(s.token) + R"(","device":)" + device +
         R"(,"mode":"device","expect_bytes":4096,"expect_uncompressed_sha256":")" + image_sha + R"(","diskseq":)" +
         diskseq + "}";
}

bool is_lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(IssueSession, WritesTheTicketBytesAndNamesFromOneNumber) {
  TempDir dir;
  const std::uint64_t before = launch::now_unix();
  struct Case {
    MediaDevice device;
    std::string device_json;
    std::string diskseq_json;
  } cases[] = {
      {bare_card(),
       R"({"position_id":"sdb","os_path":"/dev/rsdb","model":"Card \"Reader\"","serial":null,)"
       R"("capacity_bytes":null,"bus":"sd_reader"})",
       "null"},
      {full_card(),
       R"({"position_id":"sdb","os_path":"/dev/rsdb","model":"Card \"Reader\"","serial":"SN-1",)"
       R"("capacity_bytes":63864569856,"bus":"usb"})",
       "187"},
  };
  for (const auto& c : cases) {
    auto s = launch::issue_session(dir / "work" / "deeper", c.device, TicketMode::device, 4096, image_sha);
    ASSERT_TRUE(s) << s.error().code;
    const std::string digits = s->ticket.ticket_id.substr(3);
    EXPECT_EQ(s->ticket.ticket_id.substr(0, 3), "tw-");
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(is_lower_hex(digits));
    EXPECT_EQ(s->ticket_path, dir / "work" / "deeper" / ("ticket-" + digits + ".json"));
    EXPECT_EQ(s->token.size(), 64u);
    EXPECT_TRUE(is_lower_hex(s->token));
    EXPECT_EQ(s->pipe_path, (s->sock_dir / "h.sock").string());
    // The hash is of the hex text, not of the raw bytes.
    EXPECT_EQ(s->ticket.token_hash, tarnwick_core::hexutil::sha256_hex(s->token));

    const std::uint64_t issued = s->ticket.issued_at_unix;
    EXPECT_GE(issued, before);
    EXPECT_LE(issued, launch::now_unix());
    EXPECT_EQ(tarnwick_test::read_file(s->ticket_path), expected_ticket(*s, issued, c.device_json, c.diskseq_json));
    s->cleanup();
  }
}

TEST(IssueSession, TicketIs0600AndSocketDir0700WhateverTheMask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{0277}, mode_t{022}}) {
    const mode_t old = ::umask(mask);
    auto s = launch::issue_session(dir.path(), bare_card(), TicketMode::device, 1, image_sha);
    ::umask(old);
    ASSERT_TRUE(s) << s.error().code;
    EXPECT_EQ(mode_of(s->ticket_path), fs::perms::owner_read | fs::perms::owner_write) << mask;
    EXPECT_EQ(mode_of(s->sock_dir), fs::perms::owner_all) << mask;
    const std::string name = s->sock_dir.filename().string();
    EXPECT_EQ(name.size(), 11u);
    EXPECT_EQ(name.substr(0, 3), "tw-");
    EXPECT_TRUE(is_lower_hex(name.substr(3)));
    s->cleanup();
  }
}

TEST(IssueSession, TwoSessionsShareNothingAndCleanupIsRepeatable) {
  TempDir dir;
  auto a = launch::issue_session(dir.path(), bare_card(), TicketMode::device, 1, image_sha);
  auto b = launch::issue_session(dir.path(), bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->token, b->token);
  EXPECT_NE(a->ticket.ticket_id, b->ticket.ticket_id);
  EXPECT_NE(a->ticket_path, b->ticket_path);
  EXPECT_NE(a->sock_dir, b->sock_dir);

  tarnwick_test::write_file(a->sock_dir / "h.sock", "stands in for the socket");
  a->cleanup();
  a->cleanup();
  EXPECT_FALSE(fs::exists(a->ticket_path));
  EXPECT_FALSE(fs::exists(a->sock_dir));
  EXPECT_TRUE(fs::exists(b->ticket_path));
  b->cleanup();
}

TEST(IssueSession, AnExistingTicketFileIsNotOverwritten) {
  TempDir dir;
  const fs::path path = dir / "ticket-x.json";
  tarnwick_test::write_file(path, "kept");
  auto written = launch::write_ticket_file(path, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "EF-DL-IO");
  EXPECT_EQ(written.error().params.at("detail").rfind("ticket: ", 0), 0u);
  EXPECT_EQ(tarnwick_test::read_file(path), "kept");

  tarnwick_test::write_file(dir / "file", "");
  auto blocked = launch::issue_session(dir / "file" / "sub", bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, "EF-DL-IO");
  EXPECT_EQ(blocked.error().params.at("detail").rfind("work dir: ", 0), 0u);
}

// A ticket that cannot be written (its disk full) is told as such, and the session leaves nothing:
// no ticket file cut short, no socket folder.
TEST(IssueSession, ATicketTheDiskHasNoRoomForLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path cache = dir / "cache";
  tarnwick_test::Mounted small({"-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs"}, cache);
  // Filled to the last byte: files can still be made there, but nothing written into them.
  {
    tarnwick_core::UniqueFd filler(::open((cache / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.valid());
    const std::string chunk(4096, 'f');
    while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }

  auto s = launch::issue_session(cache, bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "EF-DL-IO");
  EXPECT_EQ(s.error().params.at("detail"), "ticket: " + std::system_category().message(ENOSPC));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(cache)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{cache / "filler"});
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A killed program's ticket and socket folder go when the next session is issued, once older than
// the ticket's lifetime; nothing fresh, foreign, misnamed or linked is touched, and a folder of a
// socket folder's name goes only when it holds nothing or just the socket: nothing is removed with
// what it holds.
TEST(IssueSession, SweepsThisUsersSessionTracesOlderThanTheTicketLifetimeAndNothingElse) {
  TempDir work;
  TempDir tmp;
  TempDir elsewhere;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  using Make = void (*)(const fs::path&);
  const Make file = [](const fs::path& p) { tarnwick_test::write_file(p, "{}"); };
  const Make folder = [](const fs::path& p) { fs::create_directory(p); };
  const Make session = [](const fs::path& p) {
    fs::create_directory(p);
    tarnwick_test::make_socket_file(p / "h.sock");
  };
  const Make photos = [](const fs::path& p) {
    fs::create_directories(p / "photos");
    tarnwick_test::write_file(p / "photos" / "holiday.jpg", "kept");
  };
  const Make socket_and_notes = [](const fs::path& p) {
    fs::create_directory(p);
    tarnwick_test::make_socket_file(p / "h.sock");
    tarnwick_test::write_file(p / "notes.txt", "kept");
  };
  const Make file_named_socket = [](const fs::path& p) {
    fs::create_directory(p);
    tarnwick_test::write_file(p / "h.sock", "kept");
  };
  const Make socket_elsewhere_named = [](const fs::path& p) {
    fs::create_directory(p);
    tarnwick_test::make_socket_file(p / "x.sock");
  };
  const Make fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  auto age = [](const fs::path& p, int seconds) {
    const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  auto ticket = [&](char digit) { return work / ("ticket-" + std::string(32, digit) + ".json"); };
  struct Trace {
    fs::path path;
    Make make;
    int age;
    bool swept;
  };
  std::vector<Trace> traces = {
      {ticket('a'), file, 400, true},
      {ticket('b'), file, 10, false},  // still within its lifetime
      {work / "ticket-abc.json", file, 400, false},
      {ticket('C'), file, 400, false},
      {ticket('e'), folder, 400, false},  // a ticket's name, but not a file
      {ticket('f'), fifo, 400, false},
      {tmp / "tw-0123abcd", session, 400, true},
      {tmp / "tw-0123abc0", folder, 400, true},
      {tmp / "tw-0123abce", session, 10, false},
      {tmp / "tw-0123abcdx", session, 400, false},
      {tmp / "tw-20240615", photos, 400, false},  // a date has the shape of a socket folder's name
      {tmp / "tw-0123abc1", socket_and_notes, 400, false},
      {tmp / "tw-0123abc2", file_named_socket, 400, false},
      {tmp / "tw-0123abc3", socket_elsewhere_named, 400, false},
  };
  for (const auto& t : traces) t.make(t.path);
  // A link in the socket folder's place is never followed.
  session(elsewhere / "target");
  fs::create_directory_symlink(elsewhere / "target", tmp / "tw-feedbeef");
  traces.push_back({tmp / "tw-feedbeef", nullptr, 400, false});
  if (::geteuid() == 0) {
    const fs::path foreign = ticket('d');
    file(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    traces.push_back({foreign, nullptr, 400, false});
  }
  for (const auto& t : traces) age(t.path, t.age);

  auto s = launch::issue_session(work.path(), bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_TRUE(s);
  for (const auto& t : traces) EXPECT_EQ(fs::exists(fs::symlink_status(t.path)), !t.swept) << t.path;
  // What the kept look-alikes hold is all still there.
  EXPECT_EQ(tarnwick_test::read_file(tmp / "tw-20240615" / "photos" / "holiday.jpg"), "kept");
  EXPECT_EQ(tarnwick_test::read_file(tmp / "tw-0123abc1" / "notes.txt"), "kept");
  EXPECT_TRUE(fs::is_socket(tmp / "tw-0123abc1" / "h.sock"));
  EXPECT_EQ(tarnwick_test::read_file(tmp / "tw-0123abc2" / "h.sock"), "kept");
  EXPECT_TRUE(fs::is_socket(tmp / "tw-0123abc3" / "x.sock"));
  EXPECT_TRUE(fs::is_socket(elsewhere / "target" / "h.sock"));
  EXPECT_TRUE(fs::exists(s->ticket_path));
  s->cleanup();
}

// A temporary folder that others may write (a careless shared one, not sticky): another user can
// rename a folder of ours there into a socket folder's name. The sweep must not then take it, not
// even one that holds nothing but a socket of that name.
TEST(IssueSession, SweepLeavesOurFoldersInAFolderOthersMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second local user needs root";
  tarnwick_test::LocalUser mallory("tw-sweep" + std::to_string(::getpid()));
  ASSERT_TRUE(mallory.made());
  TempDir top;
  TempDir work;
  ASSERT_EQ(::chmod(top.path().c_str(), 0711), 0);
  const fs::path shared = top / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const fs::path ours = shared / "app-sockets";
  fs::create_directory(ours);
  tarnwick_test::make_socket_file(ours / "h.sock");
  const timespec old_times[2] = {{::time(nullptr) - 4000, 0}, {::time(nullptr) - 4000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ours.c_str(), old_times, 0), 0);
  const fs::path renamed = shared / "tw-0badc0de";
  ASSERT_EQ(mallory.as_user("mv '" + ours.string() + "' '" + renamed.string() + "'").status, 0);
  ASSERT_TRUE(fs::is_directory(renamed));

  ScopedEnv tmpdir("TMPDIR", shared.string());
  auto s = launch::issue_session(work.path(), bare_card(), TicketMode::device, 1, image_sha);
  if (s) s->cleanup();
  EXPECT_TRUE(fs::is_socket(renamed / "h.sock"));
}

TEST(SocketDir, MovesToTmpOnlyWhenTheSocketPathReaches100Bytes) {
  // temp + "/tw-XXXXXXXX/h.sock" adds 19 bytes.
  const fs::path at_99 = "/" + std::string(79, 'd');
  const fs::path at_100 = "/" + std::string(80, 'd');
  EXPECT_EQ(launch::socket_dir_for(at_99, "0123abcd"), at_99 / "tw-0123abcd");
  EXPECT_EQ(launch::socket_dir_for(at_100, "0123abcd"), fs::path("/tmp/tw-0123abcd"));

  // Through the temporary folder that the session really uses.
  TempDir dir;
  const std::size_t pad = 100 - 19 - dir.path().string().size() - 1;
  const fs::path long_tmp = dir / std::string(pad, 'l');
  fs::create_directories(long_tmp);
  ScopedEnv tmpdir("TMPDIR", long_tmp.string());
  auto s = launch::issue_session(dir.path(), bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sock_dir.parent_path(), fs::path("/tmp"));
  EXPECT_TRUE(fs::is_directory(s->sock_dir));
  s->cleanup();
  EXPECT_FALSE(fs::exists(s->sock_dir));
}

// A folder path of exactly `length` bytes below `base`, in components a file system takes.
fs::path folder_of_length(const fs::path& base, std::size_t length) {
  fs::path path = base;
  while (path.native().size() < length) {
    const std::size_t left = length - path.native().size();
    std::size_t name = std::min<std::size_t>(left - 1, 200);
    if (left - 1 - name == 1) --name;  // no one-byte remainder, which would need an empty name
    path /= std::string(name, 'd');
  }
  return path;
}

// The script line and the ticket are UTF-8 text and the helper opens the ticket by its path: a work
// folder that would change or cut the ticket's path is refused before anything is made, naming it.
TEST(IssueSession, AWorkFolderTheTicketPathCannotCarryIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  // "/ticket-" + 32 digits + ".json" adds 45 bytes to the folder; the path takes PATH_MAX - 1.
  const fs::path odd = dir / "caf\xe9";
  const fs::path too_deep = folder_of_length(dir.path(), PATH_MAX - 45);
  const struct {
    fs::path work;
    std::string detail;
  } cases[] = {
      {odd, "work dir: " + (dir / "caf\xef\xbf\xbd").string() + ": the ticket's path is not valid UTF-8"},
      {too_deep, "work dir: " + too_deep.string() + ": the ticket's path is too long (" + std::to_string(PATH_MAX) +
                     " bytes, at most " + std::to_string(PATH_MAX - 1) + ")"},
  };
  for (const auto& c : cases) {
    auto s = launch::issue_session(c.work, bare_card(), TicketMode::device, 1, image_sha);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "EF-DL-IO");
    EXPECT_EQ(s.error().params.at("detail"), c.detail);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // One byte less fits the ticket but leaves no room for a longer file name there: the folder
  // check refuses it, naming it, and still makes nothing.
  const fs::path deep = folder_of_length(dir.path(), PATH_MAX - 46);
  auto refused = launch::issue_session(deep, bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "EF-DL-IO");
  EXPECT_EQ(refused.error().params.at("detail").rfind("work dir: " + deep.string() + ": is a path of ", 0), 0u)
      << refused.error().params.at("detail");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The deepest folder the check takes is used, and the ticket is where its path says.
  auto s = launch::issue_session(folder_of_length(dir.path(), PATH_MAX - 2 - NAME_MAX), bare_card(), TicketMode::device,
                                 1, image_sha);
  ASSERT_TRUE(s) << s.error().params.at("detail");
  EXPECT_EQ(s->ticket_path.native().size(), std::size_t{PATH_MAX - 2 - NAME_MAX + 45});
  EXPECT_TRUE(fs::is_regular_file(s->ticket_path));
  s->cleanup();
}

// The ticket carries the socket's path as UTF-8 text: under a temporary folder whose name is not
// valid UTF-8 it would name another path, so the socket folder goes to "/tmp".
TEST(SocketDir, ATemporaryFolderNotValidUtf8MovesToTmpAsATooLongOneDoes) {
  EXPECT_EQ(launch::socket_dir_for("/tmp/caf\xe9", "0123abcd"), fs::path("/tmp/tw-0123abcd"));

  TempDir dir;
  const fs::path odd_tmp = dir / "caf\xe9";
  fs::create_directory(odd_tmp);
  ScopedEnv tmpdir("TMPDIR", odd_tmp.string());
  auto s = launch::issue_session(dir / "work", bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_TRUE(s) << s.error().params.at("detail");
  EXPECT_EQ(s->sock_dir.parent_path(), fs::path("/tmp"));
  EXPECT_EQ(s->ticket.pipe_name, (s->sock_dir / "h.sock").native());
  EXPECT_TRUE(fs::is_empty(odd_tmp));
  s->cleanup();
}

// The temporary folder is the one TMPDIR's text names: a ".." after a link leaves the folder that
// holds the link, not the link's target, and the socket's path says so.
TEST(SocketDir, NamedAsCheckedWhenTheTemporaryFolderHasDotDotAfterALink) {
  TempDir dir;
  TempDir elsewhere;
  fs::create_directory(elsewhere / "deep");
  fs::create_directory_symlink(elsewhere / "deep", dir / "link");
  ScopedEnv tmpdir("TMPDIR", (dir / "link" / "..").string());
  auto s = launch::issue_session(dir / "work", bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_TRUE(s) << s.error().params.at("detail");
  EXPECT_EQ(s->sock_dir.parent_path(), dir.path());
  EXPECT_TRUE(fs::is_directory(s->sock_dir));
  EXPECT_EQ(s->pipe_path, (s->sock_dir / "h.sock").string());
  s->cleanup();
  EXPECT_FALSE(fs::exists(s->sock_dir));
}

TEST(HelperPath, EnvironmentWhenNonEmptyUnicodeElseBesideTheExecutable) {
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "tarnwick_helper";
  const struct {
    std::optional<std::string> value;
    fs::path want;
  } cases[] = {
      {std::nullopt, beside},
      {"", beside},
      {"\xff\xfe", beside},
      {" /opt/h elper ", " /opt/h elper "},
      {"relative/helper", "relative/helper"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARNWICK_HELPER", c.value);
    EXPECT_EQ(launch::helper_exe_path(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(LaunchScript, QuotesForTheShellThenForTheScriptString) {
  EXPECT_EQ(launch::escape_for_script("/tmp/a'b\"c\\d"), R"('/tmp/a'\\''b\"c\\d')");
  EXPECT_EQ(
      launch::launch_script("/opt/tarnwick_helper", "/c/ticket-1.json"),
      R"(do shell script "'/opt/tarnwick_helper' '/c/ticket-1.json' >/dev/null 2>&1 &" with administrator privileges)");
}

// A helper path the script line would change is refused without starting the script runner.
TEST(LaunchHelper, AHelperPathTheScriptLineCannotCarryIsRefused) {
  TempDir dir;
  const fs::path helper = dir / "caf\xe9" / "tarnwick_helper";
  auto child = launch::launch_helper(helper, dir / "ticket.json");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, "EF-HELPER-PROTOCOL");
  EXPECT_EQ(child.error().params.at("detail"), "osascript: " + (dir / "caf\xef\xbf\xbd" / "tarnwick_helper").string() +
                                                   ": the helper's path is not valid UTF-8");
}

// A session whose helper is started through the script runner stand-in.
struct Launched {
  TempDir dir;
  launch::SessionSetup session;
  std::optional<launch::HelperChild> child;

  explicit Launched(const fs::path& helper, const std::string& work_name = "work") {
    auto s = launch::issue_session(dir / work_name, bare_card(), TicketMode::device, 1, image_sha);
    EXPECT_TRUE(s);
    session = *s;
    auto c = launch::launch_helper(helper, session.ticket_path);
    EXPECT_TRUE(c) << (c ? "" : c.error().params.at("detail"));
    if (c) child.emplace(std::move(*c));
  }
  ~Launched() { session.cleanup(); }

  bool traces_left() const { return fs::exists(session.ticket_path) || fs::exists(session.sock_dir); }
};

TEST(LaunchHelper, HelperGetsTheOddTicketPathAsOneArgumentAndTheSessionConnects) {
  TempDir record_dir;
  ScopedEnv record("FAKE_HELPER_RECORD", (record_dir / "argv.json").string());
  Launched l(fake_helper, "it's \"odd\" \\ here\n\tand $HOME `x` \xc3\xa9");
  ASSERT_TRUE(l.child);
  auto client = launch::connect_session(l.session, *l.child, launch::connect_timeout);
  ASSERT_TRUE(client) << client.error().code << " " << client.error().params.at("detail");
  EXPECT_TRUE(client->hello(l.session.token));
  EXPECT_EQ(nlohmann::json::parse(tarnwick_test::read_file(record_dir / "argv.json")),
            nlohmann::json::array({l.session.ticket_path.string()}));
}

TEST(LaunchHelper, CancelledPromptIsDeniedAtOnceAndCleansUp) {
  ScopedEnv cancel("TARNWICK_OSASCRIPT_TEST_CANCEL", "1");
  Launched l(fake_helper);
  ASSERT_TRUE(l.child);
  auto client = launch::connect_session(l.session, *l.child, launch::connect_timeout);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, "EF-ELEVATION-DENIED");
  EXPECT_EQ(client.error().params.at("detail"), "user cancelled the elevation prompt");
  EXPECT_EQ(l.child->exit_code(), 1);
  EXPECT_NE(l.child->stderr_text().value_or("").find("User canceled."), std::string::npos);
  EXPECT_FALSE(l.traces_left());
}

TEST(LaunchHelper, HelperThatNeverListensEndsTheWaitAfterTheGraceNotTheTimeout) {
  Launched l("/bin/true");
  ASSERT_TRUE(l.child);
  const auto start = Clock::now();
  auto client = launch::connect_session(l.session, *l.child, launch::connect_timeout);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, "EF-HELPER-PROTOCOL");
  EXPECT_EQ(client.error().params.at("detail"), "helper exited before pipe connect");
  EXPECT_GE(waited, launch::listen_grace);
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_EQ(l.child->exit_code(), 0);
  EXPECT_FALSE(l.traces_left());
}

TEST(ConnectSession, RunnerStillWaitingOnThePromptEndsAtTheTimeout) {
  TempDir dir;
  auto s = launch::issue_session(dir.path(), bare_card(), TicketMode::device, 1, image_sha);
  ASSERT_TRUE(s);
  // A runner whose prompt stays open: a process that outlives the timeout.
  pid_t pid = -1;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
  launch::HelperChild child(pid, tarnwick_core::UniqueFd());
  auto client = launch::connect_session(*s, child, std::chrono::milliseconds(300));
  ::kill(pid, SIGKILL);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().params.at("detail"), "pipe connect timeout");
  EXPECT_FALSE(child.exit_code().has_value());
  EXPECT_FALSE(fs::exists(s->ticket_path));
  EXPECT_FALSE(fs::exists(s->sock_dir));
  // A runner ended by a signal reports -1.
  std::optional<std::int32_t> code;
  EXPECT_TRUE(
      tarnwick_test::poll_until([&] { return (code = child.poll_exit()).has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(code, -1);
}

}  // namespace
