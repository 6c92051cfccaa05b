#include "support/sanitizer_reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace tarnwick_test {

namespace {

namespace fs = std::filesystem;

constexpr const char* reports_variable = "TARNWICK_TEST_SANITIZER_REPORTS";

void add_option(const char* variable, const std::string& added) {
  const char* options = std::getenv(variable);
  const std::string value = options && *options ? std::string(options) + ":" + added : added;
  setenv(variable, value.c_str(), 1);
}

// Fails the running test for each report that appeared since the last look; reports found between
// tests (a suite's shared window closing) fail the suite, and so the program.
class ReportWatch : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    if (!collecting_sanitizer_reports()) return;
    folder_ = fs::path(std::getenv(reports_variable)) /
              (std::string(program_invocation_short_name) + "." + std::to_string(getpid()));
    fs::create_directories(folder_);
    // Children that run as another user (tests of trust) report here too.
    fs::permissions(folder_, fs::perms::all | fs::perms::sticky_bit);
    // This process read its own options when it started and still reports on its standard error;
    // only the processes it starts from now on see these. The undefined-behaviour runtime is a
    // library of its own here (GCC's) that writes to standard error whatever log path it is given
    // (though it hands that path on to the address sanitizer when it starts, so it must be the same):
    // its findings abort instead, and the address sanitizer logs the abort with the finding's place
    // on its stack.
    const std::string log_path = "log_path=" + (folder_ / "report").string();
    add_option("ASAN_OPTIONS", "handle_abort=1:" + log_path);
    add_option("LSAN_OPTIONS", log_path);
    add_option("UBSAN_OPTIONS", "abort_on_error=1:" + log_path);
  }

  void OnTestEnd(const ::testing::TestInfo&) override { fail_on_new_reports(); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { fail_on_new_reports(); }
  // The folder stays after the program: a process it started that ends later still has its report
  // there, which scripts/test-sanitized then names (it removes the empty folders).
  void OnTestIterationEnd(const ::testing::UnitTest&, int) override { fail_on_new_reports(); }

 private:
  void fail_on_new_reports() {
    if (folder_.empty()) return;
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder_)) found.insert(entry.path());
    for (const auto& report : found) {
      if (!seen_.insert(report).second) continue;
      ADD_FAILURE() << "a process started by this test reported a sanitizer finding (" << report.string() << "):\n"
                    << read_file(report);
    }
  }

  fs::path folder_;
  std::set<fs::path> seen_;
};

[[maybe_unused]] const bool watch_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReportWatch);
  return true;
}();

}  // namespace

bool collecting_sanitizer_reports() {
  const char* folder = std::getenv(reports_variable);
  return folder && *folder;
}

}  // namespace tarnwick_test
