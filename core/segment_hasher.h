#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/hexutil.h"

namespace tarnwick_core::pipeline {

// Per-segment digests of a stream, as handed to the write helper for its read-back comparison.
struct SegmentTable {
  std::vector<std::string> hashes;  // lower-case hex, the last one covering a final partial segment
  std::uint64_t segment_len = 0;
  bool operator==(const SegmentTable &) const = default;
};

// What a finished hasher knows about the whole stream.
struct StreamDigest {
  std::string whole_sha256;
  std::uint64_t total = 0;
  SegmentTable table;
};

// Whether a hasher also digests the stream as a whole; a reader that only compares segments skips it.
enum class WholeDigest { keep, skip };

// Hashes one byte stream twice in the same pass: as a whole and in consecutive segments of fixed length.
class SegmentHasher {
 public:
  explicit SegmentHasher(std::uint64_t seg_len, WholeDigest whole = WholeDigest::keep);

  // A segment completed by the last byte of a call is closed at once.
  void update(std::span<const std::uint8_t> bytes);
  // Closes a partial last segment; an empty stream has no segment at all. Without the whole digest,
  // whole_sha256 is empty.
  StreamDigest finish() &&;

 private:
  std::vector<std::string> hashes_;
  hexutil::Sha256 seg_;
  std::uint64_t seg_filled_ = 0;
  std::uint64_t seg_len_;
  hexutil::Sha256 whole_;
  bool keep_whole_;
  std::uint64_t total_ = 0;
};

}  // namespace tarnwick_core::pipeline
