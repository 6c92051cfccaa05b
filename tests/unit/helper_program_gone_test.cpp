// The helper waits for its program's connection only while the program lives; once it is gone, the
// helper removes the session's traces the program would have removed, and ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_process.h"
#include "support/helper_run.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Program { gone_before_start, ends_while_waited_for };

TEST(HelperProgramGone, TheHelperEndsSoonAndLeavesNoTraceOfTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper needs root";
  for (Program program : {Program::gone_before_start, Program::ends_while_waited_for}) {
    SCOPED_TRACE(static_cast<int>(program));
    tarnwick_test::TempDir dir;
    tarnwick_test::ChildProcess stand_in({"sleep", "60"}, {});
    auto ticket = tarnwick_test::helper_ticket(dir, "loop0", 1 << 20, 4096, std::string(64, 'a'));
    ticket.parent_pid = static_cast<std::uint32_t>(stand_in.pid());
    if (program == Program::gone_before_start) stand_in.stop();

    const auto started = std::chrono::steady_clock::now();
    tarnwick_test::HelperRun helper(dir, ticket, true);
    if (program == Program::ends_while_waited_for) {
      for (int i = 0; i < 200 && !fs::exists(ticket.pipe_name); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(fs::exists(ticket.pipe_name));
      stand_in.stop();
    }
    EXPECT_EQ(helper.wait_for_exit(20s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_FALSE(fs::exists(helper.ticket_path()));
    EXPECT_FALSE(fs::exists(fs::path(ticket.pipe_name).parent_path()));
    // The folder the ticket was in is the user's cache folder, which stays.
    EXPECT_TRUE(fs::exists(helper.ticket_path().parent_path()));
  }
}

}  // namespace
