/*
 * Produces the catalogue text from a local file named by TARNWICK_CATALOG_JSON or from the
 * download server over HTTP. Both sources read through read_up_to_limit, which stops once more
 * than catalog_max_bytes has arrived. That bounds memory by the limit plus one piece. The text is
 * then judged for size and UTF-8. File faults, oversize and bad encoding fail with EF-CATALOG-BAD,
 * and request failures and 4xx or 5xx statuses fail with EF-NET-OFFLINE.
 */
#include "app/shell/catalog_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <system_error>

#include "core/build_config.h"
#include "core/http.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace tarnwick_app {

namespace {

using tarnwick_core::fail;
using tarnwick_core::Result;

// Reading one byte past the limit is enough to know the catalogue is too large, without reading
// the rest.
constexpr std::size_t read_limit = catalog_max_bytes + 1;  // one byte more tells "too large"
constexpr const char* too_large = "catalog too large";

// Pulls pieces until the source ends or more than the limit has arrived.
template <class ReadPiece>
Result<std::string> read_up_to_limit(ReadPiece read_piece) {
  std::string out;
  std::array<std::uint8_t, tarnwick_core::http::max_read> piece;
  // The check comes before each read, so the last piece may overshoot. With out one byte short of
  // read_limit, a whole piece is still appended.
  while (out.size() < read_limit) {
    auto n = read_piece(std::span(piece));
    if (!n) return std::unexpected(n.error());
    // A zero-length read marks the end of the source.
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  return out;
}

std::string utf8_error_text(std::size_t at) { return "invalid utf-8 sequence at byte " + std::to_string(at); }

// A multi-byte sequence cut off by the size limit is not a fault of the text.
bool cut_sequence_at_end(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  // Lead bytes 0xC2 to 0xDF need 2 bytes, 0xE0 to 0xEF need 3, and 0xF0 to 0xF4 need 4. Any other
  // byte needs 0, which makes the fault real.
  const std::size_t need = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // If the whole sequence fits before the end, it was not cut off. For example, text ending in
  // 0xE2 0x82 has need 3 with only 2 bytes left, and its trailing byte is a continuation byte, so
  // this returns true.
  if (need == 0 || s.size() - at >= need) return false;
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

Result<std::string> read_catalog_file(const std::string& path) {
  const char* bad = "EF-CATALOG-BAD";
  // O_CLOEXEC keeps the descriptor out of any program this process starts while it is open.
  const tarnwick_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(bad, std::system_category().message(errno));
  auto text = read_up_to_limit([&fd](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // EINTR retries the read; any other error fails with the system's message.
      if (errno != EINTR) return fail("EF-CATALOG-BAD", std::system_category().message(errno));
    }
  });
  if (!text) return text;
  // The encoding is judged before the size, as far as the bytes read can tell.
  if (auto at = tarnwick_core::text::invalid_utf8_at(*text)) {
    // Within the limit, any invalid UTF-8 fails. Over the limit, the failure is excused only when
    // the first invalid byte starts a sequence cut off at the end. The text then fails below as
    // too large.
    if (text->size() <= catalog_max_bytes || !cut_sequence_at_end(*text, *at)) return fail(bad, utf8_error_text(*at));
  }
  if (text->size() > catalog_max_bytes) return fail(bad, too_large);
  return text;
}

std::string status_error_text(int status, const std::string& url) {
  return "HTTP status " + std::to_string(status) + " for url " + url;
}

Result<std::string> fetch_catalog_body(const std::string& url) {
  namespace http = tarnwick_core::http;
  const http::Policy policy;  // up to 10 redirects, no connect limit, 30 s for each wait
  auto response = http::get(url, policy);
  if (!response) return fail("EF-NET-OFFLINE", response.error().message);
  const int status = (*response)->status();
  // Only 4xx and 5xx statuses are refused here; any other status goes on to read the body.
  if (status >= 400 && status <= 599) return fail("EF-NET-OFFLINE", status_error_text(status, url));
  auto body = read_up_to_limit([&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    auto n = (*response)->read(buffer);
    if (!n) return fail("EF-CATALOG-BAD", n.error().message);
    return *n;
  });
  if (!body) return body;
  // Here size is judged before encoding, so an oversized body always reports "catalog too large".
  if (body->size() > catalog_max_bytes) return fail("EF-CATALOG-BAD", too_large);
  if (auto at = tarnwick_core::text::invalid_utf8_at(*body)) return fail("EF-CATALOG-BAD", utf8_error_text(*at));
  return body;
}

}  // namespace

std::string default_catalog_url() {
  return std::string("https://") + tarnwick_core::build_config::download_host +
         "/downloads/pellaro-edge-os/latest.json";
}

Result<std::string> catalog_text() {
  const char* file = std::getenv("TARNWICK_CATALOG_JSON");
  // A value that is not valid UTF-8 is ignored, and the catalogue is fetched from the network
  // instead.
  if (file && tarnwick_core::text::is_valid_utf8(file)) return read_catalog_file(file);
  return fetch_catalog_body(default_catalog_url());
}

}  // namespace tarnwick_app
