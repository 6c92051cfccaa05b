// libFuzzer target for the catalogue reader: any text gives a catalogue or one of its three errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tarnwick_core::catalog::parse_catalog(text, std::string("2026"));
  if (read) {
    (void)tarnwick_core::json::write(tarnwick_core::catalog::to_json(*read));
    for (const auto& model : read->models) (void)model.image_of_kind("os");
  } else if (const auto& code = read.error().code;
             code != "EF-CATALOG-BAD" && code != "EF-CATALOG-SCHEMA" && code != "EF-CATALOG-STALE") {
    __builtin_trap();
  }
  return 0;
}
