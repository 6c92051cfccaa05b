#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/ticket.h"
#include "core/unique_fd.h"

// The ticket's disk, opened for this session alone.
namespace tarnwick_helper {

using tarnwick_core::Result;

// A failed disk operation as the program's code: a full disk, a card pulled out, a busy disk, or a
// plain input or output fault.
tarnwick_core::CoreError card_error(int error_number, std::string_view what);

class Card {
 public:
  // Opens the whole-disk node exclusively, so that nothing can mount it while the session lasts.
  static Result<Card> open(const std::string& node);

  const std::string& node() const { return node_; }
  // The opened disk's sequence number as the kernel tells it for this descriptor; none when it
  // cannot.
  std::optional<std::uint64_t> disk_sequence() const;

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Fills `out` from the card; running off the end is a failure.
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
  Card(tarnwick_core::UniqueFd fd, tarnwick_core::UniqueFd direct, std::size_t direct_align, std::string node)
      : fd_(std::move(fd)), direct_(std::move(direct)), direct_align_(direct_align), node_(std::move(node)) {}
  int direct_fd() const { return direct_.valid() ? direct_.get() : fd_.get(); }

  tarnwick_core::UniqueFd fd_;
  tarnwick_core::UniqueFd direct_;  // the same disk, opened for direct access
  std::size_t direct_align_;
  std::string node_;
};

// The ticket's card after every check: its name, what the kernel says of it, its file systems
// unmounted, then an exclusive open.
// `loops_allowed` is the test switch that lets loop devices stand in for cards.
Result<Card> open_ticket_card(const tarnwick_core::protocol::Ticket& ticket, bool loops_allowed);

}  // namespace tarnwick_helper
