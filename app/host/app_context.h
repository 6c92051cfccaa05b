#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/host/page_set.h"

// What the window is built from: identity, the one window, the page origin and the pages. No GTK here.
namespace tarnwick_host {

inline constexpr std::string_view app_identifier = "com.quorbel.tarnwick";

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct AppIdentity {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
  std::string package_name;
  std::string package_authors;
  std::string package_description;
};

struct WindowConfig {
  std::string label;
  std::string start_page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppContext {
  AppIdentity identity;
  WindowConfig window;
  // Pages are served under this scheme and host; the origin is their 'self'.
  std::string scheme;
  std::string origin;
  const PageSet* pages = nullptr;
  std::span<const std::uint8_t> window_icon_png;

  std::string start_url() const { return origin + "/" + window.start_page; }
  // An HTML page of the set under the origin; its query and fragment do not count.
  bool is_own_page(std::string_view uri) const;
};

std::expected<SemanticVersion, std::string> read_semantic_version(std::string_view text);

// Fails only when the version does not read as a semantic version or the window label is not a name.
std::expected<AppContext, std::string> build_app_context(const PageSet& pages, std::span<const std::uint8_t> icon);

}  // namespace tarnwick_host
