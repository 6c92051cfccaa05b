/*
 * Reads what identifies a block device from an open descriptor through fstat and block ioctls:
 * device number and medium sequence number. Also answers its size and read-only state, and whether
 * a name opened afresh still reaches a given disk.
 */
#include "helper/card_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/unique_fd.h"

namespace tarnwick_helper {

std::optional<DiskIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
  // st_rdev is split into "major:minor", for example "179:0". The sequence stays none where the
  // ioctl fails.
  return DiskIdentity{std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)), sequence_of(fd)};
}

std::optional<std::uint64_t> sequence_of(int fd) {
  std::uint64_t sequence = 0;
  if (::ioctl(fd, BLKGETDISKSEQ, &sequence) != 0) return std::nullopt;
  return sequence;
}

std::uint64_t size_of(int fd) {
  std::uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 0;
  return bytes;
}

bool read_only(int fd) {
  int flag = 0;
  return ::ioctl(fd, BLKROGET, &flag) == 0 && flag != 0;
}

tarnwick_core::CoreError write_protected() {
  return tarnwick_core::CoreError::make("EF-WRITE-IO").with("detail", "card is write-protected");
}

bool node_shows(const std::string& node, const DiskIdentity& identity) {
  // The name is opened read-only for each call, and O_NOFOLLOW refuses a symbolic link there. A
  // name that cannot be opened shows nothing.
  const tarnwick_core::UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.valid() && identity_of(fd.get()) == identity;
}

}  // namespace tarnwick_helper
