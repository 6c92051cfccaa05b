#include "core/image_archive.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tarnwick_core::pipeline {

void ImageArchive::CloseArchive::operator()(zip* archive) const { zip_discard(archive); }
void ImageArchive::CloseEntry::operator()(zip_file* entry) const { zip_fclose(entry); }

ImageArchive::ImageArchive(std::unique_ptr<zip, CloseArchive> archive, std::unique_ptr<zip_file, CloseEntry> entry)
    : archive_(std::move(archive)), entry_(std::move(entry)) {}

Result<ImageArchive> ImageArchive::open(const std::filesystem::path& zip_path, std::uint64_t expect_bytes) {
  // Opened here first so that a missing or unreadable file is told apart from a bad archive.
  std::FILE* file = std::fopen(zip_path.c_str(), "rb");
  if (!file) return fail("EF-DL-IO", std::system_category().message(errno));
  zip_error_t error;
  zip_error_init(&error);
  // The source owns the file once made; the archive owns the source once opened.
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) std::fclose(file);
  std::unique_ptr<zip, CloseArchive> archive(source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
  if (!archive) {
    if (source) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("EF-IMAGE-FORMAT", text);
  }
  zip_error_fini(&error);

  zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries != 1) return fail("EF-IMAGE-FORMAT", "zip must contain exactly 1 entry, got " + std::to_string(entries));

  std::unique_ptr<zip_file, CloseEntry> entry(zip_fopen_index(archive.get(), 0, 0));
  if (!entry) return fail("EF-IMAGE-FORMAT", zip_strerror(archive.get()));

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), 0, 0, &stat) != 0) return fail("EF-IMAGE-FORMAT", zip_strerror(archive.get()));
  if (!(stat.valid & ZIP_STAT_SIZE) || stat.size != expect_bytes) {
    return fail("EF-IMAGE-FORMAT",
                "entry size " + std::to_string(stat.size) + " != catalog " + std::to_string(expect_bytes));
  }
  return ImageArchive(std::move(archive), std::move(entry));
}

Result<std::size_t> ImageArchive::read(std::span<std::uint8_t> buffer) {
  zip_int64_t n = zip_fread(entry_.get(), buffer.data(), buffer.size());
  if (n < 0) return fail("EF-DL-IO", zip_file_strerror(entry_.get()));
  return static_cast<std::size_t>(n);
}

}  // namespace tarnwick_core::pipeline
