#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/host.h"

namespace tarnwick_host {

// The Host of the window. Nothing of the commands runs on the main loop, which must keep drawing
// the window and answering the desktop: page calls go one at a time, in call order, to a thread of
// their own (a call arriving meanwhile waits its turn), and task commands go from there to a pool
// of worker threads. Events reach the page on the main loop, whichever thread sends them.
class WindowHost final : public tarnwick_app::Host {
 public:
  using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

  // Tasks mostly wait on the network: the cap only bounds memory, far above the handful of tasks
  // that the pages ever have running, so a long wait never holds a short task back.
  static constexpr int default_task_threads = 64;

  explicit WindowHost(int task_threads = default_task_threads);
  ~WindowHost() override;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Runs `work` after every page call handed in before it has run; returns at once.
  void run_in_call_order(std::function<void()> work);

  void run_task(std::function<void()> work) override;
  void emit(std::string_view event, std::string payload_json) override;

  // Where events go once the page exists; set and used on the main loop only.
  void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

  // True while a call or task is queued or running: the state it uses must then outlive the loop.
  bool busy() const { return pending_.load() > 0; }

 private:
  static void run_one(gpointer work, gpointer self);
  void push(GThreadPool* pool, std::function<void()> work);

  GThreadPool* calls_ = nullptr;
  GThreadPool* tasks_ = nullptr;
  std::atomic<int> pending_{0};
  EventSink sink_;
};

}  // namespace tarnwick_host
