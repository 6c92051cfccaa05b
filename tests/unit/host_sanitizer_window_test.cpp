// Under the sanitized suite, a finding in the window program fails the test that started it, though
// the program runs under WebKitWebDriver and no test sees its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/sanitizer_reports.h"
#include "support/temp_dir.h"
#include "support/webdriver_session.h"
#include "support/window_env.h"

namespace {

using ::testing::HasSubstr;

constexpr const char* window_test = "SanitizerReports.DISABLED_WindowOpenedAndQuit";

// Not a test of its own: the one below runs it in a test program of its own, with a fault asked of
// the window program (TARNWICK_TEST_SANITIZER_FAULT, which the window inherits), and expects it to fail.
TEST(SanitizerReports, DISABLED_WindowOpenedAndQuit) {
  tarnwick_test::WindowEnv screen;
  tarnwick_test::TempDir home;
  const std::string instance = "com.quorbel.tarnwick.test.p" + std::to_string(getpid()) + ".fault";
  auto env = screen.app_env(instance, home.path(), true, true);
  env.set["TARNWICK_CATALOG_JSON"] = (home / "no-catalog.json").string();
  env.set["TARNWICK_UPDATER_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
  tarnwick_test::WebDriverSession window(env);
  EXPECT_TRUE(window.wait_for("document.body && document.body.dataset.ready === 'true'"));
}

TEST(SanitizerReports, FindingInTheWindowProgramFailsTheTestThatStartedIt) {
  if (!tarnwick_test::collecting_sanitizer_reports()) GTEST_SKIP() << "only under scripts/test-sanitized";
  struct Case {
    const char* fault;
    const char* report;
  };
  for (const Case& c : {Case{"leak", "LeakSanitizer: detected memory leaks"}, Case{"undefined", "__ubsan_handle_"}}) {
    SCOPED_TRACE(c.fault);
    // Its reports go to a folder of its own, removed afterwards: they are expected.
    tarnwick_test::TempDir reports;
    tarnwick_test::ChildEnv env;
    env.set["TARNWICK_TEST_SANITIZER_FAULT"] = c.fault;
    env.set["TARNWICK_TEST_SANITIZER_REPORTS"] = reports.path().string();
    const auto run =
        tarnwick_test::run_captured({std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + window_test},
                                    env, true);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("a process started by this test reported a sanitizer finding"));
    EXPECT_THAT(run.out, HasSubstr(c.report));
    EXPECT_THAT(run.out, HasSubstr("make_sanitizer_fault_if_asked"));
    EXPECT_THAT(run.out, HasSubstr(std::string("[  FAILED  ] ") + window_test));
  }
}

}  // namespace
