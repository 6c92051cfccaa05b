/*
 * Splits one stream into fixed-length segments while hashing it, optionally also feeding a
 * whole-stream digest. Each update cuts its bytes at segment boundaries and emits a segment's hex
 * digest as soon as the segment fills. finish closes any partial segment and packages the totals.
 */
#include "core/segment_hasher.h"

#include <algorithm>

namespace tarnwick_core::pipeline {

// A zero length would never close a segment.
SegmentHasher::SegmentHasher(std::uint64_t seg_len, WholeDigest whole)
    : seg_len_(std::max<std::uint64_t>(seg_len, 1)), keep_whole_(whole == WholeDigest::keep) {}

void SegmentHasher::update(std::span<const std::uint8_t> bytes) {
  if (keep_whole_) whole_.update(bytes);
  total_ += bytes.size();
  while (!bytes.empty()) {
    // With seg_len 4, 3 bytes already filled and a 6-byte call, take is 1 (closing a segment),
    // then 4 (closing another), then 1 (starting a third).
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(seg_len_ - seg_filled_, bytes.size()));
    seg_.update(bytes.first(take));
    seg_filled_ += take;
    bytes = bytes.subspan(take);
    if (seg_filled_ == seg_len_) {
      hashes_.push_back(seg_.hex());
      seg_ = hexutil::Sha256{};
      seg_filled_ = 0;
    }
  }
}

StreamDigest SegmentHasher::finish() && {
  if (seg_filled_ > 0) hashes_.push_back(seg_.hex());
  return StreamDigest{keep_whole_ ? whole_.hex() : std::string(), total_, SegmentTable{std::move(hashes_), seg_len_}};
}

}  // namespace tarnwick_core::pipeline
