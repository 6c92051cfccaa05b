#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// System images as the download host serves them and the catalogue describes them.
namespace tarnwick_test {

// Where the image archive lies on the test download host.
inline constexpr const char* image_url_path = "/images/devkit.zip";

// A zip archive whose one entry holds `content`, made by the zip library; deflated, or stored as it is.
std::string single_entry_zip(const std::string& content, bool stored = false);

// The catalogue's "os" entry for `archive` at image_url_path; its content is described by the given
// size and digest.
nlohmann::json os_image_entry(const std::string& archive, std::uint64_t content_bytes,
                              const std::string& content_sha256);

// A catalogue model with one image.
nlohmann::json model_entry(const std::string& id, std::uint64_t min_media_bytes, const nlohmann::json& image);

// A whole catalogue document of these models.
std::string catalog_of(const nlohmann::json& models);

}  // namespace tarnwick_test
