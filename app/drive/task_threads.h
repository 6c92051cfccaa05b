#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick_drive {

// Runs each task on a thread of its own, at most `cap` at once, and joins every thread soon after
// its task ends, so neither threads nor their memory pile up however many requests come in.
class TaskThreads {
 public:
  explicit TaskThreads(std::size_t cap) : cap_(cap) {}
  ~TaskThreads() { wait_all(); }
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Whether `cap` tasks are running now; only the thread that starts tasks may rely on the answer.
  bool full();
  void start(std::function<void()> work);
  // Returns once every started task has ended and its thread has been joined.
  void wait_all();

 private:
  void join_finished();

  const std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
  std::uint64_t next_id_ = 0;
};

}  // namespace tarnwick_drive
