#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/helper_transport.h"
#include "core/protocol.h"

// Checks a downloaded image archive and drives one card write through the helper channel.
namespace tarnwick_core::pipeline {

// Read-back segment length the program hashes with and hands to the helper.
inline constexpr std::uint64_t segment_len = 67'108'864;
// One decompressed read, and at most one data call's worth of bytes.
inline constexpr std::size_t read_chunk = 1'048'576;

struct WriteSummary {
  std::uint64_t bytes = 0;
  std::uint64_t segments = 0;
  std::uint64_t injected_files = 0;
  bool operator==(const WriteSummary&) const = default;
};

// One entry of expect_bytes bytes whose decompressed content has the lower-case hex digest
// expect_sha256 (compared byte for byte).
Result<void> verify_image_zip(const std::filesystem::path& zip_path, std::uint64_t expect_bytes,
                              const std::string& expect_sha256);

// Checks the archive as verify_image_zip does, then hands the token to the helper, streams the entry
// while hashing it, has the card read back and compared segment by segment, and has the files placed
// and read back (or the session completed when there are none). `cancel` is sent only after a failed
// data send or the program's own size or digest mismatch. The transport stays open.
Result<WriteSummary> run_write(const std::filesystem::path& zip_path, std::uint64_t expect_bytes,
                               const std::string& expect_sha256, const std::string& token, HelperTransport& transport,
                               const CountReport& on_write, const CountReport& on_verify,
                               const std::vector<protocol::InjectFileMsg>& files,
                               const std::function<void()>& on_inject);

}  // namespace tarnwick_core::pipeline
