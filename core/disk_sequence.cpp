/*
 * Reads the kernel's disk sequence numbers from the sysfs tree under a given root, either for one
 * named device or for every listed one.
 */
#include "core/disk_sequence.h"

#include <charconv>
#include <fstream>

namespace tarnwick_core::media {

namespace fs = std::filesystem;

std::optional<std::uint64_t> read_disk_sequence(std::string_view name, const fs::path& sys) {
  // Names that could leave the class/block directory are refused before any path is built: empty
  // ones, ".", ".." and any containing a slash.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  std::ifstream in(sys / "class" / "block" / std::string(name) / "diskseq");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  // Only a line that is wholly a decimal number counts: "42" gives 42, while "42 " or an empty
  // line gives none.
  if (ec != std::errc{} || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return value;
}

std::map<std::string, std::uint64_t> read_disk_sequences(const fs::path& sys) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  // With the error_code form, a directory that cannot be opened yields an empty map rather than an
  // exception.
  for (const auto& entry : fs::directory_iterator(sys / "class" / "block", ec)) {
    const std::string name = entry.path().filename().string();
    if (auto seq = read_disk_sequence(name, sys)) out.emplace(name, *seq);
  }
  return out;
}

}  // namespace tarnwick_core::media
