#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/cache_folder.h"
#include "app/shell/environment.h"
#include "core/build_config.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TARNWICK_CACHE");
    unsetenv("TARNWICK_UPDATER_ENDPOINT");
    unsetenv("TMPDIR");
    unsetenv("XDG_CACHE_HOME");
    if (home_) setenv("HOME", home_->c_str(), 1);
  }

  std::optional<std::string> home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
};

// Where the folder goes without TARNWICK_CACHE: a per-user place, never the shared /tmp.
TEST_F(EnvironmentTest, CacheDirIsPerUserAbsoluteAndPrivate) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);  // the folder must come out 0700 whatever the mask
  using Var = std::optional<std::string>;
  const std::string d = dir.path().string();
  const struct {
    Var tarnwick_cache;
    Var tmpdir;
    Var xdg;
    fs::path expected;
  } cases[] = {
      {{}, d + "/t", d + "/x", dir / "t/tarnwick-cache"},
      {{}, {}, d + "/x", dir / "x/tarnwick-cache"},
      {{}, d + "/shared", d + "/x", dir / "x/tarnwick-cache"},       // anyone could make it there first
      {{}, "", "relative/xdg", dir / "home/.cache/tarnwick-cache"},  // both ignored
      {d + "/a/b/c", d + "/t", {}, dir / "a/b/c"},
      {"", d + "/t2", {}, dir / "t2/tarnwick-cache"},
  };
  fs::create_directory(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  setenv("HOME", (dir / "home").c_str(), 1);
  for (const auto& c : cases) {
    set_or_unset("TARNWICK_CACHE", c.tarnwick_cache);
    set_or_unset("TMPDIR", c.tmpdir);
    set_or_unset("XDG_CACHE_HOME", c.xdg);
    auto got = tarnwick_app::cache_dir();
    ASSERT_TRUE(got.has_value()) << c.expected << " " << got.error().code;
    EXPECT_EQ(*got, c.expected);
    // The folders made on the way are private too, as the base-directory rules ask.
    for (fs::path p = c.expected; p != dir.path(); p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  ::umask(old_mask);

  // A relative folder is taken from the working folder, so the disk that holds it can be found.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  setenv("TARNWICK_CACHE", "rel/../cache", 1);
  auto relative = tarnwick_app::cache_dir();
  fs::current_path(before);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(*relative, dir / "cache");
  EXPECT_TRUE(fs::is_directory(dir / "cache"));
}

// A folder someone else made or can change is never used, and the error names it and why.
TEST_F(EnvironmentTest, CacheDirRefusesAFolderOthersCanTouch) {
  TempDir dir;
  fs::create_directory(dir / "private");
  write_file(dir / "plain", "x");
  fs::create_directory_symlink(dir / "private", dir / "link");
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  fs::create_directory(dir / "group");
  fs::permissions(dir / "group", fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"link", "is a symbolic link"},
      {"plain", "is not a folder"},
      {"open", "is writable by group or others"},
  };
  // Any folder above it that others may change could be swapped for theirs; nothing is made there.
  cases.emplace_back("open/cache", (dir / "open").string() + " is writable by group or others");
  cases.emplace_back("plain/cache", (dir / "plain").string() + " is not a folder");
  if (::geteuid() == 0) {
    fs::create_directory(dir / "foreign");
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    cases.emplace_back("foreign", "belongs to another user (uid 65534)");
    cases.emplace_back("foreign/cache", (dir / "foreign").string() + " belongs to another user (uid 65534)");
    // A group that another account has as its own (nobody's) is not the user's alone.
    ASSERT_EQ(::chown((dir / "group").c_str(), 0, 65534), 0);
    cases.emplace_back("group", "is writable by group or others");
    cases.emplace_back("group/a/b", (dir / "group").string() + " is writable by group or others");
  }
  for (const auto& [name, why] : cases) {
    setenv("TARNWICK_CACHE", (dir / name).c_str(), 1);
    auto got = tarnwick_app::cache_dir();
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().code, "EF-DL-IO");
    EXPECT_EQ(got.error().params.at("detail"), "cache folder " + (dir / name).string() + ": " + why);
  }
  // The world-writable folder was left as it was found.
  EXPECT_EQ(mode_of(dir / "open"), 0777u);
  EXPECT_TRUE(fs::is_empty(dir / "open"));
  EXPECT_TRUE(fs::is_empty(dir / "group"));

  // A root-owned sticky folder, as /tmp is, may hold it.
  if (::geteuid() == 0) {
    fs::create_directory(dir / "sticky");
    fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
    setenv("TARNWICK_CACHE", (dir / "sticky" / "cache").c_str(), 1);
    auto in_sticky = tarnwick_app::cache_dir();
    ASSERT_TRUE(in_sticky.has_value()) << in_sticky.error().params.at("detail");
    EXPECT_EQ(mode_of(dir / "sticky" / "cache"), 0700u);
  }

  setenv("TARNWICK_CACHE", "/proc/no-such/cache", 1);
  auto missing = tarnwick_app::cache_dir();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "EF-DL-IO");
}

TEST_F(EnvironmentTest, HelperSilenceLimitIsShortenedOnlyByAWholePositiveNumber) {
  using std::chrono::milliseconds;
  unsetenv("TARNWICK_TEST_HELPER_SILENCE_MS");
  EXPECT_EQ(tarnwick_app::helper_silence_limit(), milliseconds(120000));
  const std::pair<const char*, milliseconds> cases[] = {
      {"1500", milliseconds(1500)}, {"0", milliseconds(120000)},  {"-5", milliseconds(120000)},
      {"", milliseconds(120000)},   {"2s", milliseconds(120000)}, {"1.5", milliseconds(120000)},
  };
  for (const auto& [value, expected] : cases) {
    setenv("TARNWICK_TEST_HELPER_SILENCE_MS", value, 1);
    EXPECT_EQ(tarnwick_app::helper_silence_limit(), expected) << value;
  }
  unsetenv("TARNWICK_TEST_HELPER_SILENCE_MS");
}

TEST_F(EnvironmentTest, UpdateEndpointFallsBackOnlyWhenBlank) {
  const std::string fallback =
      std::string("https://") + tarnwick_core::build_config::download_host + "/downloads/tarnwick/latest.json";
  unsetenv("TARNWICK_UPDATER_ENDPOINT");
  EXPECT_EQ(tarnwick_app::update_endpoint(), fallback);
  const struct {
    const char* value;
    std::string expected;
  } cases[] = {
      {"   ", fallback},
      {"", fallback},
      {"\xe3\x80\x80", fallback},  // ideographic space is white space too
      {"\xff", fallback},          // not valid Unicode
      {" https://example.test/m.json", " https://example.test/m.json"},
  };
  for (const auto& c : cases) {
    setenv("TARNWICK_UPDATER_ENDPOINT", c.value, 1);
    EXPECT_EQ(tarnwick_app::update_endpoint(), c.expected) << c.value;
  }
}

}  // namespace
