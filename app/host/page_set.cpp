/*
 * Finds, decompresses and labels the pages compiled into the program. serve_page looks a path up
 * exactly, brotli-decodes the stored bytes into a buffer of the recorded plain size, and picks a
 * MIME type from the path's suffix. For HTML it also builds the content security policy from the
 * base policy plus the set's and the page's digests. Nothing is cached, so every call decompresses
 * again.
 */
#include "app/host/page_set.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tarnwick_host {

namespace {

std::expected<std::vector<std::uint8_t>, std::string> decompress(const StoredPage& page) {
  // The buffer is exactly the recorded size and is passed to the decoder as its capacity. Larger
  // output makes the decode fail, and smaller output is caught by the size check below.
  std::vector<std::uint8_t> plain(page.plain_size);
  std::size_t decoded_size = plain.size();
  const auto result = BrotliDecoderDecompress(page.stored.size(), page.stored.data(), &decoded_size, plain.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != page.plain_size) {
    return std::unexpected("stored page " + std::string(page.path) + " does not decompress to its recorded size");
  }
  return plain;
}

}  // namespace

const StoredPage* find_page(const PageSet& set, std::string_view path) {
  // This is a linear scan, and the first entry with an equal path wins.
  auto it = std::find_if(set.pages.begin(), set.pages.end(), [&](const StoredPage& p) { return p.path == path; });
  return it == set.pages.end() ? nullptr : &*it;
}

std::string content_security_policy(const PageSet& set, std::string_view path) {
  std::string policy(base_policy);
  // base_policy ends in "script-src 'self'", so each appended digest joins script-src: "...
  // script-src 'self' 'sha256-A' 'sha256-B'".
  for (std::string_view digest : set.script_digests) (policy += ' ') += digest;
  for (const PageDigests& page : set.page_digests) {
    // Every PageDigests entry whose path matches adds its digests, not just the first one.
    if (page.path != path) continue;
    for (std::string_view digest : page.digests) (policy += ' ') += digest;
  }
  return policy;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  }};
  // The first suffix in table order that matches wins. Matching is case-sensitive, so "/A.PNG"
  // falls through to application/octet-stream.
  for (const auto& [suffix, type] : types) {
    if (path.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

std::expected<ServedPage, std::string> serve_page(const PageSet& set, std::string_view path) {
  const StoredPage* page = find_page(set, path);
  if (!page) return std::unexpected("no page at " + std::string(path));
  auto plain = decompress(*page);
  if (!plain) return std::unexpected(plain.error());
  ServedPage served{std::move(*plain), std::string(mime_type_for(path)), {}};
  // Only an exact "text/html" gets a policy; every other type leaves it empty, and finish then
  // sends no policy header.
  if (served.mime_type == "text/html") served.content_security_policy = content_security_policy(set, path);
  return served;
}

}  // namespace tarnwick_host
