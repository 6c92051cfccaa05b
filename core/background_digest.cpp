/*
 * Hashes the fed byte spans in order on its own thread. feed queues a span and returns a ticket
 * counting from 1. The thread hashes the front span with the lock released, and only then pops it
 * and raises the hashed count. release, finish and the destructor wait on that count.
 */
#include "core/background_digest.h"

namespace tarnwick_core::pipeline {

BackgroundDigest::BackgroundDigest() : thread_([this] { run(); }) {}

BackgroundDigest::~BackgroundDigest() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hashed_ == fed_; });
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundDigest::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    // The loop returns only once the queue is empty, so a stop never drops bytes already fed.
    if (waiting_.empty()) return;
    const auto bytes = waiting_.front();
    lock.unlock();
    digest_.update(bytes);
    lock.lock();
    waiting_.pop_front();
    ++hashed_;
    changed_.notify_all();
  }
}

std::uint64_t BackgroundDigest::feed(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(bytes);
  changed_.notify_all();
  return ++fed_;
}

void BackgroundDigest::release(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return hashed_ >= ticket; });
}

std::string BackgroundDigest::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return hashed_ == fed_; });
  return digest_.hex();
}

}  // namespace tarnwick_core::pipeline
