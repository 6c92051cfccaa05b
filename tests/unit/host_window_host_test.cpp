#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/host/window_host.h"
#include "support/poll.h"

namespace {

struct Delivered {
  std::string event;
  std::string payload;
  std::thread::id thread;
};

gboolean give_up(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Page work must only touch the page on the main loop, whichever thread a task runs on.
TEST(WindowHost, TasksRunOffTheMainLoopAndTheirEventsArriveOnIt) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  tarnwick_host::WindowHost host(2);
  const auto main_thread = std::this_thread::get_id();
  std::vector<Delivered> delivered;
  host.set_event_sink([&](const std::string& event, const std::string& payload) {
    delivered.push_back({event, payload, std::this_thread::get_id()});
    if (delivered.size() == 3) g_main_loop_quit(loop);
  });
  std::thread::id task_thread;
  host.run_task([&] {
    task_thread = std::this_thread::get_id();
    for (int i = 1; i <= 3; ++i) host.emit("update-progress", "{\"downloaded\":" + std::to_string(i) + "}");
  });
  const guint limit = g_timeout_add_seconds(10, give_up, loop);
  g_main_loop_run(loop);
  g_source_remove(limit);
  g_main_loop_unref(loop);

  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_NE(task_thread, main_thread);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(delivered[i].event, "update-progress");
    EXPECT_EQ(delivered[i].payload, "{\"downloaded\":" + std::to_string(i + 1) + "}");
    EXPECT_EQ(delivered[i].thread, main_thread);
  }
  EXPECT_TRUE(tarnwick_test::poll_until([&host] { return !host.busy(); }, std::chrono::seconds(1),
                                        std::chrono::milliseconds(10)));
}

}  // namespace
