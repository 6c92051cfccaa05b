// libFuzzer target for the update manifest reader and the decision made from what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update = tarnwick_core::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = update::parse_manifest(text);
  if (!manifest) {
    if (manifest.error().code != "EF-UPD-MANIFEST") __builtin_trap();
    return 0;
  }
  auto check = update::evaluate_keys(*manifest, "0.3.0", update::platform_keys());
  if (check) (void)tarnwick_core::json::write(update::to_json(*check));
  return 0;
}
