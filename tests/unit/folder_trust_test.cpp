#include <gtest/gtest.h>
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
  make_folder(dir / "group" / "inner", 0700);
  ASSERT_EQ(::chmod((dir / "group").c_str(), 0770), 0);
  tarnwick_test::write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "mine", dir / "link");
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
      {d + "/group/inner", rules_for(me), d + "/group is writable by group or others"},
      {d + "/link", rules_for(me), "is a symbolic link"},
      {d + "/file", rules_for(me), "is not a folder"},
      {d + "/file/inner", rules_for(me), d + "/file is not a folder"},
      {d + "/none", rules_for(me), "No such file or directory"},
      {d + "/./mine/../mine/", rules_for(me), "ok"},
      {"relative/mine", rules_for(me), "is not an absolute path"},
  };
  if (root) {
    // A shared folder as /tmp is: anyone may add to it, no one may take another's entries.
    make_folder(dir / "sticky" / "inner", 0700);
    ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
    make_folder(dir / "theirs" / "inner", 0700);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    // Root's links in root's folders are the system's own (/var/run): followed, and where they
    // lead is judged in turn. Anyone else's are not.
    fs::create_directory_symlink(dir.path(), dir / "via");
    fs::create_directory_symlink("open", dir / "via-open");
    fs::create_directory_symlink(dir.path(), dir / "their-link");
    ASSERT_EQ(::lchown((dir / "their-link").c_str(), 65534, 65534), 0);
    cases.insert(cases.end(),
                 {
                     {d + "/sticky/inner", rules_for(0), "ok"},
                     {d + "/sticky", rules_for(0), "is writable by group or others"},
                     {d + "/theirs/inner", rules_for(0), d + "/theirs belongs to another user (uid 65534)"},
                     {d + "/theirs", rules_for(0), "belongs to another user (uid 65534)"},
                     {d + "/mine", rules_for(65534), "belongs to another user (uid 0)"},
                     {d + "/via/mine", rules_for(0), "ok"},
                     {d + "/via/via/via/mine", rules_for(0), "ok"},
                     {d + "/via-open/inner", rules_for(0), d + "/open is writable by group or others"},
                     {d + "/their-link/mine", rules_for(0), d + "/their-link is a symbolic link not of root's"},
                 });
  } else {
    fs::create_directory_symlink(dir.path(), dir / "via");
    cases.push_back({d + "/via/mine", rules_for(me), d + "/via is a symbolic link not of root's"});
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

}  // namespace
