#include "helper/card.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "helper/aligned_buffer.h"
#include "helper/disk_facts.h"
#include "helper/ticket_checks.h"
#include "helper/unmount.h"

namespace tarnwick_helper {

tarnwick_core::CoreError card_error(int error_number, std::string_view what) {
  std::string detail = std::string(what) + ": " + std::system_category().message(error_number);
  switch (error_number) {
    case ENOSPC:
    case EFBIG: return tarnwick_core::CoreError::make("EF-MEDIA-CAPACITY").with("detail", std::move(detail));
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ENOENT: return tarnwick_core::CoreError::make("EF-MEDIA-REMOVED").with("detail", std::move(detail));
    case EBUSY: return tarnwick_core::CoreError::make("EF-MEDIA-BUSY").with("detail", std::move(detail));
    default: return tarnwick_core::CoreError::make("EF-WRITE-IO").with("detail", std::move(detail));
  }
}

Result<Card> Card::open(const std::string& node) {
  tarnwick_core::UniqueFd fd(::open(node.c_str(), O_RDWR | O_EXCL | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(errno == EROFS ? write_protected() : card_error(errno, "open " + node));
  auto identity = identity_of(fd.get());
  if (!identity) return tarnwick_core::fail("EF-HELPER-DENIED", "not a whole disk");
  // The kernel lets a read-only disk be opened for writing and fails the first write.
  if (read_only(fd.get())) return std::unexpected(write_protected());
  int logical_block = 0;
  if (::ioctl(fd.get(), BLKSSZGET, &logical_block) != 0 || logical_block <= 0) logical_block = 512;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  const bool direct = flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_DIRECT) == 0;
  // Offsets and lengths in whole logical blocks, so that the last one of an image never reaches past
  // the card's end; buffers are page aligned anyway.
  const std::size_t align = direct ? static_cast<std::size_t>(logical_block) : 1;
  return Card(std::move(fd), std::move(*identity), align, node);
}

Result<void> Card::check_medium() const {
  if (sequence_of(fd_.get()) != identity_.sequence) return changed();
  return {};
}

Result<void> Card::check_node() const {
  if (!node_shows(node_, identity_)) return changed();
  return {};
}

std::unexpected<tarnwick_core::CoreError> Card::changed() const {
  return tarnwick_core::fail("EF-HELPER-MISMATCH", "card in " + node_ + " changed during the write");
}

namespace {

// Repeats a positional read or write until every byte has moved; `step` moves bytes from `done` on.
template <class Step>
Result<void> move_all(std::size_t size, std::string_view what, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(card_error(errno, what));
    // Nothing moved: the end of the card.
    if (n == 0) return std::unexpected(card_error(ENOSPC, what));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> Card::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // The descriptor reads past the cache: the whole blocks around the bytes asked for.
  if (offset > std::numeric_limits<std::uint64_t>::max() - out.size() - direct_align_) {
    return std::unexpected(card_error(EINVAL, "read"));
  }
  const std::uint64_t first = offset / direct_align_ * direct_align_;
  const std::uint64_t end = (offset + out.size() + direct_align_ - 1) / direct_align_ * direct_align_;
  AlignedBuffer blocks(end - first);
  if (auto ok = read_direct(first, blocks.span()); !ok) return ok;
  std::memcpy(out.data(), blocks.data() + (offset - first), out.size());
  return {};
}

Result<void> Card::write_direct(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::size_t whole = bytes.size() / direct_align_ * direct_align_;
  if (auto ok = move_all(whole, "write",
                         [&](std::size_t done) {
                           return ::pwrite(fd_.get(), bytes.data() + done, whole - done,
                                           static_cast<off_t>(offset + done));
                         });
      !ok) {
    return ok;
  }
  if (whole == bytes.size()) return {};
  // The last partial block: what the card holds there, overlaid with the image's last bytes.
  AlignedBuffer block(direct_align_);
  if (auto ok = read_direct(offset + whole, block.span()); !ok) return ok;
  std::memcpy(block.data(), bytes.data() + whole, bytes.size() - whole);
  return move_all(direct_align_, "write", [&](std::size_t done) {
    return ::pwrite(fd_.get(), block.data() + done, direct_align_ - done, static_cast<off_t>(offset + whole + done));
  });
}

Result<void> Card::read_direct(std::uint64_t offset, std::span<std::uint8_t> out) {
  return move_all(out.size(), "read", [&](std::size_t done) {
    return ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<void> Card::settle() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(card_error(errno, "flush"));
  if (::ioctl(fd_.get(), BLKFLSBUF, 0) != 0) return std::unexpected(card_error(errno, "drop cached blocks"));
  return {};
}

namespace {

std::unexpected<tarnwick_core::CoreError> changed_while_opening(const tarnwick_core::protocol::Ticket& ticket) {
  return tarnwick_core::fail("EF-HELPER-MISMATCH", "card in " + ticket.device.os_path + " changed while opening");
}

// The disk at `node` through a descriptor that only reads, which disturbs nothing mounted: it must be
// the disk whose facts were judged (the name's sequence number was read last, so the facts are of
// the disk that showed it; judged facts carry the ticket's sequence number when it has one), of the
// confirmed capacity, and writable.
Result<DiskIdentity> identify(const std::string& node, const DiskFacts& facts,
                              const tarnwick_core::protocol::Ticket& ticket) {
  const tarnwick_core::UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(card_error(errno, "open " + node));
  auto identity = identity_of(fd.get());
  if (!identity || identity->number != facts.number || (facts.diskseq && identity->sequence != facts.diskseq)) {
    return changed_while_opening(ticket);
  }
  if (auto ok = check_capacity(size_of(fd.get()), ticket.device); !ok) return std::unexpected(ok.error());
  if (read_only(fd.get())) return std::unexpected(write_protected());
  return std::move(*identity);
}

}  // namespace

Result<Card> open_ticket_card(const tarnwick_core::protocol::Ticket& ticket, bool loops_allowed) {
  auto name = disk_name_of(ticket.device.os_path);
  if (!name) return std::unexpected(name.error());
  const DiskFacts facts = read_disk_facts(*name);
  if (auto ok = judge_disk(facts, ticket.device, ticket.diskseq, ticket.expect_bytes, loops_allowed); !ok) {
    return std::unexpected(ok.error());
  }
  const std::string node = "/dev/" + *name;
  auto identity = identify(node, facts, ticket);
  if (!identity) return std::unexpected(identity.error());
  // Nothing is unmounted once the name reaches another disk.
  auto still_the_card = [&]() -> Result<void> {
    if (!node_shows(node, *identity)) return changed_while_opening(ticket);
    return {};
  };
  if (auto ok = unmount_card(facts, still_the_card); !ok) return std::unexpected(ok.error());
  auto card = Card::open(node);
  if (!card) return card;
  // The name may have passed to another card since it was identified; the descriptor cannot.
  if (card->identity() != *identity) return changed_while_opening(ticket);
  return card;
}

}  // namespace tarnwick_helper
