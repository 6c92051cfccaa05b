#include "app/host/window_host.h"

#include <memory>

#include "app/host/main_loop.h"
#include "app/shell/contained.h"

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

// A job answers its own faults (the dispatcher does); a throw that still gets here must not end
// the program, nor leave the job counted as pending.
void WindowHost::run_one(gpointer work, gpointer self) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(work));
  tarnwick_app::run_contained("a call or task of the window ended by a throw", *job);
  job.reset();
  static_cast<WindowHost*>(self)->pending_.fetch_sub(1);
}

// Made before it is counted: a job that cannot be made (out of memory) throws to the caller, which
// answers for it. GLib queues the job even when it cannot start a thread for it at once.
void WindowHost::push(GThreadPool* pool, std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  pending_.fetch_add(1);
  g_thread_pool_push(pool, job, nullptr);
}

void WindowHost::run_in_call_order(std::function<void()> work) { push(calls_, std::move(work)); }

void WindowHost::run_task(std::function<void()> work) { push(tasks_, std::move(work)); }

void WindowHost::emit(std::string_view event, std::string payload_json) {
  on_main_loop([this, name = std::string(event), payload = std::move(payload_json)] {
    if (sink_) sink_(name, payload);
  });
}

}  // namespace tarnwick_host
