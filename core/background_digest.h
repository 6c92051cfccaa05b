#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/hexutil.h"

namespace tarnwick_core::pipeline {

// SHA-256 of a stream, computed on a thread of its own so that the caller's thread can inflate,
// hash segments and send meanwhile. The thread lives as long as the object.
class BackgroundDigest {
 public:
  BackgroundDigest();
  // Waits for the bytes already handed over, then stops the thread.
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Hands over the next bytes of the stream. They must stay untouched until release(ticket) says so.
  std::uint64_t feed(std::span<const std::uint8_t> bytes);
  // Waits until the bytes of that feed have been hashed.
  void release(std::uint64_t ticket);
  // Digest of everything fed, as hex, once it has all been hashed.
  std::string finish();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const std::uint8_t>> waiting_;
  std::uint64_t fed_ = 0;
  std::uint64_t hashed_ = 0;
  bool stop_ = false;
  hexutil::Sha256 digest_;
  std::thread thread_;
};

}  // namespace tarnwick_core::pipeline
