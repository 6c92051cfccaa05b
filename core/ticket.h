#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

// The write-session ticket: what the program allows the write helper to do, handed over as a file.
namespace tarnwick_core::protocol {

enum class TicketMode { file_test, device };

std::string_view to_text(TicketMode mode);

// The disk to write, as the user chose it.
struct TicketDevice {
  std::string position_id;
  std::string os_path;  // raw device node, "/dev/r" + whole-disk name
  std::string model;
  std::optional<std::string> serial;
  std::optional<std::uint64_t> capacity_bytes;
  std::string bus;  // "usb", "sd_reader", "thunderbolt", "internal" or "unknown"
  bool operator==(const TicketDevice&) const = default;
};

struct Ticket {
  std::string ticket_id;
  std::uint64_t issued_at_unix = 0;
  std::uint64_t ttl_secs = 300;
  std::string pipe_name;
  std::uint32_t parent_pid = 0;
  std::uint32_t user_uid = 0;
  std::string token_hash;
  TicketDevice device;
  TicketMode mode = TicketMode::device;
  std::uint64_t expect_bytes = 0;
  std::string expect_uncompressed_sha256;
  // The disk's sequence number when it was confirmed (Linux); none where the system has no such
  // number, and then not compared.
  std::optional<std::uint64_t> diskseq;
  bool operator==(const Ticket&) const = default;
};

// Keys in the ticket file's fixed order, "diskseq" last; absent serial, capacity and diskseq as null.
json::Ordered to_json(const Ticket& ticket);

// Reads a ticket file's text by the strict JSON rules; a fault is "EF-HELPER-DENIED" with
// "detail" = "ticket: " and the reader's description.
Result<Ticket> parse_ticket(std::string_view text);

}  // namespace tarnwick_core::protocol
