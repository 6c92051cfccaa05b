/*
 * Fetches the installer file chosen by an update check and starts it. download_update looks the
 * check's file key up in the manifest again, re-validates that entry, derives a local name from
 * its address, opens the target folder through folder_trust, checks free space, then downloads
 * with the manifest's size and SHA-256. launch_installer spawns the open command on the resulting
 * path without waiting.
 */
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "core/build_config.h"
#include "core/folder_trust.h"
#include "core/update.h"

extern char** environ;

namespace tarnwick_core::update {

namespace {

// Each match adds the text before it plus the replacement; the remaining tail is appended once no
// match is left.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from)) {
    out.append(text.substr(0, at)).append(to);
    text.remove_prefix(at + from.size());
  }
  return out.append(text);
}

// The local name: the address after its last "/", with "%20" as a space and nothing else decoded.
Result<std::string> local_name(const std::string& url) {
  // With no "/" at all, rfind gives npos and npos + 1 wraps to 0, so the whole address is used.
  // Example: ".../My%20App.dmg" gives "My App.dmg".
  std::string name = replace_all(std::string_view(url).substr(url.rfind('/') + 1), "%20", " ");
  if (name.empty()) return std::unexpected(manifest_err("file url has no file name"));
  // Refuses "/", "\" and NUL anywhere, and the name "..", any of which would be taken as path
  // structure when the name is joined to dir.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || name == "..")
    return std::unexpected(manifest_err("file name unsafe"));
  return name;
}

}  // namespace

Result<std::filesystem::path> download_update(const UpdateManifest& manifest, const UpdateCheck& check,
                                              const std::filesystem::path& dir,
                                              const download::DownloadProgress& progress) {
  if (!check.file_key) return fail("EF-UPD-NOFILE", "no file selected by check");
  auto entry = manifest.files.find(*check.file_key);
  if (entry == manifest.files.end()) return fail("EF-UPD-NOFILE", "file " + *check.file_key + " vanished");
  const ManifestFile& file = entry->second;
  // The entry is checked again at download time, apart from the check made by evaluate_keys.
  if (auto valid = validate_file(entry->first, file); !valid) return std::unexpected(valid.error());
  auto name = local_name(file.url);
  if (!name) return std::unexpected(name.error());

  // Made 0700 and checked from "/" down like the cache folder it lies in.
  std::error_code ec;
  auto folder = folder_trust::open_trusted(
      std::filesystem::absolute(dir, ec),
      {.user = ::geteuid(), .create_missing = true, .code = "EF-DL-IO", .label = "update folder " + dir.string()});
  if (!folder) return std::unexpected(folder.error());
  // Space is checked only after the folder is open, against space_needed of the declared size.
  if (auto room = download::check_space(dir, download::space_needed(file.size)); !room)
    return std::unexpected(room.error());
  const std::filesystem::path dest = dir / *name;
  if (auto done = download::download_to(file.url, dest, file.size, file.sha256, progress); !done)
    return std::unexpected(done.error());
  return dest;
}

Result<pid_t> launch_installer(const std::filesystem::path& path) {
  std::string program = build_config::open_path;
  std::string argument = path.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = -1;
  // Not waited for: the system takes the installer from here.
  if (int error = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ); error != 0)
    return fail("EF-UPD-INSTALL", std::strerror(error));
  return child;
}

}  // namespace tarnwick_core::update
