// libFuzzer target for the property-list reader: any input must give a value or a clean error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tarnwick_core::enumerate::plist::parse(text);
  if (value) {
    if (const auto* dict = value->dict()) {
      for (const auto& [key, item] : *dict) (void)item.number();
    }
  } else if (value.error().code != "EF-CATALOG-BAD" || !value.error().params.contains("detail")) {
    __builtin_trap();
  }
  return 0;
}
