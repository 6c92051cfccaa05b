/*
 * Converts tickets to and from JSON. to_json writes every field, with the optional serial,
 * capacity and diskseq written as null when absent. parse_ticket parses the text strictly, then
 * read_ticket reads the device object, the mode and the optional diskseq before the required
 * fields. Every failure is reported under EF-HELPER-DENIED with a "ticket: " prefix, and errors
 * inside the device gain a further "device: " prefix.
 */
#include "core/ticket.h"

namespace tarnwick_core::protocol {

namespace {

using json::Fields;
using json::Ordered;
using json::Value;
template <class T>
using Read = std::expected<T, std::string>;

json::Ordered to_json(const TicketDevice& d) {
  return Ordered{{"position_id", d.position_id},
                 {"os_path", d.os_path},
                 {"model", d.model},
                 {"serial", json::or_null(d.serial)},
                 {"capacity_bytes", json::or_null(d.capacity_bytes)},
                 {"bus", d.bus}};
}

Read<TicketMode> read_mode(const Fields& f) {
  auto text = f.text("mode");
  if (!text) return std::unexpected(text.error());
  // The accepted spellings come from to_text, so reading and writing stay in step. Any other text,
  // including a different case, is rejected.
  if (*text == to_text(TicketMode::device)) return TicketMode::device;
  if (*text == to_text(TicketMode::file_test)) return TicketMode::file_test;
  return std::unexpected("`mode`: unknown value \"" + *text + "\"");
}

// out is assigned only when the read succeeds.
Read<void> take_text(const Fields& f, std::string_view key, std::string& out) {
  auto v = f.text(key);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

template <class U>
Read<void> take_number(const Fields& f, std::string_view key, U& out) {
  auto v = f.number<U>(key);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// The first failure of reads made in order.
Read<void> first_failure(std::initializer_list<Read<void>> reads) {
  // Every read in the braced list has already run, left to right, before this is called. Only the
  // first error is returned, so the message names the earliest failing key in list order, not the
  // first in the document.
  for (const auto& read : reads) {
    if (!read) return read;
  }
  return {};
}

Read<TicketDevice> read_device(const Value& value) {
  auto f = Fields::of(value, "device");
  if (!f) return std::unexpected(f.error());
  TicketDevice d;
  // A serial that is absent or null leaves d.serial empty; only a value of the wrong kind fails.
  auto serial = f->opt_text("serial");
  if (!serial) return std::unexpected(serial.error());
  d.serial = std::move(*serial);
  auto capacity = f->opt_number<std::uint64_t>("capacity_bytes");
  if (!capacity) return std::unexpected(capacity.error());
  d.capacity_bytes = *capacity;
  // The required text fields are read after serial and capacity, so an error in those optional
  // fields is reported first.
  auto read = first_failure({take_text(*f, "position_id", d.position_id), take_text(*f, "os_path", d.os_path),
                             take_text(*f, "model", d.model), take_text(*f, "bus", d.bus)});
  if (!read) return std::unexpected(read.error());
  return d;
}

Read<Ticket> read_ticket(const Value& value) {
  auto f = Fields::of(value, "ticket");
  if (!f) return std::unexpected(f.error());
  Ticket t;
  auto device = f->object("device");
  if (!device) return std::unexpected(device.error());
  auto dev = read_device(**device);
  // The prefix marks the error as coming from inside the device object; parse_ticket then adds
  // "ticket: " in front.
  if (!dev) return std::unexpected("device: " + dev.error());
  t.device = std::move(*dev);
  auto mode = read_mode(*f);
  if (!mode) return std::unexpected(mode.error());
  t.mode = *mode;
  // diskseq is optional and read before the required top-level fields, so its error takes
  // precedence over theirs.
  auto diskseq = f->opt_number<std::uint64_t>("diskseq");
  if (!diskseq) return std::unexpected(diskseq.error());
  t.diskseq = *diskseq;
  auto read =
      first_failure({take_text(*f, "ticket_id", t.ticket_id), take_number(*f, "issued_at_unix", t.issued_at_unix),
                     take_number(*f, "ttl_secs", t.ttl_secs), take_text(*f, "pipe_name", t.pipe_name),
                     take_number(*f, "parent_pid", t.parent_pid), take_number(*f, "user_uid", t.user_uid),
                     take_text(*f, "token_hash", t.token_hash), take_number(*f, "expect_bytes", t.expect_bytes),
                     take_text(*f, "expect_uncompressed_sha256", t.expect_uncompressed_sha256)});
  if (!read) return std::unexpected(read.error());
  return t;
}

}  // namespace

// Any mode other than device is written as "file_test".
std::string_view to_text(TicketMode mode) { return mode == TicketMode::device ? "device" : "file_test"; }

json::Ordered to_json(const Ticket& t) {
  return Ordered{{"ticket_id", t.ticket_id},
                 {"issued_at_unix", t.issued_at_unix},
                 {"ttl_secs", t.ttl_secs},
                 {"pipe_name", t.pipe_name},
                 {"parent_pid", t.parent_pid},
                 {"user_uid", t.user_uid},
                 {"token_hash", t.token_hash},
                 {"device", to_json(t.device)},
                 {"mode", std::string(to_text(t.mode))},
                 {"expect_bytes", t.expect_bytes},
                 {"expect_uncompressed_sha256", t.expect_uncompressed_sha256},
                 {"diskseq", json::or_null(t.diskseq)}};
}

Result<Ticket> parse_ticket(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail("EF-HELPER-DENIED", "ticket: " + doc.error());
  auto ticket = read_ticket(*doc);
  // Both syntax errors and field errors share one code; only the text after "ticket: " tells them
  // apart.
  if (!ticket) return fail("EF-HELPER-DENIED", "ticket: " + ticket.error());
  return std::move(*ticket);
}

}  // namespace tarnwick_core::protocol
