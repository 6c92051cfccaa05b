#include "helper/unmount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <ranges>
#include <system_error>

namespace tarnwick_helper {

namespace {

// Whether the mount point shows this very mount: another one mounted over it later would be the
// one that unmounting the path takes away.
bool on_top(const Mount& mount) {
  struct statx info {};
  if (::statx(AT_FDCWD, mount.point.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &info) != 0) {
    return false;
  }
  if (info.stx_mask & STATX_MNT_ID) return info.stx_mnt_id == mount.id;
  return std::to_string(info.stx_dev_major) + ":" + std::to_string(info.stx_dev_minor) == mount.number;
}

constexpr int max_rounds = 16;

}  // namespace

Result<void> unmount_card(const DiskFacts& facts, const std::filesystem::path& mountinfo) {
  std::string last_fault;
  // Each round takes away what lies on top; mounts stacked on the card's own come off first. The
  // bound only guards against a system that mounts the card again as fast as it goes.
  for (int round = 0; round < max_rounds; ++round) {
    const auto mounts = read_mounts_of(facts, mountinfo);
    if (mounts.empty()) return {};
    bool progress = false;
    for (const Mount& mount : mounts | std::views::reverse) {
      if (!on_top(mount)) {
        last_fault = mount.point + " is covered by another mount";
        continue;
      }
      if (::umount2(mount.point.c_str(), UMOUNT_NOFOLLOW) == 0) {
        progress = true;
      } else {
        last_fault = "cannot unmount " + mount.point + ": " + std::system_category().message(errno);
      }
    }
    if (!progress) return tarnwick_core::fail("EF-MEDIA-BUSY", last_fault);
  }
  const auto left = read_mounts_of(facts, mountinfo);
  if (left.empty()) return {};
  return tarnwick_core::fail("EF-MEDIA-BUSY", "mounted again at " + left.back().point);
}

}  // namespace tarnwick_helper
