#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tarnwick_test {

// A card image with an MBR table and one FAT32 partition labelled "TWCARD", attached as a loop
// device for the object's lifetime and always detached after.
class LoopCard {
 public:
  static constexpr std::uint64_t card_bytes = 64 * 1024 * 1024;
  static constexpr int first_sector = 2048;

  enum class Access { read_write, read_only };

  // The image file is sparse, so a large card costs little disk.
  explicit LoopCard(const TempDir& dir, std::uint64_t bytes = card_bytes);
  // The image in `folder` (where a test may give it less room than the card claims); a read-only
  // card stands for a locked one.
  LoopCard(const std::filesystem::path& folder, std::uint64_t bytes, Access access = Access::read_write);
  ~LoopCard();
  LoopCard(const LoopCard&) = delete;
  LoopCard& operator=(const LoopCard&) = delete;

  // "loop3" for /dev/loop3.
  std::string name() const { return std::filesystem::path(node_).filename().string(); }
  const std::string& node() const { return node_; }
  bool attached() const { return node_.starts_with("/dev/loop"); }

 private:
  std::string node_;
};

}  // namespace tarnwick_test
