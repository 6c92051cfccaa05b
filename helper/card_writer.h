#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/errors.h"
#include "core/serial_worker.h"
#include "helper/aligned_buffer.h"
#include "helper/card.h"

namespace tarnwick_helper {

// Writes the image stream onto the card from a thread of its own, in large aligned blocks past the
// system's cache, while the session goes on receiving: the card is kept busy and the memory held is
// a few blocks. A byte counts as written once it is on the card.
class CardWriter {
 public:
  static constexpr std::size_t block_bytes = 4 * 1024 * 1024;
  // Full blocks waiting for the card before append waits in turn.
  static constexpr std::size_t blocks_waiting = 4;

  explicit CardWriter(Card& card);
  // Stops the thread; blocks not yet written are dropped.
  ~CardWriter();
  CardWriter(const CardWriter&) = delete;
  CardWriter& operator=(const CardWriter&) = delete;

  // Takes the next image bytes. Fails with the card's first write fault, once it has happened.
  Result<void> append(std::span<const std::uint8_t> bytes);
  // Writes everything taken, the last partial block included, and waits until it is on the card.
  Result<void> finish();
  // Bytes on the card so far, from the first byte of the image on.
  std::uint64_t written() const;
  // The card's first write fault, once it has happened.
  Result<void> status() const;

 private:
  struct Job {
    AlignedBuffer buffer;
    std::uint64_t offset;
    std::size_t length;
  };

  void write(Job& job);  // on the worker's thread
  Result<void> hand_over(std::size_t length);
  Result<void> fault() const;  // the first write fault, under the lock

  Card& card_;
  mutable std::mutex mutex_;
  std::vector<AlignedBuffer> spare_;
  bool stop_ = false;
  std::optional<tarnwick_core::CoreError> fault_;
  std::uint64_t written_ = 0;

  // Filled by append on the session's thread.
  std::optional<AlignedBuffer> filling_;
  std::size_t filled_ = 0;
  std::uint64_t next_offset_ = 0;

  // Last, so that its thread has ended before the members above go.
  tarnwick_core::SerialWorker<Job> worker_;
};

}  // namespace tarnwick_helper
