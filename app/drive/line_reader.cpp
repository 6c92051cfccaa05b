/*
 * Splits the bytes of a descriptor into lines, reading 64 KiB at a time. next() searches only
 * bytes not yet scanned for a line feed. Once an unfinished line passes the limit, it switches to
 * dropping: buffered bytes are thrown away until that line's feed. The buffer then never holds
 * more than the limit plus one read.
 */
#include "app/drive/line_reader.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace tarnwick_drive {

bool LineReader::fill() {
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    // A read cut short by a signal is retried; end of input (zero) and every other error both end
    // reading.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<InputLine> LineReader::next() {
  for (;;) {
    if (const std::size_t end = buffered_.find('\n', scanned_); end != std::string::npos) {
      InputLine line;
      line.too_long = dropping_ || end > limit_;
      if (!line.too_long) line.text = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      scanned_ = 0;
      dropping_ = false;
      return line;
    }
    scanned_ = buffered_.size();
    if (buffered_.size() > limit_) {
      // Too long already: keep nothing of it, only look for its end.
      dropping_ = true;
      buffered_.clear();
      scanned_ = 0;
    }
    if (ended_ || !fill()) {
      ended_ = true;
      if (buffered_.empty() && !dropping_) return std::nullopt;
      InputLine last{dropping_ ? std::string() : std::move(buffered_), dropping_};
      buffered_.clear();
      scanned_ = 0;
      dropping_ = false;
      return last;
    }
  }
}

}  // namespace tarnwick_drive
