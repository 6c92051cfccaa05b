#include "core/image_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tarnwick_core::pipeline {

void ImageArchive::CloseArchive::operator()(zip* archive) const { zip_discard(archive); }
void ImageArchive::CloseEntry::operator()(zip_file* entry) const { zip_fclose(entry); }

ImageArchive::ImageArchive(std::unique_ptr<zip, CloseArchive> archive, std::unique_ptr<zip_file, CloseEntry> entry,
                           std::uint64_t expect_bytes)
    : archive_(std::move(archive)), entry_(std::move(entry)), expect_bytes_(expect_bytes) {}

namespace {

std::unexpected<CoreError> length_fault(std::string holds, std::uint64_t recorded) {
  return fail("EF-IMAGE-FORMAT", "entry holds " + holds + " bytes, recorded " + std::to_string(recorded));
}

std::FILE* open_no_link(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    const int error_number = errno;
    ::close(fd);
    errno = error_number;
  }
  return file;
}

}  // namespace

Result<ImageArchive> ImageArchive::open(const std::filesystem::path& zip_path, std::uint64_t expect_bytes) {
  // Opened here first so that a missing or unreadable file is told apart from a bad archive; never
  // through a symbolic link, as no file in the cache folder is.
  std::FILE* file = open_no_link(zip_path);
  if (!file)
    return fail("EF-DL-IO",
                errno == ELOOP ? zip_path.string() + " is a symbolic link" : std::system_category().message(errno));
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

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), 0, 0, &stat) != 0) return fail("EF-IMAGE-FORMAT", zip_strerror(archive.get()));
  // A plain deflated entry is inflated here, much faster than the zip library does it; anything
  // else (stored, other methods, encrypted) is left to the library.
  const bool inflate_here = (stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_DEFLATE &&
                            (stat.valid & ZIP_STAT_CRC) &&
                            (!(stat.valid & ZIP_STAT_ENCRYPTION_METHOD) || stat.encryption_method == ZIP_EM_NONE);
  std::unique_ptr<zip_file, CloseEntry> entry(zip_fopen_index(archive.get(), 0, inflate_here ? ZIP_FL_COMPRESSED : 0));
  if (!entry) return fail("EF-IMAGE-FORMAT", zip_strerror(archive.get()));

  if (!(stat.valid & ZIP_STAT_SIZE) || stat.size != expect_bytes) {
    return fail("EF-IMAGE-FORMAT",
                "entry size " + std::to_string(stat.size) + " != catalog " + std::to_string(expect_bytes));
  }
  // A stored entry holds exactly its compressed bytes: a differing recorded length shows here.
  if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_STORE && (stat.valid & ZIP_STAT_COMP_SIZE) &&
      stat.comp_size != stat.size) {
    return length_fault(std::to_string(stat.comp_size), stat.size);
  }
  ImageArchive opened(std::move(archive), std::move(entry), expect_bytes);
  if (inflate_here) {
    zip_file* raw = opened.entry_.get();
    opened.inflater_.emplace(
        [raw](std::span<std::uint8_t> into) -> Result<std::size_t> {
          zip_int64_t n = zip_fread(raw, into.data(), into.size());
          if (n < 0) return fail("EF-DL-IO", zip_file_strerror(raw));
          return static_cast<std::size_t>(n);
        },
        stat.crc);
  }
  return opened;
}

Result<std::size_t> ImageArchive::read_entry(std::span<std::uint8_t> buffer) {
  if (inflater_) return inflater_->read(buffer);
  zip_int64_t n = zip_fread(entry_.get(), buffer.data(), buffer.size());
  if (n < 0) return fail("EF-DL-IO", zip_file_strerror(entry_.get()));
  return static_cast<std::size_t>(n);
}

bool ImageArchive::entry_ended() const { return inflater_ && inflater_->ended(); }

// The zip library trusts the recorded length; the bytes are counted here so that an entry holding
// more or less than it records never passes.
Result<std::size_t> ImageArchive::read(std::span<std::uint8_t> buffer) {
  auto n = read_entry(buffer);
  if (!n) return n;
  produced_ += *n;
  if (produced_ > expect_bytes_) return length_fault("more than " + std::to_string(expect_bytes_), expect_bytes_);
  if ((*n == 0 || entry_ended()) && produced_ != expect_bytes_) {
    return length_fault(std::to_string(produced_), expect_bytes_);
  }
  return n;
}

}  // namespace tarnwick_core::pipeline
