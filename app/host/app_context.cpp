/*
 * Builds the fixed description the window is made from, and says whether a URI is one of the
 * program's own HTML pages. build_app_context reads the program's version strictly as three
 * dot-separated numbers and checks the window label, failing with a text in either case. The
 * context keeps a pointer to the given page set rather than a copy.
 */
#include "app/host/app_context.h"

#include <algorithm>
#include <charconv>

#include "app/host/names.h"
#include "app/shell/app_state.h"

namespace tarnwick_host {

namespace {

// Takes only plain decimal digits that fit an unsigned, with no sign and no leading zero: "7" and
// "0" pass, while "07", "", "+1" and "1a" fail.
std::expected<unsigned, std::string> read_version_number(std::string_view part, std::string_view whole) {
  unsigned value = 0;
  const bool leading_zero = part.size() > 1 && part.front() == '0';
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || leading_zero || ec != std::errc() || end != part.data() + part.size()) {
    return std::unexpected("version " + std::string(whole) + " is not a semantic version");
  }
  return value;
}

}  // namespace

bool AppContext::is_own_page(std::string_view uri) const {
  const std::string prefix = origin + "/";
  if (!pages || !uri.starts_with(prefix)) return false;
  // The cut keeps the origin's slash, so origin + "/a.html?x=1" gives "/a.html" once the query is
  // dropped.
  std::string_view path = uri.substr(prefix.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  // A script or style sheet shown as the window's document would leave the wizard with no way back.
  return find_page(*pages, path) && mime_type_for(path) == "text/html";
}

std::expected<SemanticVersion, std::string> read_semantic_version(std::string_view text) {
  unsigned numbers[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos)
      return std::unexpected("version " + std::string(text) + " is not a semantic version");
    auto number = read_version_number(rest.substr(0, dot), text);
    if (!number) return std::unexpected(number.error());
    numbers[i] = *number;
    // min keeps the cut inside the text when the last part took all of it.
    rest = rest.substr(std::min(dot + 1, rest.size()));
  }
  return SemanticVersion{numbers[0], numbers[1], numbers[2]};
}

std::expected<AppContext, std::string> build_app_context(const PageSet& pages, std::span<const std::uint8_t> icon) {
  AppContext context;
  context.identity = AppIdentity{
      .product_name = "Tarnwick",
      .version_text = tarnwick_app::program_version,
      .version = {},
      .identifier = std::string(app_identifier),
      .package_name = "quorbel-tarnwick",
      .package_authors = "",
      .package_description = "Tarnwick：Pellaro 边缘盒装机应用（写镜像到存储卡＋应用内认领衔接）",
  };
  auto version = read_semantic_version(context.identity.version_text);
  if (!version) return std::unexpected(version.error());
  context.identity.version = *version;

  context.window = WindowConfig{
      .label = "main",
      .start_page = "index.html",
      .title = "Tarnwick",
      .width = 920,
      .height = 700,
      .min_width = 780,
      .min_height = 600,
  };
  if (!is_platform_name(context.window.label))
    return std::unexpected("window label " + context.window.label + " is not a name");

  context.scheme = "tarnwick";
  context.origin = context.scheme + "://localhost";
  context.pages = &pages;
  context.window_icon_png = icon;
  return context;
}

}  // namespace tarnwick_host
