#include "helper/card.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  if (!fd.valid()) return std::unexpected(card_error(errno, "open " + node));
  // Reopened through the descriptor, so that it is the very disk just opened, whatever the name
  // points at by now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  tarnwick_core::UniqueFd direct(::open(self.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC));
  int logical_block = 0;
  if (::ioctl(fd.get(), BLKSSZGET, &logical_block) != 0 || logical_block <= 0) logical_block = 512;
  // Offsets and lengths in whole logical blocks, so that the last one of an image never reaches past
  // the card's end; buffers are page aligned anyway.
  const std::size_t align = direct.valid() ? static_cast<std::size_t>(logical_block) : 1;
  return Card(std::move(fd), std::move(direct), align, node);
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

Result<void> Card::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return move_all(bytes.size(), "write", [&](std::size_t done) {
    return ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<void> Card::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return move_all(out.size(), "read", [&](std::size_t done) {
    return ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<void> Card::write_direct(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::size_t whole = bytes.size() / direct_align_ * direct_align_;
  if (auto ok = move_all(whole, "write",
                         [&](std::size_t done) {
                           return ::pwrite(direct_fd(), bytes.data() + done, whole - done,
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
    return ::pwrite(direct_fd(), block.data() + done, direct_align_ - done, static_cast<off_t>(offset + whole + done));
  });
}

Result<void> Card::read_direct(std::uint64_t offset, std::span<std::uint8_t> out) {
  return move_all(out.size(), "read", [&](std::size_t done) {
    return ::pread(direct_fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

std::optional<std::uint64_t> Card::disk_sequence() const {
  std::uint64_t sequence = 0;
  if (::ioctl(fd_.get(), BLKGETDISKSEQ, &sequence) != 0) return std::nullopt;
  return sequence;
}

Result<void> Card::settle() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(card_error(errno, "flush"));
  if (::ioctl(fd_.get(), BLKFLSBUF, 0) != 0) return std::unexpected(card_error(errno, "drop cached blocks"));
  return {};
}

Result<Card> open_ticket_card(const tarnwick_core::protocol::Ticket& ticket, bool loops_allowed) {
  auto name = disk_name_of(ticket.device.os_path);
  if (!name) return std::unexpected(name.error());
  const DiskFacts facts = read_disk_facts(*name);
  if (auto ok = judge_disk(facts, ticket.device, ticket.diskseq, ticket.expect_bytes, loops_allowed); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = unmount_card(facts); !ok) return std::unexpected(ok.error());
  auto card = Card::open("/dev/" + *name);
  if (!card) return card;
  // The name may have passed to another card since the facts were read; the descriptor cannot.
  if (ticket.diskseq && card->disk_sequence() != ticket.diskseq) {
    return tarnwick_core::fail("EF-HELPER-MISMATCH", "card in " + ticket.device.os_path + " changed while opening");
  }
  return card;
}

}  // namespace tarnwick_helper
