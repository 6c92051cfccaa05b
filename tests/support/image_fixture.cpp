/*
 * Builds download fixtures: single_entry_zip makes real archive bytes with the zip library,
 * os_image_entry describes those bytes as a catalogue "os" image, model_entry wraps one image in a
 * model, and catalog_of serialises models into a catalogue document. The archive's digest and size
 * come from its bytes. The content's size and digest are whatever the caller passes, so they match
 * only when the caller derives them from the same content.
 */
#include "support/image_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "core/build_config.h"
#include "core/hexutil.h"
#include "support/temp_dir.h"

namespace tarnwick_test {

// The archive is written inside a temporary folder and read back whole, and the folder is removed
// on return. If the archive cannot be opened, the test is marked failed and an empty string comes
// back.
std::string single_entry_zip(const std::string& content, bool stored) {
  TempDir dir;
  const auto path = dir / "image.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  if (!archive) return "";
  const zip_int64_t index =
      zip_file_add(archive, "devkit.img", zip_source_buffer(archive, content.data(), content.size(), 0), 0);
  EXPECT_GE(index, 0);
  if (stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  EXPECT_EQ(zip_close(archive), 0);
  return read_file(path);
}

nlohmann::json os_image_entry(const std::string& archive, std::uint64_t content_bytes,
                              const std::string& content_sha256) {
  return {{"kind", "os"},
          {"version", "6.2"},
          {"source", "factory"},
          {"file", "devkit.zip"},
          {"url", std::string("https://") + tarnwick_core::build_config::download_host + image_url_path},
          {"format", "zip-single"},
          {"sha256", tarnwick_core::hexutil::sha256_hex(archive)},
          {"size_bytes", archive.size()},
          {"uncompressed_bytes", content_bytes},
          {"uncompressed_sha256", content_sha256},
          {"note_key", nullptr}};
}

nlohmann::json model_entry(const std::string& id, std::uint64_t min_media_bytes, const nlohmann::json& image) {
  return {{"id", id},      {"name_key", "model.devkit"},         {"jetpack", "6.2"},
          {"l4t", "36.4"}, {"min_media_bytes", min_media_bytes}, {"images", nlohmann::json::array({image})}};
}

std::string catalog_of(const nlohmann::json& models) {
  return nlohmann::json{{"schema", 1}, {"generated_at", "2026-01-01T00:00:00Z"}, {"models", models}}.dump();
}

}  // namespace tarnwick_test
