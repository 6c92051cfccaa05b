/*
 * Runs a given work on each fed span, in order, on its own thread. feed queues a span and returns
 * a ticket counting from 1. The thread runs the work with the lock released, then pops the span
 * and counts it done. release, drain and the destructor wait on that count.
 */
#include "core/chunk_worker.h"

namespace tarnwick_core::pipeline {

ChunkWorker::ChunkWorker(Work work) : work_(std::move(work)), thread_([this] { run(); }) {}

ChunkWorker::~ChunkWorker() {
  drain();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ChunkWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    const auto bytes = waiting_.front();
    lock.unlock();
    work_(bytes);
    lock.lock();
    waiting_.pop_front();
    ++done_;
    changed_.notify_all();
  }
}

std::uint64_t ChunkWorker::feed(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(bytes);
  changed_.notify_all();
  return ++fed_;
}

void ChunkWorker::release(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  // Ticket 0 satisfies done_ >= 0 at once; ticket 3 waits until the third chunk is done.
  changed_.wait(lock, [&] { return done_ >= ticket; });
}

void ChunkWorker::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_ == fed_; });
}

}  // namespace tarnwick_core::pipeline
