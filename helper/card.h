#pragma once

#include <cstdint>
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

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Fills `out` from the card; running off the end is a failure.
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // Puts everything written on the card and drops what the system keeps of it in memory, so that
  // the next reads come from the card itself.
  Result<void> settle();

 private:
  Card(tarnwick_core::UniqueFd fd, std::string node) : fd_(std::move(fd)), node_(std::move(node)) {}
  tarnwick_core::UniqueFd fd_;
  std::string node_;
};

// The ticket's card after every check: its name, what the kernel says of it, then an exclusive open.
// `loops_allowed` is the test switch that lets loop devices stand in for cards.
Result<Card> open_ticket_card(const tarnwick_core::protocol::Ticket& ticket, bool loops_allowed);

}  // namespace tarnwick_helper
