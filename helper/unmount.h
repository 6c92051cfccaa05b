#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors.h"
#include "helper/disk_facts.h"

// Desktops mount an inserted card by themselves; the helper takes it back before writing.
namespace tarnwick_helper {

// Unmounts every file system of the card that `facts` describes, and nothing else: a mount of
// another disk over or under one of them stays, and so does the card's mount it blocks. Never
// detaches lazily, so that nothing can write to the card once this succeeds. "EF-MEDIA-BUSY" when a
// file system of the card is still mounted at the end.
Result<void> unmount_card(const DiskFacts& facts, const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

}  // namespace tarnwick_helper
