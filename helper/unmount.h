#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/unique_fd.h"
#include "helper/disk_facts.h"

// Desktops mount an inserted card by themselves; the helper takes it back before writing.
namespace tarnwick_helper {

// One mount held through the folder that holds its mount point, opened without following links:
// renaming folders above it afterwards does not send the unmount anywhere else. The folder is
// outside the mount, so holding it does not keep the mount busy.
struct PinnedMount {
  tarnwick_core::UniqueFd parent;
  std::string name;   // the mount point's last component
  std::string point;  // the mount point as listed when pinned, for messages
};

// Pins `mount` when its mount point shows this very mount (by mount id) now; "EF-MEDIA-BUSY"
// otherwise (another mount on top of it, or the path leads elsewhere).
Result<PinnedMount> pin_mount(const Mount& mount);

// Unmounts what is mounted at the pinned point; never lazily. "EF-MEDIA-BUSY" when it is in use.
Result<void> unmount_pinned(const PinnedMount& pinned);

// Unmounts every file system of the card that `facts` describes, and nothing else: a mount of
// another disk over or under one of them stays, and so does the card's mount it blocks. Never
// detaches lazily, so that nothing can write to the card once this succeeds. "EF-MEDIA-BUSY" when a
// file system of the card is still mounted at the end. `still_the_card` runs before each unmount;
// its failure ends the call at once, with the rest left mounted.
Result<void> unmount_card(const DiskFacts& facts, const std::function<Result<void>()>& still_the_card,
                          const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

}  // namespace tarnwick_helper
