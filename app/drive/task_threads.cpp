#include "app/drive/task_threads.h"

#include <utility>

#include "app/shell/contained.h"

namespace tarnwick_drive {

void TaskThreads::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard guard(mutex_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

bool TaskThreads::full() {
  join_finished();
  std::lock_guard guard(mutex_);
  return running_.size() >= cap_;
}

void TaskThreads::start(std::function<void()> work) {
  join_finished();
  // Held while the thread is made, so the thread's own hand-over below finds itself in running_.
  std::lock_guard guard(mutex_);
  const std::uint64_t id = next_id_++;
  running_.emplace(id, std::thread([this, id, work = std::move(work)]() mutable {
                     // The work answers its own faults; one that still gets here must not end the program.
                     tarnwick_app::run_contained("a task ended by a throw", work);
                     work = nullptr;
                     std::lock_guard done(mutex_);
                     auto node = running_.extract(id);
                     finished_.push_back(std::move(node.mapped()));
                     changed_.notify_all();
                   }));
}

void TaskThreads::wait_all() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_.empty(); });
  }
  join_finished();
}

}  // namespace tarnwick_drive
