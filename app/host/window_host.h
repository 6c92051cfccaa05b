#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/host.h"

namespace tarnwick_host {

// The Host of the window: blocking work goes to a small pool of worker threads; events reach the
// page on the main loop, whichever thread sends them.
class WindowHost final : public tarnwick_app::Host {
 public:
  using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

  explicit WindowHost(int worker_threads = 4);
  ~WindowHost() override;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  void run_task(std::function<void()> work) override;
  void emit(std::string_view event, std::string payload_json) override;

  // Where events go once the page exists; set and used on the main loop only.
  void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

  // True while a task is queued or running: the state it uses must then outlive the loop.
  bool busy() const { return pending_.load() > 0; }

 private:
  static void run_one(gpointer task, gpointer self);

  GThreadPool* pool_ = nullptr;
  std::atomic<int> pending_{0};
  EventSink sink_;
};

}  // namespace tarnwick_host
