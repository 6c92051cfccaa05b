#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/errors.h"

struct zip;
struct zip_file;

namespace tarnwick_core::pipeline {

// The single entry of a system image archive, open for decompressed reading.
class ImageArchive {
 public:
  // The file must open ("EF-DL-IO"), be a zip archive holding exactly one entry that opens, and that
  // entry's recorded size must be expect_bytes (all "EF-IMAGE-FORMAT").
  static Result<ImageArchive> open(const std::filesystem::path& zip_path, std::uint64_t expect_bytes);

  // Next decompressed bytes into the buffer; 0 at the end of the entry. A damaged entry (CRC-32
  // included, reported at its end) fails with "EF-DL-IO".
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  struct CloseArchive {
    void operator()(zip* archive) const;
  };
  struct CloseEntry {
    void operator()(zip_file* entry) const;
  };
  ImageArchive(std::unique_ptr<zip, CloseArchive> archive, std::unique_ptr<zip_file, CloseEntry> entry);

  // Declared first so the entry is closed before its archive.
  std::unique_ptr<zip, CloseArchive> archive_;
  std::unique_ptr<zip_file, CloseEntry> entry_;
};

}  // namespace tarnwick_core::pipeline
