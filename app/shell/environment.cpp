#include "app/shell/environment.h"

#include <cstdlib>

#include "core/build_config.h"
#include "core/text.h"

namespace tarnwick_app {

std::string update_endpoint() {
  if (const char* set = std::getenv("TARNWICK_UPDATER_ENDPOINT")) {
    std::string value = set;
    if (tarnwick_core::text::is_valid_utf8(value) && !tarnwick_core::text::is_blank(value)) return value;
  }
  return std::string("https://") + tarnwick_core::build_config::download_host + "/downloads/tarnwick/latest.json";
}

}  // namespace tarnwick_app
