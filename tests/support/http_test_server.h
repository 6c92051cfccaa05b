#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

// A real HTTP(S) server on 127.0.0.1 for tests: each connection carries one request, which a
// handler answers with raw control over the bytes (statuses, lengths, stalls, dropped connections).
namespace tarnwick_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;                          // as sent, e.g. "/files/a.bin?x=1"
  std::map<std::string, std::string> headers;  // names in lower case

  std::optional<std::string> header(std::string_view lower_name) const;
};

// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost, made
// with the openssl command. Point SSL_CERT_FILE at ca_file() to make clients trust the server.
class TestCa {
 public:
  TestCa();
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

// One authority for the whole test process, trusted through SSL_CERT_FILE from the first call on
// (the HTTP client reads that variable at every request; a child process inherits it).
const TestCa& trusted_test_ca();

// The fixed port of the download server in a test build (host 127.0.0.1:PORT); none otherwise.
std::optional<std::uint16_t> download_host_port();

class Connection;

// One request on its connection, handed to the handler.
class Exchange {
 public:
  Exchange(Connection& connection, HttpRequest request) : connection_(connection), request_(std::move(request)) {}
  const HttpRequest& request() const { return request_; }

  // Raw bytes; false once the peer is gone.
  bool send(std::string_view bytes);
  // Status line and headers; adds Content-Length when given, and "Connection: close".
  bool head(int status, std::optional<std::uint64_t> content_length, const Headers& headers = {});
  // A complete answer with a body of known length.
  bool reply(int status, std::string_view body, const Headers& headers = {});
  // Waits, returning early when the server stops.
  void stall(std::chrono::milliseconds time);
  // Ends the connection at once, without a TLS close (the client sees a broken body).
  void drop();

 private:
  Connection& connection_;
  HttpRequest request_;
};

struct ServerOptions {
  std::uint16_t port = 0;       // 0: an ephemeral port
  const TestCa* tls = nullptr;  // set: HTTPS with this authority's server certificate
};

class HttpTestServer {
 public:
  using Handler = std::function<void(Exchange&)>;
  using Options = ServerOptions;

  explicit HttpTestServer(Handler handler, Options options = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://..." followed by path.
  std::string url(std::string_view path) const;
  // Requests in order of arrival.
  std::vector<HttpRequest> requests() const;
  void set_handler(Handler handler);

  // Used by connections.
  bool stopping() const;
  void wait_while_running(std::chrono::milliseconds time);

 private:
  void accept_loop();
  void serve(int fd);

  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;
};

// How serve_file answers.
struct FileServing {
  bool ranges = true;                        // honour "Range: bytes=N-" with 206; false: always 200
  std::optional<std::uint64_t> drop_after;   // drop the connection after this many body bytes
  std::optional<std::uint64_t> stall_after;  // stall after this many body bytes ...
  std::chrono::milliseconds stall_for{0};    // ... for this long, then go on
  std::chrono::milliseconds pace{0};         // pause after every 64 KiB piece (slow server)
  bool declare_length = true;                // false: no Content-Length, end by closing

  static FileServing whole() {
    return with([](FileServing& f) { f.ranges = false; });
  }
  static FileServing dropping_after(std::uint64_t n) {
    return with([&](FileServing& f) { f.drop_after = n; });
  }
  static FileServing stalling_after(std::uint64_t n, std::chrono::milliseconds t) {
    return with([&](FileServing& f) {
      f.stall_after = n;
      f.stall_for = t;
    });
  }
  static FileServing paced(std::chrono::milliseconds t) {
    return with([&](FileServing& f) { f.pace = t; });
  }
  static FileServing undeclared() {
    return with([](FileServing& f) { f.declare_length = false; });
  }

 private:
  template <class F>
  static FileServing with(F change) {
    FileServing f;
    change(f);
    return f;
  }
};

// Serves `data` as a file under the given rules.
void serve_file(Exchange& exchange, std::string_view data, const FileServing& how = {});

}  // namespace tarnwick_test
