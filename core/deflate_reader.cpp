/*
 * Inflates a raw deflate stream a pull at a time. Each read refills a fixed 256 KiB input buffer
 * from the source only once the inflater has used up the last chunk, then runs the library's
 * inflater into the caller's span. It stops when the span is full or the final block is reached.
 * All progress lives in the heap-held State, so a moved reader keeps its place. The CRC-32 the
 * inflater keeps is compared with the expected one once, at the final block.
 */
#include "core/deflate_reader.h"

#include <isa-l/igzip_lib.h>

#include <string>
#include <vector>

namespace tarnwick_core::pipeline {

namespace {

// Compressed bytes asked of the source at a time.
constexpr std::size_t input_chunk = 256 * 1024;

// Only the library's named block, symbol and distance codes get words; any other negative code is
// shown as its number.
std::string inflate_fault(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK: return "deflate stream: invalid block";
    case ISAL_INVALID_SYMBOL: return "deflate stream: invalid symbol";
    case ISAL_INVALID_LOOKBACK: return "deflate stream: invalid distance";
    default: return "deflate stream: error " + std::to_string(code);
  }
}

}  // namespace

struct DeflateReader::State {
  Source source;
  std::uint32_t expect_crc32;
  inflate_state inflate{};
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(input_chunk);
  // Set when the source answers 0; no further reads of the source are made after that.
  bool input_done = false;
  bool ended = false;
};

DeflateReader::DeflateReader(Source source, std::uint32_t expect_crc32)
    : state_(std::make_unique<State>(std::move(source), expect_crc32)) {
  isal_inflate_init(&state_->inflate);
  // The zip CRC-32 is the gzip one; no header or trailer around the stream.
  state_->inflate.crc_flag = ISAL_GZIP_NO_HDR;
}

DeflateReader::~DeflateReader() = default;
DeflateReader::DeflateReader(DeflateReader&&) noexcept = default;
DeflateReader& DeflateReader::operator=(DeflateReader&&) noexcept = default;

bool DeflateReader::ended() const { return state_->ended; }

Result<std::size_t> DeflateReader::read(std::span<std::uint8_t> out) {
  State& s = *state_;
  if (s.ended || out.empty()) return 0;
  s.inflate.next_out = out.data();
  s.inflate.avail_out = static_cast<std::uint32_t>(out.size());
  while (s.inflate.avail_out > 0) {
    if (s.inflate.avail_in == 0 && !s.input_done) {
      auto n = s.source(s.input);
      if (!n) return std::unexpected(n.error());
      // A zero-byte answer marks the source as done and leaves avail_in at 0, so the check below
      // reports a cut stream if the final block has not come.
      s.input_done = *n == 0;
      s.inflate.next_in = s.input.data();
      s.inflate.avail_in = static_cast<std::uint32_t>(*n);
    }
    const int code = isal_inflate(&s.inflate);
    if (code < 0) return fail("EF-DL-IO", inflate_fault(code));
    if (s.inflate.block_state == ISAL_BLOCK_FINISH) {
      s.ended = true;
      // ended is set before the CRC comparison, so after a CRC failure every later read returns 0.
      if (s.inflate.crc != s.expect_crc32) return fail("EF-DL-IO", "CRC error");
      break;
    }
    // Nothing more to feed and the final block not reached.
    if (s.inflate.avail_in == 0 && s.input_done && s.inflate.avail_out > 0) {
      return fail("EF-DL-IO", "deflate stream ends before its final block");
    }
  }
  // Bytes produced by this call: a 4096-byte span with 1000 left unfilled at the final block gives
  // 3096.
  return out.size() - s.inflate.avail_out;
}

}  // namespace tarnwick_core::pipeline
