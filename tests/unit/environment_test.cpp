#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/shell/environment.h"
#include "core/build_config.h"

namespace {

namespace fs = std::filesystem;

class EnvironmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TARNWICK_CACHE");
    unsetenv("TARNWICK_UPDATER_ENDPOINT");
    unsetenv("TMPDIR");
  }
};

TEST_F(EnvironmentTest, CacheDirDefaultsToTempFolderAndIsCreated) {
  fs::path tmp = fs::temp_directory_path() / ("tw-env-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  unsetenv("TARNWICK_CACHE");
  EXPECT_EQ(tarnwick_app::cache_dir(), tmp / "tarnwick-cache");
  EXPECT_TRUE(fs::is_directory(tmp / "tarnwick-cache"));

  setenv("TARNWICK_CACHE", (tmp / "a/b/c").c_str(), 1);
  EXPECT_EQ(tarnwick_app::cache_dir(), tmp / "a/b/c");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  fs::remove_all(tmp);
}

TEST_F(EnvironmentTest, CacheDirIsAnsweredEvenWhenItCannotBeCreated) {
  setenv("TARNWICK_CACHE", "/proc/no-such/cache", 1);
  EXPECT_EQ(tarnwick_app::cache_dir(), fs::path("/proc/no-such/cache"));
  setenv("TARNWICK_CACHE", "", 1);
  EXPECT_EQ(tarnwick_app::cache_dir(), fs::path(""));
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
