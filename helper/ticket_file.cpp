/*
 * Reads the ticket file and opens the socket's folder, each through a folder descriptor that
 * folder_trust opened and judged from "/" for the user. read_ticket_file splits the path and opens
 * the folder. It then opens the file by name inside that folder without following a link, checks
 * its shape from fstat, reads at most max_ticket_bytes and parses them. Finally it compares the
 * owner from that same fstat with the ticket's user. The folder descriptor, name, device and inode
 * are returned so the same file can be found again for removal. open_socket_place does only the
 * folder part, and demands that the last folder be exactly private.
 */
#include "helper/ticket_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/folder_trust.h"

namespace tarnwick_helper {

namespace {

namespace fs = std::filesystem;
using tarnwick_core::fail;
using tarnwick_core::UniqueFd;

std::string too_large() { return "ticket: larger than " + std::to_string(max_ticket_bytes) + " bytes"; }

std::string system_text(int error_number) { return std::system_category().message(error_number); }

// The folder part and the file part of a path; "." for a bare name.
struct Split {
  fs::path folder;
  std::string name;
};

// "a/b" gives folder "a" and name "b", and a bare "b" gives ".". "/", "a/" and "a/.." have no
// usable file name and are refused.
Result<Split> split(const fs::path& path, std::string_view what) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("EF-HELPER-DENIED", std::string(what) + ": not a file");
  return Split{path.has_parent_path() ? path.parent_path() : fs::path("."), name};
}

// The folder walked from "/" and judged for `user` on the way (see folder_trust).
Result<UniqueFd> open_folder(const fs::path& folder, uid_t user, bool exactly_private, std::string_view what) {
  std::error_code ec;
  return tarnwick_core::folder_trust::open_trusted(fs::absolute(folder, ec),
                                                   {.user = user,
                                                    .last_exactly_private = exactly_private,
                                                    .code = "EF-HELPER-DENIED",
                                                    .label = std::string(what) + " " + folder.string()});
}

// What the descriptor shows before a byte is read: the ticket's owner is checked once it is read.
Result<void> check_ticket_shape(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return fail("EF-HELPER-DENIED", "ticket: not a regular file");
  // With exactly one link, the file has no other name anywhere.
  if (info.st_nlink != 1) {
    return fail("EF-HELPER-DENIED", "ticket: " + std::to_string(info.st_nlink) + " links, want 1");
  }
  // The mask takes in the setuid, setgid and sticky bits, so only a plain 0600 passes.
  if ((info.st_mode & 07777) != 0600) {
    return fail("EF-HELPER-DENIED",
                "ticket: mode " + tarnwick_core::folder_trust::octal_mode(info.st_mode) + ", want 0600");
  }
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_ticket_bytes) {
    return fail("EF-HELPER-DENIED", too_large());
  }
  return {};
}

// At most max_ticket_bytes; a file that grew past them since it was checked is refused.
Result<std::string> read_small(int fd) {
  // One byte more than the limit, so a file that grew past it shows up as got > max_ticket_bytes.
  std::string text(max_ticket_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("EF-HELPER-DENIED", "ticket: " + system_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_ticket_bytes) return fail("EF-HELPER-DENIED", too_large());
  text.resize(got);
  return text;
}

}  // namespace

Result<TicketFile> read_ticket_file(const fs::path& path, uid_t user) {
  auto parts = split(path, "ticket");
  if (!parts) return std::unexpected(parts.error());
  auto folder = open_folder(parts->folder, user, false, "ticket folder");
  if (!folder) return std::unexpected(folder.error());
  // O_NOFOLLOW makes a link fail with ELOOP, which gets its own message. O_NONBLOCK keeps the open
  // from waiting on a FIFO, which check_ticket_shape then refuses.
  UniqueFd fd(::openat(folder->get(), parts->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int error_number = errno;
    return fail("EF-HELPER-DENIED", error_number == ELOOP
                                        ? "ticket: a symbolic link"
                                        : "ticket " + path.string() + ": " + system_text(error_number));
  }
  struct stat info {};
  // The stat is taken of the opened descriptor, so the shape, owner, device and inode all belong
  // to the file that is read.
  if (::fstat(fd.get(), &info) != 0) return fail("EF-HELPER-DENIED", "ticket: " + system_text(errno));
  if (auto ok = check_ticket_shape(info); !ok) return std::unexpected(ok.error());
  auto text = read_small(fd.get());
  if (!text) return std::unexpected(text.error());
  auto ticket = tarnwick_core::protocol::parse_ticket(*text);
  if (!ticket) return std::unexpected(ticket.error());
  // The owner can only be checked after parsing, because the expected uid comes from the ticket
  // itself.
  if (info.st_uid != ticket->user_uid) {
    return fail("EF-HELPER-DENIED", "ticket: owned by uid " + std::to_string(info.st_uid) + ", not by its user uid " +
                                        std::to_string(ticket->user_uid));
  }
  return TicketFile{std::move(*ticket), std::move(*folder), parts->name, info.st_dev, info.st_ino};
}

Result<SocketPlace> open_socket_place(const Ticket& ticket) {
  const fs::path socket_path(ticket.pipe_name);
  // A relative socket path is refused before it is split.
  if (!socket_path.is_absolute()) return fail("EF-HELPER-DENIED", "socket: not an absolute path");
  auto parts = split(socket_path, "socket");
  if (!parts) return std::unexpected(parts.error());
  auto folder = open_folder(parts->folder, ticket.user_uid, true, "socket folder");
  if (!folder) return std::unexpected(folder.error());
  return SocketPlace{std::move(*folder), parts->name};
}

}  // namespace tarnwick_helper
