#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The pages compiled into the program and how one of them is served. No GTK here.
namespace tarnwick_host {

// One file of ui/, stored brotli-compressed under its path ("/index.html").
struct StoredPage {
  std::string_view path;
  std::span<const std::uint8_t> stored;
  std::size_t plain_size;
};

// Digests that one page adds to the script sources of its own policy.
struct PageDigests {
  std::string_view path;
  std::span<const std::string_view> digests;
};

struct PageSet {
  std::span<const StoredPage> pages;
  // "'sha256-<base64>'" of every script file of the set, allowed on every HTML page.
  std::span<const std::string_view> script_digests;
  std::span<const PageDigests> page_digests;
};

// The set generated from ui/ at build time.
const PageSet& compiled_pages();

// The window icon (32 by 32 PNG), compiled in beside the pages.
std::span<const std::uint8_t> window_icon_png();

inline constexpr std::string_view base_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

struct ServedPage {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
  // Only HTML pages carry a content security policy.
  std::string content_security_policy;
};

const StoredPage* find_page(const PageSet& set, std::string_view path);

// The policy of an HTML page: the base policy with the set's and the page's digests added to script-src.
std::string content_security_policy(const PageSet& set, std::string_view path);

std::string_view mime_type_for(std::string_view path);

// Looks the path up exactly and decompresses it into a new buffer; the error is a sentence.
std::expected<ServedPage, std::string> serve_page(const PageSet& set, std::string_view path);

}  // namespace tarnwick_host
