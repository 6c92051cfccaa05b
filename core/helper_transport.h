#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/protocol.h"
#include "core/segment_hasher.h"

namespace tarnwick_core::pipeline {

// Receives a count of bytes the helper has handled so far (written, or read back).
using CountReport = std::function<void(std::uint64_t)>;

// The privileged write channel as the write pipeline drives it. Errors that the helper itself
// reports come back unchanged.
class HelperTransport {
 public:
  virtual ~HelperTransport() = default;

  // Success means the helper took the token and is ready for image bytes.
  virtual Result<void> hello(const std::string& token) = 0;
  // Bytes reach the helper in order after those of earlier calls; an empty call sends nothing.
  virtual Result<void> send_data(std::span<const std::uint8_t> bytes, const CountReport& on_progress) = 0;
  // The helper reads the card back and answers its own digest of each segment, in order.
  virtual Result<std::vector<std::string>> exchange_segments(const SegmentTable& table,
                                                             const CountReport& on_verify) = 0;
  // With files: placed on the card and answered with what was read back. Without: the session is complete.
  virtual Result<std::vector<protocol::InjectHashMsg>> finish(const std::vector<protocol::InjectFileMsg>& files) = 0;
  // Best effort; never fails.
  virtual void cancel() = 0;
};

}  // namespace tarnwick_core::pipeline
