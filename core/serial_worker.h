#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/errors.h"

namespace tarnwick_core {

// Runs one piece of work on each item handed over, in order, on a thread of its own, so that the
// caller's thread can go on meanwhile (hashing beside inflating, writing a card beside receiving).
// The thread lives as long as the object. Work that throws does not end the program: the first
// throw is kept for the owner to see (fault), and the items after it are still worked on.
template <typename Item>
class SerialWorker {
 public:
  using Work = std::function<void(Item&)>;

  explicit SerialWorker(Work work) : work_(std::move(work)), thread_([this] { run(); }) {}
  // Waits for the items already handed over, then stops the thread.
  ~SerialWorker() {
    drain();
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Hands over the next item; the answer is its ticket, counting from 1.
  std::uint64_t feed(Item item) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(item));
    changed_.notify_all();
    return ++fed_;
  }
  // Waits until the work on that item is done (at once for ticket 0).
  void release(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= ticket; });
  }
  // Waits until every item handed over is done.
  void drain() { release(fed()); }
  // The text of the first throw out of the work, once one has happened.
  std::optional<std::string> fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
  }
  // Tickets handed out so far.
  std::uint64_t fed() const {
    std::lock_guard lock(mutex_);
    return fed_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      Item item = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      std::optional<std::string> thrown;
      try {
        work_(item);
      } catch (...) {
        thrown = current_exception_text();
      }
      lock.lock();
      if (!fault_) fault_ = std::move(thrown);
      ++done_;
      changed_.notify_all();
    }
  }

  Work work_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> waiting_;
  std::uint64_t fed_ = 0;
  std::uint64_t done_ = 0;
  bool stop_ = false;
  std::optional<std::string> fault_;
  std::thread thread_;
};

}  // namespace tarnwick_core
