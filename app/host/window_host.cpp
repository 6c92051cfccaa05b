#include "app/host/window_host.h"

#include "app/host/main_loop.h"

namespace tarnwick_host {

// One thread for the calls: their queue is first in, first out, so they run in call order.
WindowHost::WindowHost(int task_threads)
    : calls_(g_thread_pool_new(run_one, this, 1, FALSE, nullptr)),
      tasks_(g_thread_pool_new(run_one, this, task_threads, FALSE, nullptr)) {}

WindowHost::~WindowHost() {
  // Only reached when nothing is left (see busy()); waits for idle workers to end.
  g_thread_pool_free(calls_, FALSE, TRUE);
  g_thread_pool_free(tasks_, FALSE, TRUE);
}

void WindowHost::run_one(gpointer work, gpointer self) {
  auto* job = static_cast<std::function<void()>*>(work);
  (*job)();
  delete job;
  static_cast<WindowHost*>(self)->pending_.fetch_sub(1);
}

void WindowHost::push(GThreadPool* pool, std::function<void()> work) {
  pending_.fetch_add(1);
  g_thread_pool_push(pool, new std::function<void()>(std::move(work)), nullptr);
}

void WindowHost::run_in_call_order(std::function<void()> work) { push(calls_, std::move(work)); }

void WindowHost::run_task(std::function<void()> work) { push(tasks_, std::move(work)); }

void WindowHost::emit(std::string_view event, std::string payload_json) {
  on_main_loop([this, name = std::string(event), payload = std::move(payload_json)] {
    if (sink_) sink_(name, payload);
  });
}

}  // namespace tarnwick_host
