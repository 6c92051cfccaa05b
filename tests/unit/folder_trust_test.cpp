#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/folder_trust.h"
#include "support/temp_dir.h"

// Which folders the program and the helper may trust: every folder from "/" down, not only the last.
namespace {

namespace fs = std::filesystem;
namespace trust = tarnwick_core::folder_trust;
using tarnwick_test::TempDir;

void make_folder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

trust::Rules rules_for(uid_t user, bool create = false, bool exactly_private = false) {
  return {
      .user = user, .create_missing = create, .last_exactly_private = exactly_private, .code = "EF-T", .label = "f"};
}

// The walk's answer as text: "ok", or the refusal's detail without its label.
std::string outcome(const fs::path& folder, const trust::Rules& rules) {
  auto opened = trust::open_trusted(folder, rules);
  if (opened) return opened->valid() ? "ok" : "no descriptor";
  EXPECT_EQ(opened.error().code, "EF-T");
  const std::string detail = opened.error().params.at("detail");
  return detail.starts_with("f: ") ? detail.substr(3) : detail;
}

TEST(FolderTrust, EveryFolderOnTheWayIsJudgedNotOnlyTheLast) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  make_folder(dir / "mine", 0700);
  make_folder(dir / "loose", 0750);
  make_folder(dir / "open" / "inner", 0700);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  tarnwick_test::write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "mine", dir / "link");
  // The user's own links in folders that passed: no one else can have put them there. Where they
  // lead is judged in turn.
  fs::create_directory_symlink(dir.path(), dir / "via");
  fs::create_directory_symlink("open", dir / "via-open");
  const std::string d = dir.path().string();

  struct Case {
    std::string folder;
    trust::Rules rules;
    std::string expected;
  };
  std::vector<Case> cases{
      {d + "/mine", rules_for(me), "ok"},
      {d + "/mine", rules_for(me, false, true), "ok"},
      {d + "/loose", rules_for(me), "ok"},
      {d + "/loose", rules_for(me, false, true), "has mode 0750, not 0700"},
      {d + "/open", rules_for(me), "is writable by group or others"},
      {d + "/open/inner", rules_for(me), d + "/open is writable by group or others"},
      {d + "/link", rules_for(me), "is a symbolic link"},
      {d + "/file", rules_for(me), "is not a folder"},
      {d + "/file/inner", rules_for(me), d + "/file is not a folder"},
      {d + "/none", rules_for(me), "No such file or directory"},
      {d + "/./mine/../mine/", rules_for(me), "ok"},
      {"relative/mine", rules_for(me), "is not an absolute path"},
      {d + "/via/mine", rules_for(me), "ok"},
      {d + "/via/via/via/mine", rules_for(me), "ok"},
      {d + "/via-open/inner", rules_for(me), d + "/open is writable by group or others"},
      {d + "/via-open", rules_for(me), "is a symbolic link"},
  };
  if (root) {
    // A shared folder as /tmp is: anyone may add to it, no one may take another's entries.
    make_folder(dir / "sticky" / "inner", 0700);
    ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
    make_folder(dir / "theirs" / "inner", 0700);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    // A group that another account has as its own (nobody's) is not the user's alone.
    make_folder(dir / "group" / "inner", 0700);
    ASSERT_EQ(::chmod((dir / "group").c_str(), 0770), 0);
    ASSERT_EQ(::chown((dir / "group").c_str(), 0, 65534), 0);
    // Root's links are the system's own (/var/run); anyone else's but the user's are not followed.
    fs::create_directory_symlink(dir.path(), dir / "their-link");
    ASSERT_EQ(::lchown((dir / "their-link").c_str(), 65534, 65534), 0);
    cases.insert(
        cases.end(),
        {
            {d + "/sticky/inner", rules_for(0), "ok"},
            {d + "/sticky", rules_for(0), "is writable by group or others"},
            {d + "/theirs/inner", rules_for(0), d + "/theirs belongs to another user (uid 65534)"},
            {d + "/theirs", rules_for(0), "belongs to another user (uid 65534)"},
            {d + "/mine", rules_for(65534), "belongs to another user (uid 0)"},
            {d + "/group/inner", rules_for(0), d + "/group is writable by group or others"},
            {d + "/group", rules_for(0), "is writable by group or others"},
            {d + "/their-link/mine", rules_for(0), d + "/their-link is a symbolic link of another user (uid 65534)"},
        });
  }
  for (const auto& c : cases) EXPECT_EQ(outcome(c.folder, c.rules), c.expected) << c.folder;
}

TEST(FolderTrust, MissingFoldersAreMadePrivateAtOnceAndNeverUnderAnUntrustedOne) {
  TempDir dir;
  const uid_t me = ::geteuid();
  make_folder(dir / "open", 0777);
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    const fs::path top = dir / ("made-" + std::to_string(mask));
    const mode_t old = ::umask(mask);
    const std::string made = outcome(top / "a" / "b", rules_for(me, true, true));
    const std::string refused = outcome(dir / "open" / "a" / "b", rules_for(me, true));
    ::umask(old);
    EXPECT_EQ(made, "ok") << mask;
    for (const fs::path& p : {top, top / "a", top / "a" / "b"}) EXPECT_EQ(mode_of(p), 0700u) << p << " " << mask;
    EXPECT_EQ(refused, (dir / "open").string() + " is writable by group or others");
  }
  EXPECT_TRUE(fs::is_empty(dir / "open"));
}

// A ".." goes where the system takes it: after a link, up from where the link led, not back to the
// folder that held the link. The answer is the folder the system itself opens by that path.
TEST(FolderTrust, DotDotLeavesTheFolderTheLinkLedTo) {
  TempDir dir;
  const uid_t me = ::geteuid();
  make_folder(dir / "mine" / "deep" / "x", 0700);
  make_folder(dir / "mine" / "x", 0700);
  make_folder(dir / "x", 0777);  // where ".." taken as text would land
  fs::create_directory_symlink(dir / "mine" / "deep", dir / "to-deep");
  fs::create_directory_symlink("mine/deep", dir / "to-deep-relative");
  fs::create_directory_symlink("../x", dir / "mine" / "deep" / "up");
  for (const std::string name : {"to-deep/../x", "to-deep-relative/../x", "to-deep/..", "mine/deep/up/../deep/x",
                                 "to-deep/x/../../x", "mine/../mine/deep/../x"}) {
    const fs::path folder = dir / name;
    struct stat expected {};
    ASSERT_EQ(::stat(folder.c_str(), &expected), 0) << folder;
    auto opened = trust::open_trusted(folder, rules_for(me));
    ASSERT_TRUE(opened.has_value()) << folder << ": " << opened.error().params.at("detail");
    struct stat got {};
    ASSERT_EQ(::fstat(opened->get(), &got), 0);
    EXPECT_EQ(got.st_ino, expected.st_ino) << folder;
    EXPECT_EQ(got.st_dev, expected.st_dev) << folder;
  }
  // Below a folder that others may write, a ".." back out of it is no way around the rule.
  EXPECT_EQ(outcome(dir / "x" / ".." / "mine", rules_for(me)),
            (dir / "x").string() + " is writable by group or others");
}

// A folder is refused when the system could not reach its files by path: a name longer than
// NAME_MAX, or a path that leaves no room for a file name of NAME_MAX within PATH_MAX. Nothing is
// made for a refused one; the longest that is taken holds a file of the longest name.
TEST(FolderTrust, FoldersTooDeepForTheirFilesAreRefusedBeforeAnythingIsMade) {
  TempDir dir;
  const uid_t me = ::geteuid();
  const std::string name_max(NAME_MAX, 'n');
  const std::size_t longest = PATH_MAX - 2 - NAME_MAX;
  // The longest folder path, in folders of 200 bytes and a last one that makes up the rest.
  fs::path longest_folder = dir.path();
  while (longest - longest_folder.native().size() > 250) longest_folder /= std::string(200, 'd');
  longest_folder /= std::string(longest - longest_folder.native().size() - 1, 'e');
  ASSERT_EQ(longest_folder.native().size(), longest);

  const fs::path one_more = longest_folder.native() + "f";
  EXPECT_EQ(outcome(one_more, rules_for(me, true)),
            "is a path of " + std::to_string(longest + 1) + " bytes, longer than " + std::to_string(longest) +
                " (with a file name it would pass the system's limit of " + std::to_string(PATH_MAX) + ")");
  EXPECT_EQ(outcome(dir / (name_max + "n") / "a", rules_for(me, true)),
            "has a name of " + std::to_string(NAME_MAX + 1) + " bytes, longer than the system's limit of " +
                std::to_string(NAME_MAX));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  EXPECT_EQ(outcome(longest_folder, rules_for(me, true)), "ok");
  tarnwick_test::write_file(longest_folder / name_max, "x");
  EXPECT_EQ(tarnwick_test::read_file(longest_folder / name_max), "x");
}

}  // namespace
