#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "helper/card.h"

namespace tarnwick_helper {

// Bytes read back per step of a segment.
inline constexpr std::size_t read_back_chunk = 4 * 1024 * 1024;
// Segments read and hashed at once.
inline constexpr unsigned read_back_threads = 4;

// Called on the calling thread now and then with the bytes read back so far, and once with all of
// them at the end; a failure stops the read-back.
using ReadProgress = std::function<Result<void>(std::uint64_t)>;

// How many segments of `segment_len` (not 0) bytes cover `length`, the last one shorter.
std::uint64_t segment_count(std::uint64_t length, std::uint64_t segment_len);

// The size of the "segment_hashes" answer for `length` bytes in segments of `segment_len` (not 0);
// the largest number when it would not fit one.
std::uint64_t segment_answer_bytes(std::uint64_t length, std::uint64_t segment_len);

// Refuses ("EF-HELPER-PROTOCOL") a segment length whose answer would not fit in one frame, before
// anything is read or kept for it; also a length of 0 for a non-empty image.
Result<void> check_segment_len(std::uint64_t length, std::uint64_t segment_len);

// Reads the first `length` bytes of the card back, past the system's cache, and answers the SHA-256
// of each consecutive segment of `segment_len` bytes (the last one shorter), in order. Segments are
// independent, so several are read and hashed at once.
Result<std::vector<std::string>> hash_card_segments(Card& card, std::uint64_t length, std::uint64_t segment_len,
                                                    const ReadProgress& progress);

}  // namespace tarnwick_helper
