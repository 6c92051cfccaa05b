#include "core/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/errors.h"

namespace tarnwick_core::http {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes the network thread may run ahead of the reader; it pauses beyond them. The room is taken
// piece by piece as bytes arrive, never up front. Kept small, so that the bytes are still in the
// processor's cache when they are read.
constexpr std::size_t ahead_limit = 1024 * 1024;
// How long a read that has some bytes waits for the rest of a full piece: a fast network fills it at
// once, a slow one is not waited for.
constexpr milliseconds fill_wait{100};
// A reader that has caught up with the network sleeps until this much is queued (or the fill wait
// ends), so that it is woken once for several pieces rather than for each.
constexpr std::size_t wake_batch = 128 * 1024;

FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return FailureKind::connect;
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::timeout;
    default: return FailureKind::other;
  }
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view trimmed_value(std::string_view line, std::size_t after) {
  std::string_view v = line.substr(after);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

// Trust the system store, plus the certificates of SSL_CERT_FILE when it is set.
CURLcode add_extra_trust(CURL*, void* ssl_ctx, void*) {
  const char* extra = std::getenv("SSL_CERT_FILE");
  if (extra && *extra) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    X509_STORE_load_file(store, extra);
  }
  return CURLE_OK;
}

// A piece of the read-ahead: bytes [begin, end) not yet read.
struct Piece {
  static constexpr std::size_t capacity = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What the network thread and the reader share, guarded by `mutex`.
struct Transfer {
  std::mutex mutex;
  std::condition_variable changed;

  // Head of the final response (after redirects).
  bool head_done = false;
  int status = 0;
  std::optional<std::uint64_t> content_length;

  // Parsing state of the response head currently arriving (network thread only).
  bool follow = false;
  bool saw_location = false;
  bool chunked = false;
  std::optional<std::uint64_t> declared_length;

  // Body bytes not yet read, in pieces filled one after the other; emptied pieces are kept for reuse.
  std::deque<Piece> pieces;
  std::vector<Piece> spare;
  std::size_t queued = 0;        // unread bytes in all pieces
  std::size_t reader_wants = 0;  // unread bytes the waiting reader waits for; 0 when it is not waiting
  bool writer_waiting = false;   // the network thread waits for room

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string error_text;
  std::string fault;  // what threw in the network thread, if anything did
  bool abort = false;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

void on_head_line(Transfer& t, std::string_view line) {
  if (starts_with_nocase(line, "http/")) {
    t.saw_location = false;
    t.chunked = false;
    t.declared_length.reset();
    return;
  }
  if (starts_with_nocase(line, "location:")) {
    t.saw_location = true;
  } else if (starts_with_nocase(line, "content-length:")) {
    std::string value(trimmed_value(line, std::strlen("content-length:")));
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (!value.empty() && value[0] != '-' && end && *end == '\0' && errno == 0) t.declared_length = n;
  } else if (starts_with_nocase(line, "transfer-encoding:")) {
    const std::string value = ascii::to_lower(trimmed_value(line, std::strlen("transfer-encoding:")));
    t.chunked = value.find("chunked") != std::string::npos;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    bool interim = code >= 100 && code < 200;
    bool followed = t.follow && code >= 300 && code < 400 && t.saw_location;
    if (interim || followed) return;
    std::lock_guard guard(t.mutex);
    t.head_done = true;
    t.status = static_cast<int>(code);
    if (!t.chunked) t.content_length = t.declared_length;
    t.changed.notify_all();
  }
}

// Inside a handler: what threw, as the transfer's failure text.
std::string fault_text() noexcept {
  try {
    return "internal fault: " + current_exception_text();
  } catch (...) {
    return "internal fault";  // short enough to need no memory of its own
  }
}

// Nothing may throw through the client's C frames: a throw (out of memory) stops the transfer and
// becomes its failure.
std::size_t stop_after_fault(Transfer& t) {
  std::string fault = fault_text();
  std::lock_guard guard(t.mutex);
  t.fault = std::move(fault);
  return 0;
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    on_head_line(t, std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    return stop_after_fault(t);
  }
}

// Queues body bytes for the reader, waiting while it is far behind; answers 0 to stop the transfer.
std::size_t queue_body(Transfer& t, char* data, std::size_t size, std::size_t count) {
  const std::size_t total = size * count;
  std::unique_lock lock(t.mutex);
  if (!t.head_done) return total;  // the body of a redirect that is being followed
  // Once full, the network waits until half has been read, so that it is not woken for every read.
  if (t.queued >= ahead_limit) {
    t.writer_waiting = true;
    t.changed.wait(lock, [&] { return t.abort || t.queued <= ahead_limit / 2; });
    t.writer_waiting = false;
  }
  if (t.abort) return 0;
  for (std::size_t done = 0; done < total;) {
    if (t.pieces.empty() || t.pieces.back().end == Piece::capacity) {
      if (t.spare.empty()) {
        t.pieces.emplace_back();
      } else {
        t.pieces.push_back(std::move(t.spare.back()));
        t.spare.pop_back();
      }
    }
    Piece& last = t.pieces.back();
    std::uint8_t* to = last.bytes.get() + last.end;
    const std::size_t n = std::min(Piece::capacity - last.end, total - done);
    // Past its end the last piece is this thread's alone, and the reader never removes a piece
    // that is not full: the copy needs no lock, and the piece is still the last one afterwards.
    lock.unlock();
    std::memcpy(to, data + done, n);
    lock.lock();
    t.pieces.back().end += n;
    t.queued += n;
    done += n;
    // The reader is woken only once what it waits for is there.
    if (t.reader_wants > 0 && t.queued >= t.reader_wants) t.changed.notify_all();
  }
  return total;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return queue_body(t, data, size, count);
  } catch (...) {
    return stop_after_fault(t);
  }
}

void run_transfer(Transfer& t) {
  int running = 1;
  while (running) {
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) break;
    {
      std::lock_guard guard(t.mutex);
      if (t.abort) break;
    }
    if (running) curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  std::lock_guard guard(t.mutex);
  if (running && result == CURLE_OK) result = CURLE_ABORTED_BY_CALLBACK;
  t.finished = true;
  t.result = result;
  t.error_text = t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(result));
  if (!t.fault.empty()) t.error_text = t.fault;
  t.changed.notify_all();
}

// The network thread: whatever throws still ends the transfer, so that the reader is not left waiting.
void run_transfer_to_its_end(Transfer& t) noexcept {
  try {
    run_transfer(t);
  } catch (...) {
    std::string text = fault_text();
    std::lock_guard guard(t.mutex);
    t.finished = true;
    t.result = CURLE_OUT_OF_MEMORY;
    // A fault that a callback met first is the one told.
    t.error_text = t.fault.empty() ? std::move(text) : std::move(t.fault);
    t.changed.notify_all();
  }
}

class CurlResponse final : public Response {
 public:
  CurlResponse(std::unique_ptr<Transfer> transfer, const Policy& policy)
      : t_(std::move(transfer)), read_wait_(policy.read_wait), whole_body_wait_(policy.whole_body_wait) {}

  // Starts the network thread once the response that stops it exists; a thread that cannot be
  // started is the fetch's failure.
  std::expected<void, Failure> start() {
    try {
      worker_ = std::thread([t = t_.get()] { run_transfer_to_its_end(*t); });
    } catch (const std::system_error& e) {
      return std::unexpected(
          Failure{FailureKind::client_build, std::string("cannot start the network thread: ") + e.what()});
    }
    return {};
  }

  ~CurlResponse() override { stop(); }

  int status() const override { return t_->status; }
  std::optional<std::uint64_t> content_length() const override { return t_->content_length; }

  std::expected<std::size_t, Failure> read(std::span<std::uint8_t> buffer) override {
    const std::size_t want = std::min(buffer.size(), max_read);
    if (want == 0) return 0;
    auto deadline = Clock::now() + read_wait_;
    if (body_deadline_) deadline = std::min(deadline, *body_deadline_);
    std::unique_lock lock(t_->mutex);
    if (t_->queued < want && !t_->finished) {
      t_->reader_wants = wake_batch;
      t_->changed.wait_until(lock, std::min(deadline, Clock::now() + fill_wait),
                             [&] { return t_->queued >= wake_batch || t_->finished; });
    }
    t_->reader_wants = 1;
    bool ready = t_->changed.wait_until(lock, deadline, [&] { return t_->queued > 0 || t_->finished; });
    t_->reader_wants = 0;
    if (!ready) return std::unexpected(Failure{FailureKind::timeout, "body read timed out"});
    if (t_->queued == 0) {
      if (t_->result == CURLE_OK) return 0;
      return std::unexpected(Failure{kind_of(t_->result), t_->error_text});
    }
    // Whole pieces for the caller, so that its per-read work is done a few times per 64 KiB.
    t_->reader_wants = want;
    t_->changed.wait_until(lock, std::min(deadline, Clock::now() + fill_wait),
                           [&] { return t_->queued >= want || t_->finished; });
    t_->reader_wants = 0;
    // The bytes are taken under the lock and copied outside it, so that the network thread is not
    // held up meanwhile: it only appends past what is taken, and never touches a taken full piece.
    std::size_t n = 0;
    taken_.clear();
    while (n < want && t_->queued > 0) {
      Piece& front = t_->pieces.front();
      const std::size_t piece = std::min(want - n, front.end - front.begin);
      taken_.push_back({front.bytes.get() + front.begin, piece});
      n += piece;
      t_->queued -= piece;
      front.begin += piece;
      // A piece the network thread is still filling stays, read to its end.
      if (front.begin == front.end && front.end == Piece::capacity) {
        drained_.push_back(std::move(front));
        t_->pieces.pop_front();
      }
    }
    lock.unlock();
    std::size_t at = 0;
    for (const auto& [from, size] : taken_) {
      std::memcpy(buffer.data() + at, from, size);
      at += size;
    }
    lock.lock();
    for (Piece& piece : drained_) {
      piece.begin = piece.end = 0;
      t_->spare.push_back(std::move(piece));
    }
    drained_.clear();
    if (t_->writer_waiting && t_->queued <= ahead_limit / 2) t_->changed.notify_all();
    return n;
  }

  // The whole-body limit counts from the arrival of the head.
  void start_body_clock() {
    if (whole_body_wait_) body_deadline_ = Clock::now() + *whole_body_wait_;
  }

  void stop() {
    {
      std::lock_guard guard(t_->mutex);
      t_->abort = true;
      t_->changed.notify_all();
    }
    curl_multi_wakeup(t_->multi);
    if (worker_.joinable()) worker_.join();
    curl_multi_remove_handle(t_->multi, t_->easy);
    curl_easy_cleanup(t_->easy);
    curl_multi_cleanup(t_->multi);
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::thread worker_;
  milliseconds read_wait_;
  std::optional<milliseconds> whole_body_wait_;
  std::optional<Clock::time_point> body_deadline_;
  // Scratch of read(): the byte ranges taken, and the full pieces emptied, by one read.
  std::vector<std::pair<const std::uint8_t*, std::size_t>> taken_;
  std::vector<Piece> drained_;
};

void configure(Transfer& t, const std::string& url, const Policy& policy) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // An HTTP client only: no file, ftp or other schemes, neither asked for nor redirected to.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  t.follow = policy.max_redirects > 0;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(policy.max_redirects));
  if (policy.connect_limit)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_limit->count()));
  if (policy.range_from) curl_easy_setopt(e, CURLOPT_RANGE, (std::to_string(*policy.range_from) + "-").c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_trust);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string_view> https_host(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  return rest.substr(0, rest.find('/'));
}

std::expected<std::unique_ptr<Response>, Failure> get(const std::string& url, const Policy& policy) {
  global_init();
  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) {
    if (t->easy) curl_easy_cleanup(t->easy);
    if (t->multi) curl_multi_cleanup(t->multi);
    return std::unexpected(Failure{FailureKind::client_build, "cannot create an HTTP client"});
  }
  configure(*t, url, policy);
  curl_multi_add_handle(t->multi, t->easy);

  Transfer& shared = *t;
  auto response = std::make_unique<CurlResponse>(std::move(t), policy);
  if (auto started = response->start(); !started) return std::unexpected(started.error());

  const auto deadline = Clock::now() + policy.head_wait;
  std::unique_lock lock(shared.mutex);
  bool arrived = shared.changed.wait_until(lock, deadline, [&] { return shared.head_done || shared.finished; });
  if (!arrived) {
    lock.unlock();
    return std::unexpected(Failure{FailureKind::timeout, "timed out waiting for the response head"});
  }
  if (!shared.head_done) {
    Failure failure{kind_of(shared.result), shared.error_text};
    if (shared.result == CURLE_OK) failure = Failure{FailureKind::other, "no response head"};
    lock.unlock();
    return std::unexpected(failure);
  }
  lock.unlock();
  response->start_body_clock();
  return response;
}

}  // namespace tarnwick_core::http
