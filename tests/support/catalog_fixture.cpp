/*
 * Builds a one-model catalogue JSON document for tests, with the image URL on the build's download
 * host. A second function pads that document with spaces to an exact byte size.
 */
#include "support/catalog_fixture.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/build_config.h"

namespace tarnwick_test {

std::string catalog_json(const std::string& generated_at) {
  // One 64-character digest serves as both the compressed and the uncompressed SHA-256 of the
  // image.
  const std::string digest(64, 'e');
  nlohmann::ordered_json image = {
      {"kind", "os"},
      {"version", "6.2"},
      {"source", "factory"},
      {"file", "devkit.zip"},
      {"url", std::string("https://") + tarnwick_core::build_config::download_host + "/images/devkit.zip"},
      {"format", "zip-single"},
      {"sha256", digest},
      {"size_bytes", 1234},
      {"uncompressed_bytes", 5678},
      {"uncompressed_sha256", digest},
      {"note_key", nullptr},
  };
  nlohmann::ordered_json model = {
      {"id", "orin-nano-super-devkit"},
      {"name_key", "model.orinNanoSuperDevkit"},
      {"jetpack", "6.2"},
      {"l4t", "36.4"},
      {"min_media_bytes", 64000000000},
      {"images", nlohmann::ordered_json::array({image})},
  };
  nlohmann::ordered_json doc = {
      {"schema", 1}, {"generated_at", generated_at}, {"models", nlohmann::ordered_json::array({model})}};
  // ordered_json keeps keys in insertion order, so dump() writes them as listed here, without
  // whitespace.
  return doc.dump();
}

std::string catalog_json_of_size(const std::string& generated_at, std::size_t size) {
  std::string text = catalog_json(generated_at);
  if (text.size() > size) throw std::logic_error("catalogue fixture larger than asked");
  // Trailing spaces keep the document valid JSON; when `size` equals the text's length, nothing is
  // appended.
  text.append(size - text.size(), ' ');
  return text;
}

}  // namespace tarnwick_test
