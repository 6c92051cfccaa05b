#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/helper_client.h"
#include "core/media.h"
#include "core/ticket.h"
#include "core/unique_fd.h"

// Prepares one write session (one-time token, ticket file, private socket directory), starts the
// write helper through the administrator prompt and connects to the socket it listens on.
namespace tarnwick_core::launch {

// Lifetime of every ticket, in seconds.
inline constexpr std::uint64_t ticket_ttl_secs = 300;
// The helper executable's file name beside the program's own.
inline constexpr const char* helper_name = "tarnwick_helper";
// Socket paths this long or longer, or not valid UTF-8, move their directory to "/tmp".
inline constexpr std::size_t max_socket_path = 100;
inline constexpr std::chrono::milliseconds connect_retry{100};
// How long a helper may take to listen once the script runner has ended.
inline constexpr std::chrono::seconds listen_grace{5};
// What the shell passes to connect_session.
inline constexpr std::chrono::seconds connect_timeout{120};

struct SessionSetup {
  protocol::Ticket ticket;
  std::filesystem::path ticket_path;
  std::string token;  // 64 lower-case hex digits; leaves the program only in "hello"
  std::string pipe_path;
  std::filesystem::path sock_dir;

  // Removes the ticket file and the socket directory; harmless to repeat.
  void cleanup() const;
};

// The running script runner, its standard error on a pipe. Dropping it closes the pipe; the
// process is neither waited for nor ended.
class HelperChild {
 public:
  HelperChild(pid_t pid, UniqueFd stderr_pipe) : pid_(pid), stderr_pipe_(std::move(stderr_pipe)) {}

  // The exit status (0 to 255, -1 after a signal), absent while the process runs. The first time
  // the exit is seen, whatever the process wrote to standard error is kept.
  std::optional<std::int32_t> poll_exit();

  pid_t pid() const { return pid_; }
  const std::optional<std::string>& stderr_text() const { return stderr_text_; }
  std::optional<std::int32_t> exit_code() const { return exit_code_; }

 private:
  void collect_stderr();

  pid_t pid_;
  UniqueFd stderr_pipe_;
  std::optional<std::string> stderr_text_;
  std::optional<std::int32_t> exit_code_;
};

// n bytes from "/dev/urandom", opened anew on every call.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t n);

// Whole seconds since the Unix epoch; 0 when the clock is earlier.
std::uint64_t now_unix();

// Creates the file new (an existing one, a symbolic link too, is an error) with exactly the
// permission bits 0600.
Result<void> write_ticket_file(const std::filesystem::path& path, const std::string& bytes);

// The socket directory for a suffix: under the temporary folder, or under "/tmp" when the socket
// path there would be too long for a socket address or not valid UTF-8 (the ticket's text could
// not carry it).
std::filesystem::path socket_dir_for(const std::filesystem::path& temp_dir, const std::string& suffix);

// The work folder is made and checked as the cache folder is (every folder from "/" down), and the
// ticket is written through its checked descriptor; the socket directory is made 0700 at once.
// A ticket or socket path that could not reach the helper byte for byte (not valid UTF-8, too
// long) is refused, naming its folder ("work dir: …", "sock dir: …"), before that folder is made.
// A session that fails once its socket directory is made takes that directory and any ticket file
// it made with it: the caller gets nothing to clean up.
Result<SessionSetup> issue_session(const std::filesystem::path& work_dir, const media::MediaDevice& device,
                                   protocol::TicketMode mode, std::uint64_t expect_bytes,
                                   const std::string& expect_sha256);

// TARNWICK_HELPER when set to non-empty Unicode text, else the helper beside this executable.
std::filesystem::path helper_exe_path();

// A path single-quoted for the shell, then escaped for a double-quoted script string.
std::string escape_for_script(const std::filesystem::path& path);

// The script that runs the helper in the background with administrator privileges.
std::string launch_script(const std::filesystem::path& helper, const std::filesystem::path& ticket);

// Starts the script runner and returns at once; the user's answer to the prompt is not awaited.
// A helper path that the script line could not carry exactly is refused without starting it.
Result<HelperChild> launch_helper(const std::filesystem::path& helper, const std::filesystem::path& ticket);

// Tries to connect every 100 ms until the helper listens, the prompt was refused, the runner has
// been gone for the listen grace, or the timeout passes. The first listener found must be root's,
// else the session fails at once, nothing sent. Every failure cleans the session up. The
// connected client gives up once the helper has been silent for `silence_limit`.
Result<helper_client::PipeClient> connect_session(
    const SessionSetup& session, HelperChild& child, std::chrono::milliseconds timeout,
    std::chrono::milliseconds silence_limit = helper_client::default_silence_limit);

}  // namespace tarnwick_core::launch
