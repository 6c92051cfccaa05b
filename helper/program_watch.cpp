#include "helper/program_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "core/process_stat.h"

namespace tarnwick_helper {

namespace {

// The kernel's mark on a process that has begun to exit.
constexpr unsigned long exiting_flag = 0x4;

struct ProcessStat {
  char state = '?';
  unsigned long flags = 0;
  unsigned long long start_ticks = 0;  // clock ticks after boot
};

std::optional<unsigned long long> number(const std::string& text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ProcessStat> read_stat(pid_t pid) {
  const auto fields = tarnwick_core::process_stat::fields_after_name(pid);
  if (!fields || fields->size() < 20 || (*fields)[0].size() != 1) return std::nullopt;
  const auto flags = number((*fields)[6]);
  const auto start_ticks = number((*fields)[19]);
  if (!flags || !start_ticks) return std::nullopt;
  return ProcessStat{(*fields)[0][0], static_cast<unsigned long>(*flags), *start_ticks};
}

// Whole seconds since the epoch at boot, rounded down ("btime" in /proc/stat).
std::optional<std::uint64_t> boot_time_unix() {
  std::ifstream in("/proc/stat");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// Both figures are rounded down: the start is never placed later than it was, and the ticket's
// second began before the program issued it, so the program's own start is never after that second.
bool started_after(const ProcessStat& stat, std::uint64_t issued_at_unix) {
  const auto boot = boot_time_unix();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return true;
  return *boot + stat.start_ticks / static_cast<unsigned long long>(ticks_per_second) > issued_at_unix;
}

bool readable(int watch) {
  pollfd ended{watch, POLLIN, 0};
  return watch >= 0 && ::poll(&ended, 1, 0) > 0;
}

}  // namespace

std::unexpected<tarnwick_core::CoreError> program_ended_before_connecting() {
  return tarnwick_core::fail("EF-HELPER-PROTOCOL", "program ended before connecting");
}

tarnwick_core::Result<tarnwick_core::UniqueFd> watch_program(pid_t pid, std::uint64_t issued_at_unix) {
  // A pid of 0 or less would name a process group or this very process.
  if (pid <= 0) return program_ended_before_connecting();
  tarnwick_core::UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!watch.valid()) return program_ended_before_connecting();
  // Read once the descriptor holds the process, so that the figures are of that very process while
  // it has not ended.
  const auto stat = read_stat(pid);
  if (!stat || started_after(*stat, issued_at_unix) || readable(watch.get())) return program_ended_before_connecting();
  return watch;
}

bool program_ended(int watch, pid_t pid) {
  if (readable(watch)) return true;
  const auto stat = read_stat(pid);
  return stat && (stat->state == 'Z' || stat->state == 'X' || (stat->flags & exiting_flag) != 0);
}

}  // namespace tarnwick_helper
