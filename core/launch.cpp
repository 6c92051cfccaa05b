#include "core/launch.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/build_config.h"
#include "core/debug_text.h"
#include "core/folder_trust.h"
#include "core/hexutil.h"
#include "core/session_sweep.h"
#include "core/spawn_actions.h"
#include "core/text.h"

extern char** environ;

namespace tarnwick_core::launch {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

std::unexpected<CoreError> protocol_fail(std::string detail) { return fail("EF-HELPER-PROTOCOL", std::move(detail)); }

std::string utf8_text(const fs::path& path) { return debug_text::utf8_lossy(path.native()); }

// The ticket and the script line are UTF-8 text, and the helper's buffers have their limits
// (`limit` bytes with the terminating zero): a path that would arrive changed or cut is told here,
// before the prompt, rather than as a helper that never answers. Empty when the path arrives whole.
std::string inexact_path_fault(const fs::path& path, std::size_t limit) {
  if (!text::is_valid_utf8(path.native())) return "is not valid UTF-8";
  if (path.native().size() >= limit) {
    return "is too long (" + std::to_string(path.native().size()) + " bytes, at most " + std::to_string(limit - 1) +
           ")";
  }
  return {};
}

constexpr std::size_t socket_address_limit = sizeof(sockaddr_un::sun_path);

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Result<std::string> random_hex(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return hexutil::hex_encode(*bytes);
}

// The folder TMPDIR's text names, as the cache folder is taken: absolute (the folder check takes no
// other) and short, so that the socket's path rarely has to move to "/tmp".
fs::path temp_folder() {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return fs::path("/tmp");
  fs::path plain = folder_trust::plain_absolute(dir, ec);
  return ec ? fs::path("/tmp") : plain;
}

// Made 0700 in one step, in folders no other user can swap; never wider, not even for a moment.
Result<fs::path> make_socket_dir(const std::string& suffix) {
  const fs::path dir = socket_dir_for(temp_folder(), suffix);
  if (auto fault = inexact_path_fault(dir / "h.sock", socket_address_limit); !fault.empty()) {
    return protocol_fail("sock dir: " + utf8_text(dir) + ": the socket's path " + fault);
  }
  auto opened = folder_trust::open_trusted(
      dir, {.user = ::geteuid(), .create_missing = true, .code = "EF-HELPER-PROTOCOL", .label = "sock dir"});
  if (!opened) return std::unexpected(opened.error());
  // An existing folder of ours is narrowed too; the helper takes nothing but exactly 0700.
  if (::fchmod(opened->get(), 0700) != 0) return protocol_fail("sock dir perms: " + errno_text(errno));
  return dir;
}

std::unexpected<CoreError> ticket_fail(int code) { return fail("EF-DL-IO", "ticket: " + errno_text(code)); }

// Writes all bytes into the new file and closes it.
Result<void> fill_ticket(UniqueFd file, const std::string& bytes) {
  // The creation mask may have taken bits away; the helper relies on exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return ticket_fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ticket_fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (auto closed = file.close()) return ticket_fail(closed.value());
  return {};
}

// What a failed write leaves of the file it made.
enum class Leftover { keep, remove };

Result<void> write_ticket_at(int folder, const fs::path& name, const std::string& bytes, Leftover leftover) {
  UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return ticket_fail(errno);
  auto filled = fill_ticket(std::move(file), bytes);
  // The open made this very file (an existing one fails it), so the name is ours to remove.
  if (!filled && leftover == Leftover::remove) ::unlinkat(folder, name.c_str(), 0);
  return filled;
}

protocol::TicketDevice ticket_device(const media::MediaDevice& d) {
  return protocol::TicketDevice{d.position_id, d.os_path,        d.model,
                                d.serial,      d.capacity_bytes, std::string(media::to_text(d.bus))};
}

bool is_cancel_text(const std::optional<std::string>& text) {
  return text && (text->find("User canceled") != std::string::npos || text->find("(-128)") != std::string::npos);
}

}  // namespace

void SessionSetup::cleanup() const {
  std::error_code ignored;
  fs::remove(ticket_path, ignored);
  fs::remove_all(sock_dir, ignored);
}

std::optional<std::int32_t> HelperChild::poll_exit() {
  if (exit_code_) return exit_code_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  collect_stderr();
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

// Reads what is buffered without blocking: something that inherited the write end (a helper whose
// output was not redirected) must not stall the connect loop.
void HelperChild::collect_stderr() {
  if (!stderr_pipe_.valid()) return;
  ::fcntl(stderr_pipe_.get(), F_SETFL, ::fcntl(stderr_pipe_.get(), F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(stderr_pipe_.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  stderr_pipe_.reset();
  stderr_text_ = text::is_valid_utf8(bytes) ? bytes : std::string();
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
  UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device.valid()) return protocol_fail("rng: " + errno_text(errno));
  std::vector<std::uint8_t> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(device.get(), bytes.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return protocol_fail("rng: " + errno_text(errno));
    if (r == 0) return protocol_fail("rng: " + errno_text(EIO));
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<void> write_ticket_file(const fs::path& path, const std::string& bytes) {
  return write_ticket_at(AT_FDCWD, path, bytes, Leftover::keep);
}

fs::path socket_dir_for(const fs::path& temp_dir, const std::string& suffix) {
  const std::string name = "tw-" + suffix;
  const fs::path dir = temp_dir / name;
  // The ticket carries the socket's path as UTF-8 text: a path that is not would name another.
  const fs::path socket = dir / "h.sock";
  if (!text::is_valid_utf8(socket.native()) || socket.native().size() >= max_socket_path) {
    return fs::path("/tmp") / name;
  }
  return dir;
}

Result<SessionSetup> issue_session(const fs::path& work_dir, const media::MediaDevice& device,
                                   protocol::TicketMode mode, std::uint64_t expect_bytes,
                                   const std::string& expect_sha256) {
  // The ticket goes in through the checked folder's descriptor: what root will read is what was
  // written here.
  std::error_code ec;
  const fs::path work_path = fs::absolute(work_dir, ec);
  // Its 32 digits are as long as any other ticket's: one name stands for all.
  const fs::path longest_ticket = work_path / ("ticket-" + std::string(32, '0') + ".json");
  if (auto fault = inexact_path_fault(longest_ticket, PATH_MAX); !fault.empty()) {
    return fail("EF-DL-IO", "work dir: " + utf8_text(work_path) + ": the ticket's path " + fault);
  }
  auto work = folder_trust::open_trusted(
      work_path,
      {.user = ::geteuid(), .create_missing = true, .code = "EF-DL-IO", .label = "work dir: " + utf8_text(work_path)});
  if (!work) return std::unexpected(work.error());
  // A killed program leaves its session behind; nothing of it is of use after the ticket's lifetime.
  sweep_stale_sessions(work->get(), {temp_folder(), fs::path("/tmp")}, std::chrono::seconds(ticket_ttl_secs));

  auto token = random_hex(32);
  if (!token) return std::unexpected(token.error());
  auto ticket_digits = random_hex(16);
  if (!ticket_digits) return std::unexpected(ticket_digits.error());
  auto suffix = random_hex(4);
  if (!suffix) return std::unexpected(suffix.error());
  auto sock_dir = make_socket_dir(*suffix);
  if (!sock_dir) return std::unexpected(sock_dir.error());

  SessionSetup session;
  session.token = *token;
  session.sock_dir = *sock_dir;
  session.pipe_path = (*sock_dir / "h.sock").native();
  session.ticket = protocol::Ticket{
      .ticket_id = "tw-" + *ticket_digits,
      .issued_at_unix = now_unix(),
      .ttl_secs = ticket_ttl_secs,
      .pipe_name = session.pipe_path,
      .parent_pid = static_cast<std::uint32_t>(::getpid()),
      .user_uid = static_cast<std::uint32_t>(::getuid()),
      .token_hash = hexutil::sha256_hex(session.token),
      .device = ticket_device(device),
      .mode = mode,
      .expect_bytes = expect_bytes,
      .expect_uncompressed_sha256 = expect_sha256,
      .diskseq = device.diskseq,
  };
  const std::string ticket_name = "ticket-" + *ticket_digits + ".json";
  session.ticket_path = work_path / ticket_name;
  if (auto written =
          write_ticket_at(work->get(), ticket_name, json::write(protocol::to_json(session.ticket)), Leftover::remove);
      !written) {
    // No one cleans up a session that was never handed out; only an empty folder goes.
    ::rmdir(sock_dir->c_str());
    return std::unexpected(written.error());
  }
  return session;
}

fs::path helper_exe_path() {
  if (const char* set = std::getenv("TARNWICK_HELPER"); set && *set && text::is_valid_utf8(set)) return fs::path(set);
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return fs::path(helper_name);
  return self.parent_path() / helper_name;
}

std::string escape_for_script(const fs::path& path) {
  std::string text = replace_all(utf8_text(path), "'", "'\\''");
  text = "'" + text + "'";
  text = replace_all(std::move(text), "\\", "\\\\");
  return replace_all(std::move(text), "\"", "\\\"");
}

std::string launch_script(const fs::path& helper, const fs::path& ticket) {
  return "do shell script \"" + escape_for_script(helper) + " " + escape_for_script(ticket) +
         " >/dev/null 2>&1 &\" with administrator privileges";
}

Result<HelperChild> launch_helper(const fs::path& helper, const fs::path& ticket) {
  auto start_fail = [](int code) { return protocol_fail(std::string("osascript: ") + errno_text(code)); };
  if (auto fault = inexact_path_fault(helper, PATH_MAX); !fault.empty()) {
    return protocol_fail("osascript: " + utf8_text(helper) + ": the helper's path " + fault);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return start_fail(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);

  std::string program = build_config::osascript_path;
  std::string flag = "-e";
  std::string script = launch_script(helper, ticket);
  char* argv[] = {program.data(), flag.data(), script.data(), nullptr};
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv, environ); rc != 0) {
    return start_fail(rc);
  }
  return HelperChild(pid, std::move(read_end));
}

Result<helper_client::PipeClient> connect_session(const SessionSetup& session, HelperChild& child,
                                                  std::chrono::milliseconds timeout,
                                                  std::chrono::milliseconds silence_limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> first_exit_seen;
  auto give_up = [&](std::string detail) {
    session.cleanup();
    return protocol_fail(std::move(detail));
  };
  for (;;) {
    if (auto stream = helper_client::PipeClient::connect_socket(session.pipe_path)) {
      // Someone else's listener at the path is refused at once: the real helper could not take the
      // path while it is held, so waiting would only keep the prompt's approval for a stranger.
      auto client = helper_client::PipeClient::from_root_peer(std::move(*stream), silence_limit);
      if (!client) session.cleanup();
      return client;
    }
    if (child.poll_exit()) {
      if (is_cancel_text(child.stderr_text())) {
        session.cleanup();
        return fail("EF-ELEVATION-DENIED", "user cancelled the elevation prompt");
      }
      if (!first_exit_seen) first_exit_seen = Clock::now();
      if (Clock::now() >= *first_exit_seen + listen_grace) return give_up("helper exited before pipe connect");
    }
    if (Clock::now() >= deadline) return give_up("pipe connect timeout");
    std::this_thread::sleep_for(connect_retry);
  }
}

}  // namespace tarnwick_core::launch
