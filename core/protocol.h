#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/inject_file_msg.h"

// What travels on the write helper's socket: length-prefixed frames and the JSON control messages.
// Every failure here is "EF-HELPER-PROTOCOL" with a "detail".
namespace tarnwick_core::protocol {

inline constexpr std::uint8_t kind_control = 'C';
inline constexpr std::uint8_t kind_data = 'D';
// Largest payload a reader accepts; checked before any buffer is reserved.
inline constexpr std::uint32_t max_frame_len = 5'242'880;
// Kind byte plus a 4-byte little-endian payload length.
inline constexpr std::size_t frame_header_len = 5;
// The detail when a socket with a time limit moved nothing within it.
inline constexpr std::string_view stalled_detail = "nothing moved on the socket within its time limit";

struct Frame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

// One placed file as the helper read it back.
struct InjectHashMsg {
  std::string name;
  std::string sha256;
  bool operator==(const InjectHashMsg&) const = default;
};

// A control message; on the wire one JSON object whose "msg" names the alternative.
struct Control {
  struct Hello {
    std::string token;
    bool operator==(const Hello&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Segments {
    std::uint64_t segment_len = 0;
    std::vector<std::string> hashes;
    bool operator==(const Segments&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  struct PollProgress {
    bool operator==(const PollProgress&) const = default;
  };
  struct Inject {
    std::vector<InjectFileMsg> files;
    bool operator==(const Inject&) const = default;
  };
  struct Complete {
    bool operator==(const Complete&) const = default;
  };
  struct Progress {
    std::uint64_t written = 0;
    bool operator==(const Progress&) const = default;
  };
  struct VerifyProgress {
    std::uint64_t read = 0;
    bool operator==(const VerifyProgress&) const = default;
  };
  struct SegmentHashes {
    std::vector<std::string> hashes;
    bool operator==(const SegmentHashes&) const = default;
  };
  struct InjectDone {
    std::vector<InjectHashMsg> files;
    bool operator==(const InjectDone&) const = default;
  };
  struct Result {
    std::string status;
    std::optional<std::string> code;
    std::optional<std::string> detail;
    bool operator==(const Result&) const = default;
  };

  using Message = std::variant<Hello, Ready, Segments, Cancel, PollProgress, Inject, Complete, Progress, VerifyProgress,
                               SegmentHashes, InjectDone, Result>;
  Message message;

  // The "msg" text of the alternative held.
  std::string_view name() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&message);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&message);
  }

  bool operator==(const Control&) const = default;
};

// "EF-HELPER-PROTOCOL" with the input or output error's text as "detail".
CoreError io(std::string_view error_text);

// Reads one whole frame from a connected stream socket; a frame longer than max_frame_len fails
// with "frame too large" before its payload is read.
Result<Frame> read_frame(int stream);
// The same into a frame kept by the caller, whose payload buffer is reused from frame to frame.
Result<void> read_frame(int stream, Frame& into);

// Writes one frame straight from the caller's bytes. A peer that has gone away is an error, never a signal.
Result<void> write_frame(int stream, std::uint8_t kind, std::span<const std::uint8_t> payload);

// The compact JSON text of a message: "msg" first, then the fields in wire order, absent values as null.
std::string encode_control(const Control& message);

// Sends a message as one control frame.
Result<void> write_control(int stream, const Control& message);

// Reads a control payload: an object tagged by "msg" (unknown keys skipped whatever they hold; a field
// or a file record's key given twice refused) or the positional array form; the detail of a refusal
// describes the fault.
Result<Control> parse_control(std::span<const std::uint8_t> payload);
Result<Control> parse_control(std::string_view payload);

}  // namespace tarnwick_core::protocol
