#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/deflate_reader.h"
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
  // included, reported at its end) fails with "EF-DL-IO"; an entry that holds more or fewer bytes
  // than recorded fails with "EF-IMAGE-FORMAT", before the bytes of the read that shows it are handed out.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  struct CloseArchive {
    void operator()(zip* archive) const;
  };
  struct CloseEntry {
    void operator()(zip_file* entry) const;
  };
  ImageArchive(std::unique_ptr<zip, CloseArchive> archive, std::unique_ptr<zip_file, CloseEntry> entry,
               std::uint64_t expect_bytes);
  Result<std::size_t> read_entry(std::span<std::uint8_t> buffer);
  bool entry_ended() const;

  // Declared first so the entry is closed before its archive.
  std::unique_ptr<zip, CloseArchive> archive_;
  std::unique_ptr<zip_file, CloseEntry> entry_;
  // Set for a deflated entry: the entry then yields the raw stream, inflated here.
  std::optional<DeflateReader> inflater_;
  std::uint64_t expect_bytes_;
  std::uint64_t produced_ = 0;
};

}  // namespace tarnwick_core::pipeline
