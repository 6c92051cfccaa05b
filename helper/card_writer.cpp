/*
 * Splits the image stream into aligned blocks on the caller's thread and hands each full block to
 * a serial worker, which writes it at its offset on the card. The mutex guards what both threads
 * share: spare buffers that written blocks return to for reuse, the first fault, the byte count
 * and the stop flag. hand_over first waits, through the worker, while the card is more than
 * blocks_waiting blocks behind. finish queues the partial block and drains the worker.
 */
#include "helper/card_writer.h"

#include <algorithm>
#include <cstring>

namespace tarnwick_helper {

CardWriter::CardWriter(Card& card) : card_(card), worker_([this](Job& job) { write(job); }) {}

CardWriter::~CardWriter() {
  std::lock_guard lock(mutex_);
  stop_ = true;
}

// After a fault or once stopped, the blocks still waiting only go back to the spares.
void CardWriter::write(Job& job) {
  std::unique_lock lock(mutex_);
  const bool skip = stop_ || fault_.has_value();
  // Unlocked during the card write, so append can take spares and read the status meanwhile.
  lock.unlock();
  auto done = skip ? Result<void>{} : card_.write_direct(job.offset, job.buffer.span().first(job.length));
  lock.lock();
  // Only the first fault is kept.
  if (!done && !fault_) fault_ = done.error();
  if (done && !fault_) written_ += job.length;
  spare_.push_back(std::move(job.buffer));
}

Result<void> CardWriter::fault() const {
  if (fault_) return std::unexpected(*fault_);
  // A block whose write threw is not on the card.
  if (auto thrown = worker_.fault())
    return tarnwick_core::fail("EF-WRITE-IO", "internal fault while writing: " + *thrown);
  return {};
}

// Queues the block being filled, waiting while the card is far behind.
Result<void> CardWriter::hand_over(std::size_t length) {
  const std::uint64_t fed = worker_.fed();
  // With 10 blocks fed this passes 6. Below 4 fed it passes 0 rather than wrapping the unsigned
  // subtraction.
  worker_.release(fed > blocks_waiting ? fed - blocks_waiting : 0);
  {
    std::lock_guard lock(mutex_);
    if (fault_) return fault();
  }
  worker_.feed(Job{std::move(*filling_), next_offset_, length});
  filling_.reset();
  filled_ = 0;
  next_offset_ += length;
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
    // With 3 MiB filled and 5 MiB given, 1 MiB is copied, the block goes out, and 4 MiB remain for
    // the next pass.
    const std::size_t n = std::min(bytes.size(), block_bytes - filled_);
    std::memcpy(filling_->data() + filled_, bytes.data(), n);
    filled_ += n;
    bytes = bytes.subspan(n);
    if (filled_ == block_bytes) {
      if (auto ok = hand_over(block_bytes); !ok) return ok;
    }
  }
  return status();
}

Result<void> CardWriter::finish() {
  if (filling_ && filled_ > 0) {
    if (auto ok = hand_over(filled_); !ok) return ok;
  }
  worker_.drain();
  return status();
}

std::uint64_t CardWriter::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

Result<void> CardWriter::status() const {
  std::lock_guard lock(mutex_);
  return fault();
}

}  // namespace tarnwick_helper
