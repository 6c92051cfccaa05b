#include "core/download.h"
#include "core/serial_worker.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

namespace tarnwick_core::download {

namespace {

constexpr std::size_t block_size = 65536;
// Read bytes go to the writing and hashing threads a group at a time; this many groups are in
// flight between the reads and the hashing. Small groups keep the bytes in the processor's cache
// from the read to the hash, which counts for more than waking the threads less often.
constexpr std::size_t group_size = block_size;
constexpr std::size_t ring_groups = 8;
// Reads of a file that is only hashed: larger, as nothing is written per read.
constexpr std::size_t whole_file_block = 1024 * 1024;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

using Fd = UniqueFd;

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::error_code write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Hashes the first `limit` bytes of a file (or all of it); none on a read error. Answers the byte
// count with the state.
std::optional<std::pair<std::uint64_t, hexutil::Sha256>> hash_file(
    const std::filesystem::path& path, std::size_t block = block_size,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::vector<std::uint8_t> buffer(block);
  hexutil::Sha256 state;
  std::uint64_t count = 0;
  while (count < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - count));
    ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    state.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
  }
  return std::pair{count, std::move(state)};
}

bool cut_to(const std::filesystem::path& path, std::uint64_t length) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() && ::ftruncate(fd.get(), static_cast<off_t>(length)) == 0;
}

// Where a download starts: the verified prefix of a part file, or nothing.
struct Start {
  std::uint64_t offset = 0;
  hexutil::Sha256 state;
};

std::optional<Start> resumable_prefix(const std::string& url, const std::string& expected_sha256,
                                      std::uint64_t expected_size, const std::filesystem::path& part,
                                      const std::filesystem::path& record) {
  struct stat part_info {};
  if (::lstat(part.c_str(), &part_info) != 0 || !S_ISREG(part_info.st_mode)) return std::nullopt;
  auto text = read_small_file(record);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto state = read_part_state(*text);
  if (!state || state->url != url || state->sha256 != expected_sha256 || state->downloaded == 0) return std::nullopt;
  // A prefix longer than the whole file can never become right.
  if (expected_size != 0 && state->downloaded > expected_size) return std::nullopt;
  // A shorter part file can never match. A longer one is what a killed download leaves, its record
  // lagging the writes: its vouched prefix is kept and the rest cut off.
  const auto size = static_cast<std::uint64_t>(part_info.st_size);
  if (size < state->downloaded) return std::nullopt;
  auto hashed = hash_file(part, block_size, state->downloaded);
  if (!hashed || hashed->first != state->downloaded) return std::nullopt;
  if (digest_hex(hashed->second) != state->prefix_sha256) return std::nullopt;
  if (size > state->downloaded && !cut_to(part, state->downloaded)) return std::nullopt;
  return Start{hashed->first, std::move(hashed->second)};
}

Start resume_or_fresh(const std::string& url, const std::string& expected_sha256, std::uint64_t expected_size,
                      const std::filesystem::path& part, const std::filesystem::path& record) {
  if (auto start = resumable_prefix(url, expected_sha256, expected_size, part, record)) return std::move(*start);
  remove_quietly(part);
  return Start{};
}

// The resume record, rewritten in place after every read: a file kept open, written at 0 and cut.
class RecordFile {
 public:
  explicit RecordFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)) {}

  // Failures are ignored: the record only ever decides whether a later call may resume.
  void write(const PartState& state) {
    if (!fd_.valid()) return;
    const std::string text = to_json(state);
    if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    // Cut only when the text has changed length: the first time (an older record may be longer) and
    // when the count gains a digit.
    if (text.size() == length_) return;
    if (::ftruncate(fd_.get(), static_cast<off_t>(text.size())) == 0) length_ = text.size();
  }

 private:
  Fd fd_;
  std::size_t length_ = 0;  // the file's length once cut; 0 before (a record is never empty)
};

Result<Fd> open_part_at(const std::filesystem::path& part, std::uint64_t offset) {
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(io_err(last_error()));
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(io_err(last_error()));
  // Cut only a file of another length: on some file systems (ext4) cutting to 0 makes the close
  // write the whole file out synchronously.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_err(last_error()));
  if (static_cast<std::uint64_t>(info.st_size) != offset && ::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0)
    return std::unexpected(io_err(last_error()));
  return fd;
}

std::unexpected<CoreError> request_failure(const http::Failure& failure) {
  if (failure.is_offline() || failure.kind == http::FailureKind::client_build)
    return fail("EF-NET-OFFLINE", failure.message);
  return fail("EF-DL-IO", failure.message);
}

struct Transfer {
  const std::string& url;
  const std::string& expected_sha256;
  std::uint64_t expected_size;
  const DownloadProgress& progress;
};

// The part file's writes and the running digest, each on a thread of its own beside the reads.
// Bytes are hashed only once written, so what is hashed is always a prefix of the part file.
class BodySink {
  using Bytes = std::span<const std::uint8_t>;

 public:
  struct Prefix {
    std::uint64_t count;
    std::string digest;
  };

  BodySink(int part_fd, hexutil::Sha256& state, std::uint64_t offset)
      : part_fd_(part_fd),
        state_(state),
        hashed_{offset, {}},
        hasher_([this](Bytes& bytes) { hash(bytes); }),
        writer_([this](Bytes& bytes) { write(bytes); }) {}

  // Hands over bytes that must stay untouched until release(ticket) says so.
  std::uint64_t feed(std::span<const std::uint8_t> bytes) { return writer_.feed(bytes); }
  // Each chunk reaches the hasher as the writer's same-numbered one, so its ticket holds there too.
  void release(std::uint64_t ticket) { hasher_.release(ticket); }
  void drain() {
    writer_.drain();
    hasher_.drain();
  }
  std::error_code write_error() {
    std::lock_guard lock(mutex_);
    return write_error_;
  }
  // The hashed prefix, when it reaches beyond `count`.
  std::optional<Prefix> beyond(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    if (hashed_.count <= count) return std::nullopt;
    return hashed_;
  }

 private:
  void write(std::span<const std::uint8_t> bytes) {
    std::error_code error = write_error();
    if (!error) error = write_all(part_fd_, bytes.data(), bytes.size());
    if (error) {
      std::lock_guard lock(mutex_);
      write_error_ = error;
    }
    // After a failed write nothing more is hashed; the hasher still takes a turn to keep the count.
    hasher_.feed(error ? std::span<const std::uint8_t>() : bytes);
  }

  void hash(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    state_.update(bytes);
    std::string digest = digest_hex(state_);
    std::lock_guard lock(mutex_);
    hashed_.count += bytes.size();
    hashed_.digest = std::move(digest);
  }

  int part_fd_;
  hexutil::Sha256& state_;
  std::mutex mutex_;
  std::error_code write_error_;
  Prefix hashed_;
  // Last, and the writer after the hasher: the writer stops first, then the hasher.
  SerialWorker<Bytes> hasher_;
  SerialWorker<Bytes> writer_;
};

// Reads the body into the part file from `start`, hashing and recording as it goes. The record
// vouches for bytes both written and hashed, so it may lag the part file by the groups in flight.
Result<std::uint64_t> receive_body(const Transfer& t, http::Response& response, int part_fd,
                                   const std::filesystem::path& record, Start& start) {
  RecordFile record_file(record);
  std::vector<std::uint8_t> ring(ring_groups * group_size);
  std::array<std::uint64_t, ring_groups> tickets{};
  BodySink sink(part_fd, start.state, start.offset);
  std::uint64_t recorded = start.offset;
  auto record_hashed = [&] {
    if (auto prefix = sink.beyond(recorded)) {
      record_file.write(PartState{t.url, t.expected_sha256, prefix->count, std::move(prefix->digest)});
      recorded = prefix->count;
    }
  };
  std::size_t group = 0;
  std::size_t filled = 0;  // bytes of the current group not yet handed over
  auto hand_over = [&] {
    if (filled > 0) tickets[group] = sink.feed(std::span(ring.data() + group * group_size, filled));
    group = (group + 1) % ring_groups;
    filled = 0;
    sink.release(tickets[group]);
  };
  // Every way out first lets all that was read be written, hashed and recorded.
  auto settle = [&]() -> Result<void> {
    hand_over();
    sink.drain();
    record_hashed();
    if (auto ec = sink.write_error()) return std::unexpected(io_err(ec));
    return {};
  };
  std::uint64_t total = start.offset;
  for (;;) {
    if (filled + block_size > group_size) hand_over();
    if (auto ec = sink.write_error()) {
      settle();
      return std::unexpected(io_err(ec));
    }
    const std::span<std::uint8_t> buffer(ring.data() + group * group_size + filled, block_size);
    auto n = response.read(buffer);
    if (!n) {
      auto settled = settle();
      if (!settled) return std::unexpected(settled.error());
      return fail("EF-DL-IO", n.error().message);
    }
    if (*n == 0) break;
    filled += *n;
    total += *n;
    if (t.progress) t.progress(total, t.expected_size);
    record_hashed();
  }
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  return total;
}

// Sends the request and fills the part file; answers the byte count of the part file.
Result<std::uint64_t> fetch(const Transfer& t, const std::filesystem::path& part, const std::filesystem::path& record,
                            Start& start, const Waits& waits) {
  http::Policy policy;
  policy.max_redirects = 10;
  policy.head_wait = waits.head;
  policy.read_wait = waits.read;
  if (start.offset > 0) policy.range_from = start.offset;
  auto response = http::get(t.url, policy);
  if (!response) return request_failure(response.error());

  const int status = (*response)->status();
  if (status == 200 && start.offset > 0) {
    start = Start{};
    remove_quietly(part);
  } else if (status != 200 && status != 206) {
    return std::unexpected(CoreError::make("EF-DL-IO").with("status", std::to_string(status)));
  }

  auto fd = open_part_at(part, start.offset);
  if (!fd) return std::unexpected(fd.error());
  auto total = receive_body(t, **response, fd->get(), record, start);
  if (!total) return total;
  if (auto ec = fd->close()) return std::unexpected(io_err(ec));
  return total;
}

Result<void> finish(const Transfer& t, std::uint64_t total, const hexutil::Sha256& state,
                    const std::filesystem::path& part, const std::filesystem::path& record,
                    const std::filesystem::path& dest) {
  if (t.expected_size != 0 && total != t.expected_size)
    return fail("EF-DL-IO",
                "size mismatch: got " + std::to_string(total) + ", want " + std::to_string(t.expected_size));
  const std::string digest = digest_hex(state);
  if (digest != t.expected_sha256) {
    remove_quietly(part);
    remove_quietly(record);
    return std::unexpected(CoreError::make("EF-DL-HASH").with("expected", t.expected_sha256).with("got", digest));
  }
  std::error_code ec;
  std::filesystem::rename(part, dest, ec);
  if (ec) return std::unexpected(io_err(ec));
  remove_quietly(record);
  return {};
}

}  // namespace

std::string to_json(const PartState& state) {
  json::Ordered out = json::Ordered::object();
  out["url"] = state.url;
  out["sha256"] = state.sha256;
  out["downloaded"] = state.downloaded;
  out["prefix_sha256"] = state.prefix_sha256;
  return json::write(out);
}

std::optional<PartState> read_part_state(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::nullopt;
  auto fields = json::Fields::of(*value, "resume record");
  if (!fields) return std::nullopt;
  auto url = fields->text("url");
  auto sha256 = fields->text("sha256");
  auto downloaded = fields->number<std::uint64_t>("downloaded");
  auto prefix = fields->text("prefix_sha256");
  if (!url || !sha256 || !downloaded || !prefix) return std::nullopt;
  return PartState{*url, *sha256, *downloaded, *prefix};
}

std::filesystem::path part_path(const std::filesystem::path& dest) {
  return std::filesystem::path(dest.native() + ".part");
}

std::filesystem::path record_path(const std::filesystem::path& dest) {
  return std::filesystem::path(part_path(dest).native() + ".state.json");
}

Result<void> download_to(const std::string& url, const std::filesystem::path& dest, std::uint64_t expected_size,
                         const std::string& expected_sha256, const DownloadProgress& progress, const Waits& waits) {
  // The system would cut the paths at a NUL: the part file and its record could become one file.
  if (url.find('\0') != std::string::npos) return fail("EF-DL-IO", "download address holds a NUL character");
  if (dest.native().find('\0') != std::string::npos)
    return fail("EF-DL-IO", "download file name holds a NUL character");
  const auto part = part_path(dest);
  const auto record = record_path(dest);
  const Transfer transfer{url, expected_sha256, expected_size, progress};
  Start start = resume_or_fresh(url, expected_sha256, expected_size, part, record);

  // A part file that already holds the whole expected size needs no request: a range from its end
  // would only be refused.
  std::uint64_t total = start.offset;
  if (!(expected_size != 0 && start.offset == expected_size)) {
    auto fetched = fetch(transfer, part, record, start, waits);
    if (!fetched) return std::unexpected(fetched.error());
    total = *fetched;
  }
  return finish(transfer, total, start.state, part, record, dest);
}

bool holds_file(const std::filesystem::path& dest, std::uint64_t size, const std::string& sha256) {
  struct stat info {};
  if (::lstat(dest.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
    return false;
  auto hashed = hash_file(dest, whole_file_block);
  return hashed && hashed->first == size && digest_hex(hashed->second) == sha256;
}

std::uint64_t space_needed(std::uint64_t size) { return size + size / 5; }

Result<void> check_space(const std::filesystem::path& dir, std::uint64_t need) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return std::unexpected(io_err(last_error()));
  const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  if (available >= need) return {};
  return std::unexpected(CoreError::make("EF-DL-SPACE")
                             .with("need_bytes", std::to_string(need))
                             .with("avail_bytes", std::to_string(available)));
}

std::string digest_hex(const hexutil::Sha256& state) { return state.hex(); }

CoreError io_err(const std::error_code& error) { return CoreError::make("EF-DL-IO").with("detail", error.message()); }

}  // namespace tarnwick_core::download
