/*
 * Provides a loopback HTTP/1.1 server for tests, optionally over TLS with a certificate from a
 * throwaway CA made with the openssl command line. An acceptor thread polls the listening socket
 * and a wake pipe and starts one thread per connection. Each connection thread reads one request
 * head, records it and passes an Exchange to the current handler. The destructor sets stop, shuts
 * open sockets, wakes stalls and the acceptor, and joins every thread. serve_file answers with
 * optional open-ended ranges, an omitted length, pacing, one stall or a drop.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "core/build_config.h"

namespace tarnwick_test {

namespace {

void run_or_throw(const std::string& command) {
  // Any non-zero result from system, including failure to start a shell, throws.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    // Other statuses get a generic reason phrase; the status number still leads the line.
    default: return "Status";
  }
}

// The request line is split at its first two spaces: "GET /a HTTP/1.1" gives method GET and target
// /a. Header names are lowercased, a repeated name keeps its last value, and lines without a colon
// are skipped.
std::optional<HttpRequest> parse_head(const std::string& head) {
  HttpRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Leading spaces and tabs of a value are trimmed; trailing ones stay.
    value.erase(0, value.find_first_not_of(" \t"));
    request.headers[lower(line.substr(0, colon))] = value;
  }
  return request;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

TestCa::TestCa() {
  const std::string d = dir_.path().string();
  const std::string quiet = " >/dev/null 2>&1";
  run_or_throw(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "'/CN=Tarnwick Test CA' -keyout " +
      d + "/ca.key -out " + d + "/ca.pem" + quiet);
  write_file(dir_ / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + d +
               "/server.key -out " + d + "/server.csr" + quiet);
  run_or_throw("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem" + quiet);
}

const TestCa& trusted_test_ca() {
  // Ended with the process, which removes its folder.
  static const TestCa ca;
  // The static is initialised once, on the first call, pointing SSL_CERT_FILE at the test CA for
  // this process and the children it starts afterwards.
  [[maybe_unused]] static const bool trusted = ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1) == 0;
  return ca;
}

std::optional<std::uint16_t> download_host_port() {
  const std::string host = tarnwick_core::build_config::download_host;
  const std::string prefix = "127.0.0.1:";
  if (!host.starts_with(prefix)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(host.substr(prefix.size())));
}

struct HttpTestServer::Shared {
  mutable std::mutex mutex;
  std::condition_variable stop_changed;
  bool stop = false;
  Handler handler;
  std::vector<HttpRequest> requests;
  // Sockets still in use, so the destructor can shut them down mid-exchange.
  std::set<int> open_fds;
  std::vector<std::thread> connections;
  SSL_CTX* tls = nullptr;
};

// One accepted socket, with TLS when the server has it.
class Connection {
 public:
  Connection(HttpTestServer& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}

  HttpTestServer& server() { return server_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty() && !dropped_) {
      // SSL_write takes an int length, so TLS writes go in pieces of at most 1 MiB; MSG_NOSIGNAL
      // keeps plain sends from raising SIGPIPE.
      long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)))
                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A drop during sending reports failure even when every byte was written.
    return !dropped_;
  }

  // Reads until the blank line that ends a request head.
  std::optional<std::string> read_head() {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      // A head growing past 64 KiB without its blank line ends the read.
      if (data.size() > 65536) return std::nullopt;
      long n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Body bytes that arrived with the head in the same read are discarded.
    return data.substr(0, data.find("\r\n\r\n"));
  }

  void drop() {
    if (dropped_) return;
    dropped_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // A clean end: TLS close, then the socket is closed by the server.
  void finish() {
    // SSL_shutdown sends TLS close_notify, which is skipped after a drop because the socket is
    // already shut.
    if (ssl_ && !dropped_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  HttpTestServer& server_;
  int fd_;
  SSL* ssl_;
  bool dropped_ = false;
};

bool Exchange::send(std::string_view bytes) { return connection_.send(bytes); }

bool Exchange::head(int status, std::optional<std::uint64_t> content_length, const Headers& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (content_length) text += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  // Every response closes the connection, so each connection carries one request.
  text += "Connection: close\r\n\r\n";
  return send(text);
}

bool Exchange::reply(int status, std::string_view body, const Headers& headers) {
  return head(status, body.size(), headers) && send(body);
}

// The stall ends early when the server stops, so the destructor never waits out a long stall.
void Exchange::stall(std::chrono::milliseconds time) { connection_.server().wait_while_running(time); }

void Exchange::drop() { connection_.drop(); }

HttpTestServer::HttpTestServer(Handler handler, Options options) : shared_(std::make_unique<Shared>()) {
  // A client that goes away mid-body must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  shared_->handler = std::move(handler);
  if (options.tls) {
    shared_->tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(shared_->tls, options.tls->cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(shared_->tls, options.tls->key_file().c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load the certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server: cannot listen on port " + std::to_string(options.port));
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
  // The acceptor starts last, after every member it reads is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  std::vector<std::thread> connections;
  {
    std::lock_guard guard(shared_->mutex);
    // stop is set under the mutex before the wake byte, so an accept racing with shutdown sees it
    // and closes its socket.
    shared_->stop = true;
    for (int fd : shared_->open_fds) ::shutdown(fd, SHUT_RDWR);
    shared_->stop_changed.notify_all();
  }
  char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
  acceptor_.join();
  {
    std::lock_guard guard(shared_->mutex);
    // Threads are swapped out under the mutex but joined outside it, because each connection
    // thread locks it to remove its descriptor.
    connections.swap(shared_->connections);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  if (shared_->tls) SSL_CTX_free(shared_->tls);
}

std::string HttpTestServer::url(std::string_view path) const {
  return std::string(shared_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->requests;
}

void HttpTestServer::set_handler(Handler handler) {
  std::lock_guard guard(shared_->mutex);
  shared_->handler = std::move(handler);
}

bool HttpTestServer::stopping() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->stop;
}

void HttpTestServer::wait_while_running(std::chrono::milliseconds time) {
  std::unique_lock lock(shared_->mutex);
  shared_->stop_changed.wait_for(lock, time, [this] { return shared_->stop; });
}

void HttpTestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // A failed poll is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event on the wake pipe ends the loop, even with connections still pending.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(shared_->mutex);
    if (shared_->stop) {
      ::close(fd);
      return;
    }
    shared_->open_fds.insert(fd);
    // Connection threads are joined only by the destructor, so they accumulate for the server's
    // lifetime.
    shared_->connections.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpTestServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (shared_->tls) {
    ssl = SSL_new(shared_->tls);
    SSL_set_fd(ssl, fd);
    // After a failed handshake nothing is read and the socket is just closed.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
    }
  }
  if (!shared_->tls || ssl) {
    Connection connection(*this, fd, ssl);
    if (auto head = connection.read_head()) {
      if (auto request = parse_head(*head)) {
        Handler handler;
        {
          std::lock_guard guard(shared_->mutex);
          shared_->requests.push_back(*request);
          // The handler is copied under the lock and run without it, so set_handler during a call
          // leaves that call alone and requests() is not blocked.
          handler = shared_->handler;
        }
        Exchange exchange(connection, *request);
        if (handler) handler(exchange);
        connection.finish();
      }
    }
  }
  if (ssl) SSL_free(ssl);
  std::lock_guard guard(shared_->mutex);
  // The descriptor leaves open_fds and is closed under the mutex, so the destructor never shuts
  // down a number reused by another socket.
  shared_->open_fds.erase(fd);
  ::close(fd);
}

void serve_file(Exchange& exchange, std::string_view data, const FileServing& how) {
  std::uint64_t from = 0;
  auto range = exchange.request().header("range");
  // Only open-ended ranges "bytes=N-" are honoured: "bytes=100-" starts at 100, and any other form
  // gets the full body with 200.
  if (how.ranges && range && range->starts_with("bytes=") && range->ends_with("-")) {
    from = std::stoull(range->substr(6, range->size() - 7));
    if (from >= data.size()) {
      exchange.head(416, 0, {{"Content-Range", "bytes */" + std::to_string(data.size())}});
      return;
    }
  }
  const std::uint64_t length = data.size() - from;
  std::optional<std::uint64_t> declared;
  if (how.declare_length) declared = length;
  Headers headers;
  if (from > 0)
    headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) +
                                              "/" + std::to_string(data.size()));
  if (!exchange.head(from > 0 ? 206 : 200, declared, headers)) return;
  std::uint64_t sent = 0;
  bool stalled = false;
  while (sent < length) {
    std::uint64_t piece = std::min<std::uint64_t>(65536, length - sent);
    // drop_after and stall_after count bytes of this response, not file offsets; pieces are
    // clipped to land on them, so with stall_after 100000 and 65536 sent, the next piece is 34464.
    if (how.drop_after) piece = std::min(piece, *how.drop_after - std::min(*how.drop_after, sent));
    if (how.stall_after && !stalled) piece = std::min(piece, *how.stall_after - std::min(*how.stall_after, sent));
    // Once the count reaches drop_after the connection is dropped; drop_after 0 drops right after
    // the head.
    if (how.drop_after && sent >= *how.drop_after) {
      exchange.drop();
      return;
    }
    if (how.stall_after && !stalled && sent >= *how.stall_after) {
      exchange.stall(how.stall_for);
      stalled = true;
      // With stalled set, the next pass sizes the piece without the stall limit.
      continue;
    }
    if (!exchange.send(data.substr(from + sent, piece))) return;
    sent += piece;
    // The pause after each piece ends early when the server stops.
    if (how.pace.count() > 0) exchange.stall(how.pace);
  }
}

}  // namespace tarnwick_test
