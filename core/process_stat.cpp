#include "core/process_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "core/unique_fd.h"

namespace tarnwick_core::process_stat {

std::optional<std::vector<std::string>> fields_after_name(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  // The whole line comes in one read: the kernel makes it at once, well within this size.
  char buffer[1024];
  const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  const std::string line(buffer, static_cast<std::size_t>(n));
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(name_end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

}  // namespace tarnwick_core::process_stat
