#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/errors.h"

namespace tarnwick_core::pipeline {

// Inflates a raw deflate stream pulled from a source and checks the CRC-32 of what comes out.
class DeflateReader {
 public:
  // Fills the buffer with the next compressed bytes; 0 when there are none left.
  using Source = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

  DeflateReader(Source source, std::uint32_t expect_crc32);
  ~DeflateReader();
  DeflateReader(DeflateReader&&) noexcept;
  DeflateReader& operator=(DeflateReader&&) noexcept;

  // Fills as much of `out` as the stream gives; 0 once it has ended. A broken stream, a stream cut
  // short or a CRC-32 that differs fails with "EF-DL-IO".
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // True once the final block has been inflated, already after the read that produced its last byte.
  bool ended() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick_core::pipeline
