#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

namespace tarnwick_core::pipeline {

// Runs one piece of work on each chunk of a stream, in order, on a thread of its own, so that the
// caller's thread can go on with the next chunk meanwhile (hashing beside inflating and sending).
// The thread lives as long as the object.
class ChunkWorker {
 public:
  using Work = std::function<void(std::span<const std::uint8_t>)>;

  explicit ChunkWorker(Work work);
  // Waits for the chunks already handed over, then stops the thread.
  ~ChunkWorker();
  ChunkWorker(const ChunkWorker&) = delete;
  ChunkWorker& operator=(const ChunkWorker&) = delete;

  // Hands over the next chunk. Its bytes must stay untouched until release(ticket) says so.
  std::uint64_t feed(std::span<const std::uint8_t> bytes);
  // Waits until the work on that chunk is done (at once for ticket 0).
  void release(std::uint64_t ticket);
  // Waits until every chunk handed over is done.
  void drain();

 private:
  void run();

  Work work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const std::uint8_t>> waiting_;
  std::uint64_t fed_ = 0;
  std::uint64_t done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarnwick_core::pipeline
