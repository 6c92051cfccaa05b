/*
 * Hashes a card's leading bytes in fixed-size segments with a small pool of worker threads, and
 * sizes and vets the answer that will carry those hashes. The workers and the calling thread share
 * one Shared record. Each worker claims the next segment index atomically, reads that segment in
 * aligned chunks, and stores the digest in the slot for that index, so the order of the answer
 * follows the index and not the finishing time. The calling thread waits on the condition variable
 * and passes the running byte count to the progress callback. A failing read or callback records
 * the first fault and sets stop, which the workers check between chunks and between segments.
 */
#include "helper/read_back.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "core/hexutil.h"
#include "core/protocol.h"
#include "helper/aligned_buffer.h"

namespace tarnwick_helper {

namespace {

using namespace std::chrono_literals;

// How often the bytes read so far are reported while the workers run.
constexpr auto report_every = 250ms;

// Everything under mutex is read, running, stop and fault. next_segment is atomic, so claiming a
// segment takes no lock. Each slot of hashes is written by the one worker that claimed its index,
// and is read only after the workers are joined.
struct Shared {
  Shared(Card& c, std::uint64_t len, std::uint64_t seg)
      : card(c), length(len), segment_len(seg), hashes(segment_count(len, seg)) {}

  Card& card;
  std::uint64_t length;
  std::uint64_t segment_len;
  std::vector<std::string> hashes;
  std::atomic<std::size_t> next_segment{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t read = 0;
  // The number of workers still inside work(). Each one lowers it on its way out and notifies
  // changed, and the waiting loop ends when it reaches 0.
  unsigned running = 0;
  bool stop = false;
  std::optional<tarnwick_core::CoreError> fault;

  void add_read(std::uint64_t n) {
    std::lock_guard lock(mutex);
    read += n;
  }
  bool stopped() {
    std::lock_guard lock(mutex);
    return stop;
  }
  void fail(tarnwick_core::CoreError error) {
    std::lock_guard lock(mutex);
    // Only the first error is kept; errors from other workers after it are dropped, but each of
    // them still sets stop.
    if (!fault) fault = std::move(error);
    stop = true;
  }
};

}  // namespace

// Counted without adding first: a segment length near the largest number must not wrap to none.
std::uint64_t segment_count(std::uint64_t length, std::uint64_t segment_len) {
  // For example, length 10 with segment_len 4 gives 2 + 1 = 3 segments of 4, 4 and 2 bytes.
  return length / segment_len + (length % segment_len != 0 ? 1 : 0);
}

std::uint64_t segment_answer_bytes(std::uint64_t length, std::uint64_t segment_len) {
  const std::uint64_t segments = segment_count(length, segment_len);
  // Each digest is 64 digits in quotes, with a comma between two; a count past any frame saturates.
  if (segments > std::numeric_limits<std::uint64_t>::max() / 128) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t empty = tarnwick_core::protocol::encode_control(
                                  tarnwick_core::protocol::Control{tarnwick_core::protocol::Control::SegmentHashes{}})
                                  .size();
  // For example, 3 segments add 3 × 66 + 2 commas = 200 bytes to the size of the empty answer.
  return empty + segments * 66 + (segments > 0 ? segments - 1 : 0);
}

Result<void> check_segment_len(std::uint64_t length, std::uint64_t segment_len) {
  // An empty image has no segments, so any segment length passes, 0 included.
  if (length == 0) return {};
  if (segment_len == 0) return tarnwick_core::fail("EF-HELPER-PROTOCOL", "segment length 0");
  const std::uint64_t answer = segment_answer_bytes(length, segment_len);
  if (answer > tarnwick_core::protocol::max_frame_len) {
    return tarnwick_core::fail("EF-HELPER-PROTOCOL", "segment length " + std::to_string(segment_len) +
                                                         " makes an answer of " + std::to_string(answer) +
                                                         " bytes, more than one frame holds");
  }
  return {};
}

namespace {

// Hashes [begin, end) of the card, reading whole aligned chunks that cover it.
Result<std::string> hash_span(Shared& s, AlignedBuffer& buffer, std::uint64_t begin, std::uint64_t end) {
  const std::uint64_t align = s.card.direct_align();
  tarnwick_core::hexutil::Sha256 digest;
  // at starts at begin rounded down to the alignment. For example, with align 512, begin 1000 and
  // end 3000, at starts at 512 and covered_end is 3072. With a large enough buffer, one 2560-byte
  // read happens, and the bytes from offset 488 for 2000 bytes are hashed.
  for (std::uint64_t at = begin / align * align; at < end && !s.stopped();) {
    const std::uint64_t covered_end = (end + align - 1) / align * align;
    // Each read is bounded by the buffer and by the aligned cover of the span, so every read
    // starts and ends on the alignment. The cover's bytes outside [begin, end) are read but not
    // hashed.
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), covered_end - at));
    if (auto ok = s.card.read_direct(at, buffer.span().first(step)); !ok) return std::unexpected(ok.error());
    const std::uint64_t from = std::max(at, begin);
    const std::uint64_t to = std::min(at + step, end);
    digest.update(buffer.span().subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
    // Only the hashed bytes are counted, so once every segment is done the count equals length.
    s.add_read(to - from);
    at += step;
  }
  // When stop cuts the loop short, a partial digest comes back. It is stored, but stop is only
  // ever set together with fault, so hash_card_segments returns the fault instead of the hashes.
  return digest.hex();
}

void work(Shared& s) {
  // One buffer for each worker, reused for every segment it claims.
  AlignedBuffer buffer(read_back_chunk);
  for (;;) {
    // The post-increment gives each index to exactly one worker. Indices past the last segment
    // just end that worker.
    const std::size_t i = s.next_segment++;
    if (i >= s.hashes.size() || s.stopped()) break;
    const std::uint64_t begin = i * s.segment_len;
    auto hash = hash_span(s, buffer, begin, std::min(begin + s.segment_len, s.length));
    if (!hash) {
      s.fail(hash.error());
      break;
    }
    s.hashes[i] = std::move(*hash);
  }
  // The decrement is made under the lock, so the waiting predicate cannot miss the last worker's
  // exit.
  std::lock_guard lock(s.mutex);
  --s.running;
  s.changed.notify_all();
}

}  // namespace

Result<std::vector<std::string>> hash_card_segments(Card& card, std::uint64_t length, std::uint64_t segment_len,
                                                    const ReadProgress& progress) {
  if (length == 0) return std::vector<std::string>{};
  if (segment_len == 0) return tarnwick_core::fail("EF-HELPER-PROTOCOL", "segment length 0");
  Shared s(card, length, segment_len);
  // The thread count is the smallest of read_back_threads, the segment count and the core count
  // (at least 1). For example, 2 segments on 8 cores give 2 threads.
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({read_back_threads, s.hashes.size(), std::max(1u, std::thread::hardware_concurrency())}));
  // Set before any thread starts, so a worker that finishes early cannot bring the count to 0
  // while others have not yet been counted.
  s.running = threads;
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back([&s] { work(s); });

  std::uint64_t reported = 0;
  std::unique_lock lock(s.mutex);
  while (s.running > 0) {
    // The wait wakes when a worker exits or once report_every passes. No report is made when
    // nothing new was read.
    s.changed.wait_for(lock, report_every, [&] { return s.running == 0; });
    if (s.running == 0 || s.read == reported) continue;
    reported = s.read;
    // The callback runs without the lock, so the workers keep adding to read while it works.
    lock.unlock();
    auto told = progress(reported);
    lock.lock();
    // A failing callback is recorded like a worker's fault and stops the workers.
    if (!told && !s.fault) {
      s.fault = told.error();
      s.stop = true;
    }
  }
  lock.unlock();
  // Clearing the jthreads joins them, so no worker still touches s and its fields are final.
  workers.clear();
  if (s.fault) return std::unexpected(*s.fault);
  // The final report with the full length is made only when no fault occurred.
  if (auto told = progress(length); !told) return std::unexpected(told.error());
  return std::move(s.hashes);
}

}  // namespace tarnwick_helper
