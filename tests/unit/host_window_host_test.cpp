#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/host/main_loop.h"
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
  EXPECT_TRUE(tarnwick_test::poll_until([&host] { return !host.busy(); }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(10)));
}

// Counts arrivals and lets every waiter go once `expected` have arrived; a generous limit only
// keeps a broken host from hanging the test.
class Gathering {
 public:
  explicit Gathering(int expected) : expected_(expected) {}
  // True when all arrived before the limit.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) all_.notify_all();
    return all_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ >= expected_; });
  }
  void arrive() {
    std::lock_guard lock(mutex_);
    if (++arrived_ == expected_) all_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int arrived_ = 0;
  const int expected_;
};

// A long wait of one task never holds another back: many run at the same time.
TEST(WindowHost, ManyTasksRunAtOnce) {
  constexpr int tasks = 24;
  tarnwick_host::WindowHost host;
  Gathering gathering(tasks);
  std::atomic<int> met{0};
  for (int i = 0; i < tasks; ++i) host.run_task([&] { met += gathering.arrive_and_wait() ? 1 : 0; });
  EXPECT_TRUE(tarnwick_test::poll_until([&host] { return !host.busy(); }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(10)));
  EXPECT_EQ(met, tasks);
}

// Page calls leave the main loop at once and run on another thread, one at a time, in call order.
TEST(WindowHost, CallsRunOneAtATimeInCallOrderOffTheMainLoop) {
  tarnwick_host::WindowHost host;
  const auto main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::atomic<bool> on_main{false};
  Gathering first_released(2);  // the first call and the main loop going on without it
  for (int i = 0; i < 6; ++i) {
    host.run_in_call_order([&, i] {
      most_at_once = std::max(most_at_once.load(), ++running);
      if (std::this_thread::get_id() == main_thread) on_main = true;
      if (i == 0) first_released.arrive_and_wait();
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --running;
    });
  }
  // Reached while the first call still waits: handing the calls in did not wait for them.
  first_released.arrive();
  EXPECT_TRUE(tarnwick_test::poll_until([&host] { return !host.busy(); }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(10)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most_at_once, 1);
  EXPECT_FALSE(on_main);
}

// Work queued on the main loop that throws ends there: the loop goes on with the next work.
TEST(MainLoop, QueuedWorkThatThrowsEndsThereAndTheLoopGoesOn) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool next_ran = false;
  std::thread([&] {
    tarnwick_host::on_main_loop([] { throw std::runtime_error("queued work failed"); });
    tarnwick_host::on_main_loop([&] {
      next_ran = true;
      g_main_loop_quit(loop);
    });
  }).join();
  const guint limit = g_timeout_add_seconds(10, give_up, loop);
  testing::internal::CaptureStderr();
  g_main_loop_run(loop);
  const std::string told = testing::internal::GetCapturedStderr();
  g_source_remove(limit);
  g_main_loop_unref(loop);
  EXPECT_TRUE(next_ran);
  EXPECT_NE(told.find("queued work failed"), std::string::npos) << told;
}

}  // namespace
