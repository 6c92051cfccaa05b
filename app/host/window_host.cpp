#include "app/host/window_host.h"

#include "app/host/main_loop.h"

namespace tarnwick_host {

WindowHost::WindowHost(int worker_threads) { pool_ = g_thread_pool_new(run_one, this, worker_threads, FALSE, nullptr); }

WindowHost::~WindowHost() {
  // Only reached when no task is left (see busy()); waits for idle workers to end.
  g_thread_pool_free(pool_, FALSE, TRUE);
}

void WindowHost::run_one(gpointer task, gpointer self) {
  auto* work = static_cast<std::function<void()>*>(task);
  (*work)();
  delete work;
  static_cast<WindowHost*>(self)->pending_.fetch_sub(1);
}

void WindowHost::run_task(std::function<void()> work) {
  pending_.fetch_add(1);
  g_thread_pool_push(pool_, new std::function<void()>(std::move(work)), nullptr);
}

void WindowHost::emit(std::string_view event, std::string payload_json) {
  on_main_loop([this, name = std::string(event), payload = std::move(payload_json)] {
    if (sink_) sink_(name, payload);
  });
}

}  // namespace tarnwick_host
