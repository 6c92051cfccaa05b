#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "core/hexutil.h"

// Resumable, hash-checked downloads into a part file beside the destination, and the free-space rule.
// The destination's folder is one the caller has checked; no file in it is ever opened through a
// symbolic link.
namespace tarnwick_core::download {

// Called after every read that delivered bytes: bytes in the part file so far, and the expected
// size exactly as the caller passed it.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t expected)>;

// The resume record: what the part file held when it was last written.
struct PartState {
  std::string url;
  std::string sha256;
  std::uint64_t downloaded = 0;
  std::string prefix_sha256;

  bool operator==(const PartState&) const = default;
};

// Compact JSON, keys in the order url, sha256, downloaded, prefix_sha256.
std::string to_json(const PartState& state);
// None when the text is not a well-formed record (it then only means: nothing is resumed).
std::optional<PartState> read_part_state(std::string_view text);

// D + ".part" and D + ".part.state.json".
std::filesystem::path part_path(const std::filesystem::path& dest);
std::filesystem::path record_path(const std::filesystem::path& dest);

// Network waits: for the response head and for each body read. Tests pass shorter ones.
struct Waits {
  std::chrono::milliseconds head{30000};
  std::chrono::milliseconds read{30000};
};

// Fetches url into dest, resuming a part file that its record vouches for. On success dest has
// the expected size (0: not checked) and SHA-256 (lower-case hex), and no part file or record is left.
Result<void> download_to(const std::string& url, const std::filesystem::path& dest, std::uint64_t expected_size,
                         const std::string& expected_sha256, const DownloadProgress& progress, const Waits& waits = {});

// Whether dest is already a regular file of exactly this size and SHA-256 (lower-case hex); it is
// read whole to tell.
bool holds_file(const std::filesystem::path& dest, std::uint64_t size, const std::string& sha256);

// Room needed for a file of `size` bytes: the size plus a fifth (rounded down).
std::uint64_t space_needed(std::uint64_t size);

// Fails with "EF-DL-SPACE" when the file system holding dir has fewer than `need` bytes available.
Result<void> check_space(const std::filesystem::path& dir, std::uint64_t need);

// Digest of a copy of the running state; the state keeps taking bytes.
std::string digest_hex(const hexutil::Sha256& state);

// "EF-DL-IO" with the system error's text as "detail".
CoreError io_err(const std::error_code& error);

}  // namespace tarnwick_core::download
