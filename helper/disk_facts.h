#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/ticket.h"

// What the kernel tells about the disk a ticket names, and whether the helper may write it.
namespace tarnwick_helper {

using tarnwick_core::Result;

// One mounted file system, as mountinfo lists it.
struct Mount {
  std::uint64_t id = 0;
  std::string number;  // "major:minor" of the file system's device
  std::string point;   // where it is mounted
  std::string source;  // what was mounted, such as /dev/sdb1
  bool operator==(const Mount&) const = default;
};

// The lines of a mountinfo file, escapes in the mount point undone; malformed lines are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);

struct DiskFacts {
  bool present = false;
  bool partition = false;
  bool loop = false;
  bool removable = false;  // the kernel's removable-media flag
  std::string bus;         // "usb", "mmc" or empty, from where the device hangs in the device tree
  bool emmc = false;       // soldered-in memory: it shows boot areas beside it
  std::uint64_t size_bytes = 0;
  std::string model;                     // the disk's name as the disk listing gives it to the program
  std::string serial;                    // empty when the kernel shows none
  bool held = false;                     // taken over by another block device (device mapper, RAID)
  std::string number;                    // "major:minor" of the disk itself
  std::set<std::string> numbers;         // "major:minor" of the disk and of each of its partitions
  std::vector<Mount> mounts;             // file systems of the disk or its partitions, in mount order
  std::optional<std::uint64_t> diskseq;  // the kernel's disk sequence number, where it shows one
  bool holds_root() const;
};

// Reads the facts of /sys/class/block/NAME under `sys` and the mounts of `mountinfo`.
DiskFacts read_disk_facts(std::string_view name, const std::filesystem::path& sys = "/sys",
                          const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// The mounts among `all` that belong to the disk of `facts`: those whose device number is the
// disk's or a partition's. A mount that only names the disk as its source is not one of them.
std::vector<Mount> mounts_of(const DiskFacts& facts, const std::vector<Mount>& all);
// The mounts that `mountinfo` lists now for the disk of `facts`.
std::vector<Mount> read_mounts_of(const DiskFacts& facts, const std::filesystem::path& mountinfo);

// "EF-HELPER-MISMATCH" unless a disk of `size_bytes` has the confirmed capacity.
Result<void> check_capacity(std::uint64_t size_bytes, const tarnwick_core::protocol::TicketDevice& device);

// Whether the ticket's card may be written: a whole removable (or, on request, loop) disk that is
// not the system disk, taken over by nothing, the very card confirmed (capacity, name, and when the
// ticket has them, serial and disk sequence number `diskseq`) and large enough for the image. Its
// mounts are the caller's to undo.
Result<void> judge_disk(const DiskFacts& facts, const tarnwick_core::protocol::TicketDevice& device,
                        std::optional<std::uint64_t> diskseq, std::uint64_t expect_bytes, bool loops_allowed);

}  // namespace tarnwick_helper
