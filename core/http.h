#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The program's one HTTP client: a new client per request, GET only, no header of ours but Range.
namespace tarnwick_core::http {

using std::chrono::milliseconds;

// Largest piece handed out by one body read.
inline constexpr std::size_t max_read = 65536;

struct Policy {
  int max_redirects = 10;                       // 0: follow none (a 3xx is answered as it is)
  std::optional<milliseconds> connect_limit;    // absent: no separate connect limit
  milliseconds head_wait{30000};                // waiting for the response head
  milliseconds read_wait{30000};                // waiting for each body read
  std::optional<milliseconds> whole_body_wait;  // when set: limit for reading the whole body
  std::optional<std::uint64_t> range_from;      // sends "Range: bytes=N-"
};

enum class FailureKind {
  connect,       // could not connect (refused, unreachable, name not resolved)
  timeout,       // a wait limit ran out
  client_build,  // the client itself could not be made
  other,         // anything else (TLS, protocol, too many redirects, ...)
};

struct Failure {
  FailureKind kind;
  std::string message;
  bool is_offline() const { return kind == FailureKind::connect || kind == FailureKind::timeout; }
};

// A response whose head has arrived; the body is pulled piece by piece.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  virtual std::optional<std::uint64_t> content_length() const = 0;  // declared length, if any
  // Fills up to min(buffer.size(), max_read) bytes; 0 means the body has ended. While bytes keep
  // arriving it hands out that much whole, not whatever one network read held.
  virtual std::expected<std::size_t, Failure> read(std::span<std::uint8_t> buffer) = 0;
};

// Sets up the HTTP and TLS libraries for the whole process (once; later calls do nothing). A program
// calls it at start, before it starts a thread: what the TLS library sets up as it starts belongs to
// the thread it starts on, and is lost when that thread is a worker that outlives the library's
// clean-up at exit.
void global_init();

// Sends the GET and waits for the response head under the policy's limits.
std::expected<std::unique_ptr<Response>, Failure> get(const std::string& url, const Policy& policy);

// The host part of an "https://" address (up to the first "/", or the whole rest); none for any
// other scheme. Hosts are compared as written: no port, case or user part is taken apart.
std::optional<std::string_view> https_host(std::string_view url);

}  // namespace tarnwick_core::http
