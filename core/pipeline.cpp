/*
 * Streams a zipped image from ImageArchive to the helper while hashing it, then checks the
 * helper's segment hashes and injected-file readback. ChunkStream reads into four rotating
 * buffers, hands each chunk to a whole-image SHA-256 worker and, optionally, a segment worker. It
 * waits on a buffer's earlier tickets before refilling it. run_write calls the transport in the
 * order hello, stream, exchange_segments, finish. verify_image_zip reuses the stream with segments
 * skipped and compares only the whole digest.
 */
#include "core/pipeline.h"

#include <optional>

#include "core/hexutil.h"
#include "core/image_archive.h"
#include "core/serial_worker.h"

namespace tarnwick_core::pipeline {

namespace {

using Chunk = std::span<const std::uint8_t>;

// Decompressed chunks pass through a few buffers in turn, so that the hashing, each digest on a
// thread of its own, runs beside the caller's inflating and sending.
constexpr std::size_t chunk_buffers = 4;

// skip is used when only the whole-image digest is needed, as in verify_image_zip.
enum class Segments { hash, skip };

class ChunkStream {
 public:
  // The segment hasher and its worker exist only for Segments::hash; every later use checks
  // segment_worker_ first.
  explicit ChunkStream(Segments segments) {
    if (segments == Segments::hash) {
      segments_.emplace(segment_len, WholeDigest::skip);
      segment_worker_.emplace([this](Chunk chunk) { segments_->update(chunk); });
    }
  }

  // Hands every decompressed chunk to `take` once the hashing has it; the first failure ends the walk.
  Result<void> for_each(ImageArchive& archive, const std::function<Result<void>(Chunk)>& take) {
    // i cycles 0, 1, 2, 3, 0, and so on. The fifth read reuses buffers_[0], but only after the
    // workers release the tickets fed from the first read.
    for (std::size_t i = 0;; i = (i + 1) % chunk_buffers) {
      // The hashing is done with what this buffer held before it is filled again.
      whole_worker_.release(tickets_[i].whole);
      if (segment_worker_) segment_worker_->release(tickets_[i].segments);
      // Checked before every read, so a failed digest stops the walk before more data is handed
      // out.
      if (auto fault = hashing_fault(); !fault) return fault;
      auto n = archive.read(buffers_[i]);
      if (!n) return std::unexpected(n.error());
      // A zero-length read marks the end. Both workers are drained so that a fault in any fed
      // chunk is reported.
      if (*n == 0) {
        whole_worker_.drain();
        if (segment_worker_) segment_worker_->drain();
        return hashing_fault();
      }
      const Chunk chunk(buffers_[i].data(), *n);
      // The ticket is kept per buffer so the buffer is not refilled while a worker may still read
      // it.
      tickets_[i].whole = whole_worker_.feed(chunk);
      if (segment_worker_) tickets_[i].segments = segment_worker_->feed(chunk);
      // take runs after the chunk is fed, so hashing overlaps the caller's sending; a failing take
      // ends the walk with its error.
      if (auto ok = take(chunk); !ok) return ok;
    }
  }

  // The digests of everything handed out; no segments when they were skipped.
  StreamDigest finish() {
    // Draining first makes the digests cover every chunk handed out.
    whole_worker_.drain();
    if (segment_worker_) segment_worker_->drain();
    StreamDigest digest;
    // With segments skipped the digest keeps its default table, and only whole_sha256 and total
    // are filled.
    if (segments_) digest = std::move(*segments_).finish();
    digest.whole_sha256 = whole_.hex();
    digest.total = whole_total_;
    return digest;
  }

 private:
  // A digest that missed a chunk (its work threw) must not be compared as if whole.
  Result<void> hashing_fault() const {
    auto fault = whole_worker_.fault();
    if (!fault && segment_worker_) fault = segment_worker_->fault();
    if (fault) return fail("EF-DL-IO", "internal fault while hashing the image: " + *fault);
    return {};
  }

  struct Tickets {
    std::uint64_t whole = 0;
    std::uint64_t segments = 0;
  };
  // Four buffers of read_chunk bytes each, allocated once; a chunk never exceeds one buffer.
  std::vector<std::vector<std::uint8_t>> buffers_ =
      std::vector<std::vector<std::uint8_t>>(chunk_buffers, std::vector<std::uint8_t>(read_chunk));
  std::vector<Tickets> tickets_ = std::vector<Tickets>(chunk_buffers);
  hexutil::Sha256 whole_;
  std::uint64_t whole_total_ = 0;
  std::optional<SegmentHasher> segments_;
  // Last, so that they have finished with the buffers and digests above before those go.
  SerialWorker<Chunk> whole_worker_{[this](Chunk chunk) {
    whole_.update(chunk);
    whole_total_ += chunk.size();
  }};
  std::optional<SerialWorker<Chunk>> segment_worker_;
};

std::unexpected<CoreError> hash_mismatch(const std::string& expected, std::string got) {
  return std::unexpected(CoreError::make("EF-IMAGE-HASH").with("expected", expected).with("got", std::move(got)));
}

Result<void> compare_segments(const SegmentTable& ours, const std::vector<std::string>& theirs) {
  // The count is compared first. A per-segment mismatch at index 3 reports offset 3 * segment_len.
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
    // Files are paired by index, so readback must come back in the order sent, with the same name
    // and the SHA-256 of the file's text.
    if (readback[i].name != files[i].name || readback[i].sha256 != hexutil::sha256_hex(files[i].text)) {
      return fail("EF-INJECT-VERIFY", "inject readback mismatch: " + files[i].name);
    }
  }
  return {};
}

// Streams the whole entry to the helper; each chunk is with the hashing before it is sent.
Result<StreamDigest> stream_image(ImageArchive& archive, HelperTransport& transport, const CountReport& on_write) {
  ChunkStream stream(Segments::hash);
  bool send_failed = false;
  // send_failed marks a transport failure as opposed to a read or hashing failure; only a
  // transport failure cancels the transport.
  auto streamed = stream.for_each(archive, [&](Chunk chunk) -> Result<void> {
    auto sent = transport.send_data(chunk, on_write);
    send_failed = !sent;
    return sent;
  });
  if (!streamed) {
    if (send_failed) transport.cancel();
    return std::unexpected(streamed.error());
  }
  return stream.finish();
}

}  // namespace

Result<void> verify_image_zip(const std::filesystem::path& zip_path, std::uint64_t expect_bytes,
                              const std::string& expect_sha256) {
  auto archive = ImageArchive::open(zip_path, expect_bytes);
  if (!archive) return std::unexpected(archive.error());
  ChunkStream stream(Segments::skip);
  // take does nothing, so the walk only reads and hashes.
  auto read = stream.for_each(*archive, [](Chunk) -> Result<void> { return {}; });
  if (!read) return read;
  std::string got = stream.finish().whole_sha256;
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
  // The token handshake must succeed before any image data is sent.
  if (auto ready = transport.hello(token); !ready) return std::unexpected(ready.error());

  auto stream = stream_image(*archive, transport, on_write);
  if (!stream) return std::unexpected(stream.error());
  // A length that differs from expect_bytes is reported as a hash mismatch too, and the transport
  // is cancelled.
  if (stream->total != expect_bytes || stream->whole_sha256 != expect_sha256) {
    transport.cancel();
    return hash_mismatch(expect_sha256, stream->whole_sha256);
  }

  auto theirs = transport.exchange_segments(stream->table, on_verify);
  if (!theirs) return std::unexpected(theirs.error());
  if (auto same = compare_segments(stream->table, *theirs); !same) return std::unexpected(same.error());

  // on_inject fires only when there are files to inject and a callback was given.
  if (!files.empty() && on_inject) on_inject();
  auto readback = transport.finish(files);
  if (!readback) return std::unexpected(readback.error());
  if (auto same = compare_readback(files, *readback); !same) return std::unexpected(same.error());

  // Counts of bytes written, segments verified and files injected.
  return WriteSummary{expect_bytes, stream->table.hashes.size(), files.size()};
}

}  // namespace tarnwick_core::pipeline
