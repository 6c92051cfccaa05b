#include "helper/unmount.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>
#include <system_error>

namespace tarnwick_helper {

namespace {

using tarnwick_core::fail;

std::string errno_text(int code) { return std::system_category().message(code); }

// The folder at an absolute path, every component a real folder: a link anywhere on the way
// is refused rather than followed.
tarnwick_core::UniqueFd open_folder_no_links(const std::filesystem::path& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return tarnwick_core::UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

// Whether the entry `name` in `parent` shows this very mount: another one mounted over it later
// would be the one that unmounting there takes away. Mount ids are handed out again once free, so
// the device number must match too: a mount that passes both is of the card's file system anyway.
bool shows_mount(int parent, const std::string& name, const Mount& mount) {
  struct statx info {};
  if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &info) != 0) return false;
  if (std::to_string(info.stx_dev_major) + ":" + std::to_string(info.stx_dev_minor) != mount.number) return false;
  return !(info.stx_mask & STATX_MNT_ID) || info.stx_mnt_id == mount.id;
}

constexpr int max_rounds = 16;

}  // namespace

Result<PinnedMount> pin_mount(const Mount& mount) {
  const std::filesystem::path point(mount.point);
  const std::string name = point.filename().string();
  if (!point.is_absolute() || name.empty() || name == "." || name == "..") {
    return fail("EF-MEDIA-BUSY", "cannot reach the mount at " + mount.point);
  }
  PinnedMount pinned{open_folder_no_links(point.parent_path()), name, mount.point};
  if (!pinned.parent.valid()) return fail("EF-MEDIA-BUSY", "cannot reach " + mount.point + ": " + errno_text(errno));
  if (!shows_mount(pinned.parent.get(), name, mount)) {
    return fail("EF-MEDIA-BUSY", mount.point + " is covered by another mount");
  }
  return pinned;
}

Result<void> unmount_pinned(const PinnedMount& pinned) {
  // The descriptor's folder, whatever it is called by now; the last component is not followed.
  const std::string at = "/proc/self/fd/" + std::to_string(pinned.parent.get()) + "/" + pinned.name;
  if (::umount2(at.c_str(), UMOUNT_NOFOLLOW) != 0) {
    return fail("EF-MEDIA-BUSY", "cannot unmount " + pinned.point + ": " + errno_text(errno));
  }
  return {};
}

Result<void> unmount_card(const DiskFacts& facts, const std::function<Result<void>()>& still_the_card,
                          const std::filesystem::path& mountinfo) {
  std::string last_fault;
  // Each round takes away what lies on top; mounts stacked on the card's own come off first. The
  // bound only guards against a system that mounts the card again as fast as it goes.
  for (int round = 0; round < max_rounds; ++round) {
    const auto mounts = read_mounts_of(facts, mountinfo);
    if (mounts.empty()) return {};
    bool progress = false;
    for (const Mount& mount : mounts | std::views::reverse) {
      if (auto ok = still_the_card(); !ok) return ok;
      auto pinned = pin_mount(mount);
      auto unmounted = pinned ? unmount_pinned(*pinned) : Result<void>(std::unexpected(pinned.error()));
      if (unmounted) {
        progress = true;
      } else {
        last_fault = unmounted.error().params.at("detail");
      }
    }
    if (!progress) return tarnwick_core::fail("EF-MEDIA-BUSY", last_fault);
  }
  const auto left = read_mounts_of(facts, mountinfo);
  if (left.empty()) return {};
  return tarnwick_core::fail("EF-MEDIA-BUSY", "mounted again at " + left.back().point);
}

}  // namespace tarnwick_helper
