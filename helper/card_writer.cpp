#include "helper/card_writer.h"

#include <algorithm>
#include <cstring>

namespace tarnwick_helper {

CardWriter::CardWriter(Card& card) : card_(card), thread_([this] { run(); }) {}

CardWriter::~CardWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CardWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    writing_ = true;
    lock.unlock();
    auto done = fault_ ? Result<void>{} : card_.write_direct(job.offset, job.buffer.span().first(job.length));
    lock.lock();
    writing_ = false;
    if (!done && !fault_) fault_ = done.error();
    if (done && !fault_) written_ += job.length;
    spare_.push_back(std::move(job.buffer));
    changed_.notify_all();
  }
}

Result<void> CardWriter::fault() const {
  if (fault_) return std::unexpected(*fault_);
  return {};
}

// Queues the block being filled, waiting while the card is far behind.
Result<void> CardWriter::hand_over(std::size_t length) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return fault_ || waiting_.size() < blocks_waiting; });
  if (fault_) return fault();
  waiting_.push_back(Job{std::move(*filling_), next_offset_, length});
  filling_.reset();
  filled_ = 0;
  next_offset_ += length;
  changed_.notify_all();
  return {};
}

Result<void> CardWriter::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!filling_) {
      std::lock_guard lock(mutex_);
      if (fault_) return fault();
      if (spare_.empty()) {
        filling_.emplace(block_bytes);
      } else {
        filling_.emplace(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    const std::size_t n = std::min(bytes.size(), block_bytes - filled_);
    std::memcpy(filling_->data() + filled_, bytes.data(), n);
    filled_ += n;
    bytes = bytes.subspan(n);
    if (filled_ == block_bytes) {
      if (auto ok = hand_over(block_bytes); !ok) return ok;
    }
  }
  std::lock_guard lock(mutex_);
  return fault();
}

Result<void> CardWriter::finish() {
  if (filling_ && filled_ > 0) {
    if (auto ok = hand_over(filled_); !ok) return ok;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return fault_ || (waiting_.empty() && !writing_); });
  return fault();
}

std::uint64_t CardWriter::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace tarnwick_helper
