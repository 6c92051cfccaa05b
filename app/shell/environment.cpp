/*
 * Reads the two settings the shell takes from the environment. Each falls back to a built-in value
 * when its variable is unset or unusable.
 */
#include "app/shell/environment.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/build_config.h"
#include "core/helper_client.h"
#include "core/text.h"

namespace tarnwick_app {

std::chrono::milliseconds helper_silence_limit() {
  if (const char* set = std::getenv("TARNWICK_TEST_HELPER_SILENCE_MS")) {
    std::uint64_t ms = 0;
    const char* end = set + std::strlen(set);
    // The whole value must parse: "250" gives 250 ms. Values like "250ms", "0", "-5", or 86400000
    // (one day) and above all fall back to the default.
    if (auto [at, ec] = std::from_chars(set, end, ms); ec == std::errc() && at == end && ms > 0 && ms < 86'400'000)
      return std::chrono::milliseconds(ms);
  }
  return tarnwick_core::helper_client::default_silence_limit;
}

std::string update_endpoint() {
  if (const char* set = std::getenv("TARNWICK_UPDATER_ENDPOINT")) {
    std::string value = set;
    // A value that is invalid UTF-8 or blank falls back to the URL built from the build's download
    // host.
    if (tarnwick_core::text::is_valid_utf8(value) && !tarnwick_core::text::is_blank(value)) return value;
  }
  return std::string("https://") + tarnwick_core::build_config::download_host + "/downloads/tarnwick/latest.json";
}

}  // namespace tarnwick_app
