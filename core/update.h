#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/download.h"
#include "core/errors.h"
#include "core/json.h"

// The program's own updates: the manifest, the version decision, the installer download and hand-over.
namespace tarnwick_core::update {

struct ManifestFile {
  std::string url;
  std::string sha256;  // lower-cased when read
  std::uint64_t size = 0;

  bool operator==(const ManifestFile&) const = default;
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::optional<std::string> min_version;
  std::map<std::string, ManifestFile> files;
  std::optional<json::Value> rollback;  // kept, never consulted
};

// The decision answered to the pages and kept with the manifest as the pending update.
struct UpdateCheck {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  bool forced = false;
  std::optional<std::string> file_key;
  std::optional<std::uint64_t> size_bytes;

  bool operator==(const UpdateCheck&) const = default;
};

// All eight keys in declaration order; absent values as null.
json::Ordered to_json(const UpdateCheck& check);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const Version&) const = default;
};

// The platform file keys this program asks for, in order of preference.
const std::vector<std::string>& platform_keys();

// The two hosts an update file may come from.
std::vector<std::string> allowed_hosts();

// Lenient version text: blanks around, leading lower-case v's, a "-..."/"+..." tail ignored, 1 to 3 numbers.
std::optional<Version> parse_semver(std::string_view text);

Result<UpdateManifest> parse_manifest(std::string_view text);
Result<UpdateManifest> fetch_manifest(const std::string& url);
Result<UpdateCheck> evaluate_keys(const UpdateManifest& manifest, std::string_view current,
                                  std::span<const std::string> keys);
Result<void> validate_file(std::string_view key, const ManifestFile& file);

Result<std::pair<UpdateManifest, UpdateCheck>> check_with_manifest_keys(const std::string& url,
                                                                        std::string_view current,
                                                                        std::span<const std::string> keys);
Result<std::pair<UpdateManifest, UpdateCheck>> check_with_manifest(const std::string& url, std::string_view current);

// "EF-UPD-MANIFEST" with the detail.
CoreError manifest_err(std::string detail);

// Downloads the file the check chose into dir (resumable; the folder is made 0700 and refused when
// another user could change it or any folder above it); answers its path.
Result<std::filesystem::path> download_update(const UpdateManifest& manifest, const UpdateCheck& check,
                                              const std::filesystem::path& dir,
                                              const download::DownloadProgress& progress);

// Starts the "open" command on the installer and returns without waiting for it; answers its
// process id, for the caller to collect its exit.
Result<pid_t> launch_installer(const std::filesystem::path& path);

}  // namespace tarnwick_core::update
