#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.h"

// What tells one disk from another while a session lasts, read from an open descriptor: its device
// number, which a name passes on to whatever disk takes its place, and its sequence number, which
// the kernel gives anew to every medium inserted and every loop device attached.
namespace tarnwick_helper {

using tarnwick_core::Result;

struct DiskIdentity {
  std::string number;                     // "major:minor"
  std::optional<std::uint64_t> sequence;  // none where the kernel gives none
  bool operator==(const DiskIdentity&) const = default;
};

// The identity of the block device open at `fd`; none when it is not a block device.
std::optional<DiskIdentity> identity_of(int fd);

// The sequence number of the medium behind `fd` now: a card changed in its reader has a new one.
std::optional<std::uint64_t> sequence_of(int fd);

// The size in bytes of the disk open at `fd`; 0 when the kernel does not tell.
std::uint64_t size_of(int fd);

// Whether the kernel holds the disk open at `fd` read-only, as it does a locked card.
bool read_only(int fd);

// "EF-WRITE-IO" for a card that cannot be written at all.
tarnwick_core::CoreError write_protected();

// Whether opening `node` afresh reaches the disk of `identity`: what is opened by that name, by the
// helper or by a tool it runs, is then that disk.
bool node_shows(const std::string& node, const DiskIdentity& identity);

}  // namespace tarnwick_helper
