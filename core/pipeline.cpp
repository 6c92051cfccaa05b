#include "core/pipeline.h"

#include "core/hexutil.h"
#include "core/image_archive.h"

namespace tarnwick_core::pipeline {

namespace {

using Chunk = std::span<const std::uint8_t>;

// Hands every decompressed chunk to `take` through one reused buffer; the first failure ends the walk.
Result<void> for_each_chunk(ImageArchive& archive, const std::function<Result<void>(Chunk)>& take) {
  std::vector<std::uint8_t> buffer(read_chunk);
  for (;;) {
    auto n = archive.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto ok = take(Chunk(buffer.data(), *n)); !ok) return ok;
  }
}

std::unexpected<CoreError> hash_mismatch(const std::string& expected, std::string got) {
  return std::unexpected(CoreError::make("EF-IMAGE-HASH").with("expected", expected).with("got", std::move(got)));
}

Result<void> compare_segments(const SegmentTable& ours, const std::vector<std::string>& theirs) {
  if (theirs.size() != ours.hashes.size()) {
    return fail("EF-VERIFY-FAIL",
                "segment count: got " + std::to_string(theirs.size()) + ", want " + std::to_string(ours.hashes.size()));
  }
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    if (theirs[i] != ours.hashes[i]) {
      return std::unexpected(CoreError::make("EF-VERIFY-FAIL")
                                 .with("segment", std::to_string(i))
                                 .with("offset_bytes", std::to_string(i * ours.segment_len)));
    }
  }
  return {};
}

Result<void> compare_readback(const std::vector<protocol::InjectFileMsg>& files,
                              const std::vector<protocol::InjectHashMsg>& readback) {
  if (readback.size() != files.size()) {
    return fail("EF-INJECT-VERIFY", "inject readback count: got " + std::to_string(readback.size()) + ", want " +
                                        std::to_string(files.size()));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (readback[i].name != files[i].name || readback[i].sha256 != hexutil::sha256_hex(files[i].text)) {
      return fail("EF-INJECT-VERIFY", "inject readback mismatch: " + files[i].name);
    }
  }
  return {};
}

// Streams the whole entry to the helper, hashing each chunk before it is sent.
Result<StreamDigest> stream_image(ImageArchive& archive, HelperTransport& transport, const CountReport& on_write) {
  SegmentHasher hasher(segment_len);
  bool send_failed = false;
  auto streamed = for_each_chunk(archive, [&](Chunk chunk) -> Result<void> {
    hasher.update(chunk);
    auto sent = transport.send_data(chunk, on_write);
    send_failed = !sent;
    return sent;
  });
  if (!streamed) {
    if (send_failed) transport.cancel();
    return std::unexpected(streamed.error());
  }
  return std::move(hasher).finish();
}

}  // namespace

Result<void> verify_image_zip(const std::filesystem::path& zip_path, std::uint64_t expect_bytes,
                              const std::string& expect_sha256) {
  auto archive = ImageArchive::open(zip_path, expect_bytes);
  if (!archive) return std::unexpected(archive.error());
  hexutil::Sha256 digest;
  auto read = for_each_chunk(*archive, [&](Chunk chunk) -> Result<void> {
    digest.update(chunk);
    return {};
  });
  if (!read) return read;
  std::string got = digest.hex();
  if (got != expect_sha256) return hash_mismatch(expect_sha256, std::move(got));
  return {};
}

Result<WriteSummary> run_write(const std::filesystem::path& zip_path, std::uint64_t expect_bytes,
                               const std::string& expect_sha256, const std::string& token, HelperTransport& transport,
                               const CountReport& on_write, const CountReport& on_verify,
                               const std::vector<protocol::InjectFileMsg>& files,
                               const std::function<void()>& on_inject) {
  auto archive = ImageArchive::open(zip_path, expect_bytes);
  if (!archive) return std::unexpected(archive.error());
  if (auto ready = transport.hello(token); !ready) return std::unexpected(ready.error());

  auto stream = stream_image(*archive, transport, on_write);
  if (!stream) return std::unexpected(stream.error());
  if (stream->total != expect_bytes || stream->whole_sha256 != expect_sha256) {
    transport.cancel();
    return hash_mismatch(expect_sha256, stream->whole_sha256);
  }

  auto theirs = transport.exchange_segments(stream->table, on_verify);
  if (!theirs) return std::unexpected(theirs.error());
  if (auto same = compare_segments(stream->table, *theirs); !same) return std::unexpected(same.error());

  if (!files.empty() && on_inject) on_inject();
  auto readback = transport.finish(files);
  if (!readback) return std::unexpected(readback.error());
  if (auto same = compare_readback(files, *readback); !same) return std::unexpected(same.error());

  return WriteSummary{expect_bytes, stream->table.hashes.size(), files.size()};
}

}  // namespace tarnwick_core::pipeline
