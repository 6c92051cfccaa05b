// The helper waits for its program's connection only while the program lives; once it is gone, the
// helper removes the session's traces the program would have removed, and ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/child_process.h"
#include "support/helper_run.h"
#include "support/local_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Case {
  std::string what;
  bool gone_before_start;
  // Another local user's session, its socket folder in a shared temporary folder as /tmp is.
  bool second_user;
};

TEST(HelperProgramGone, TheHelperEndsSoonAndLeavesNoTraceOfTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper needs root";
  for (const Case& c :
       {Case{"gone before the helper starts", true, false}, Case{"ends while the helper waits", false, false},
        Case{"another user's program ends while the helper waits", false, true}}) {
    SCOPED_TRACE(c.what);
    tarnwick_test::TempDir dir;
    tarnwick_test::ChildProcess program({"sleep", "60"}, {});
    auto ticket = tarnwick_test::helper_ticket(dir, "loop0", 1 << 20, 4096, std::string(64, 'a'));
    ticket.parent_pid = static_cast<std::uint32_t>(program.pid());
    std::optional<tarnwick_test::LocalUser> user;
    if (c.second_user) {
      user.emplace("twgone-ana" + std::to_string(::getpid()));
      ASSERT_TRUE(user->made());
      ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
      fs::create_directories(dir / "shared");
      ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
      ticket.user_uid = user->uid();
      ticket.pipe_name = (dir / "shared" / "tw-0a1b2c3d" / "h.sock").string();
    }
    if (c.gone_before_start) program.stop();

    const auto started = std::chrono::steady_clock::now();
    tarnwick_test::HelperRun helper(dir, ticket, true);
    if (!c.gone_before_start) {
      for (int i = 0; i < 200 && !fs::exists(ticket.pipe_name); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(fs::exists(ticket.pipe_name));
      program.stop();
    }
    EXPECT_EQ(helper.wait_for_exit(20s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_FALSE(fs::exists(helper.ticket_path()));
    EXPECT_FALSE(fs::exists(fs::path(ticket.pipe_name).parent_path()));
    // The folders that held them stay.
    EXPECT_TRUE(fs::exists(helper.ticket_path().parent_path()));
    EXPECT_TRUE(fs::exists(fs::path(ticket.pipe_name).parent_path().parent_path()));
  }
}

}  // namespace
