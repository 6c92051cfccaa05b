// libFuzzer target for the setup preset as the pages send it, and the card files made from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/inject_preset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace inject = tarnwick_core::inject;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tarnwick_core::json::parse_strict(text);
  if (!value) return 0;
  auto preset = inject::read_preset(*value);
  if (!preset) return 0;
  (void)tarnwick_core::json::write(inject::to_json(*preset));
  (void)preset->is_empty();
  for (const char* model : {"raspberry-pi-5-8gb", "raspberry-pi-zero-2w", "orin-nano-super-devkit"}) {
    (void)preset->validate(model);
    (void)preset->files(model);
  }
  return 0;
}
