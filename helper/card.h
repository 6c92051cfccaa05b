#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/ticket.h"
#include "core/unique_fd.h"
#include "helper/card_identity.h"

// The ticket's disk, opened for this session alone.
namespace tarnwick_helper {

using tarnwick_core::Result;

// A failed disk operation as the program's code: a full disk, a card pulled out, a busy disk, or a
// plain input or output fault.
tarnwick_core::CoreError card_error(int error_number, std::string_view what);

class Card {
 public:
  // Opens the whole-disk node exclusively, so that nothing can mount it while the session lasts. A
  // read-only disk is refused as write-protected.
  static Result<Card> open(const std::string& node);

  const std::string& node() const { return node_; }
  // The disk as the descriptor showed it when opened.
  const DiskIdentity& identity() const { return identity_; }
  // Fails ("EF-HELPER-MISMATCH") once the medium behind the descriptor is no longer the one opened:
  // a card changed in its reader keeps the device but not the sequence number.
  Result<void> check_medium() const;
  // Fails ("EF-HELPER-MISMATCH") when the node's name no longer reaches this card: a tool given the
  // name must find this very disk there.
  Result<void> check_node() const;

  // Fills `out` from the card at any offset; running off the end is a failure.
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // Puts everything written on the card and drops what the system keeps of it in memory, so that
  // the next reads come from the card itself.
  Result<void> settle();

  // The image itself moves past the system's cache, so that it never holds gigabytes of unwritten
  // card data and the read-back reads the card. Buffers come from AlignedBuffer; offsets and read
  // lengths are multiples of direct_align() (the logical block); a write's length may end anywhere,
  // its last partial block is merged with what the card holds there. Where the disk refuses direct
  // access these go through the cache.
  Result<void> write_direct(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  Result<void> read_direct(std::uint64_t offset, std::span<std::uint8_t> out);
  std::size_t direct_align() const { return direct_align_; }

 private:
  std::unexpected<tarnwick_core::CoreError> changed() const;

  Card(tarnwick_core::UniqueFd fd, DiskIdentity identity, std::size_t direct_align, std::string node)
      : fd_(std::move(fd)), identity_(std::move(identity)), direct_align_(direct_align), node_(std::move(node)) {}

  // Direct access is set on this descriptor itself, not on a second open that could reach
  // another disk.
  tarnwick_core::UniqueFd fd_;
  DiskIdentity identity_;
  std::size_t direct_align_;
  std::string node_;
};

// The ticket's card after every check: its name, what the kernel says of it, then the same
// through an open descriptor; only then are its file systems unmounted and the disk opened
// exclusively, and that descriptor must show the same disk.
// `loops_allowed` is the test switch that lets loop devices stand in for cards.
Result<Card> open_ticket_card(const tarnwick_core::protocol::Ticket& ticket, bool loops_allowed);

}  // namespace tarnwick_helper
