#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick_drive {

// One input line without its line feed; a line over the limit comes back empty, marked too long.
struct InputLine {
  std::string text;
  bool too_long = false;
};

// Reads lines from a file descriptor holding at most `limit` bytes of one line in memory: the rest
// of a longer line is read and dropped up to its line feed, and reading goes on with the next.
class LineReader {
 public:
  LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  // The next line, or nullopt at the end of input (or when reading fails).
  std::optional<InputLine> next();

 private:
  bool fill();

  int fd_;
  std::size_t limit_;
  std::string buffered_;
  std::size_t scanned_ = 0;  // bytes of buffered_ known to hold no line feed
  bool dropping_ = false;    // inside a line already over the limit
  bool ended_ = false;
};

}  // namespace tarnwick_drive
