// libFuzzer target for the kernel's mount table as the helper reads it. Any text reads without a
// fault. A table written as the kernel writes it reads back whole: the kernel escapes only blanks,
// tabs, line ends and backslashes (as three octal digits) and leaves every other byte as it is, so
// no root, mount point, type or source may come back cut or shifted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/disk_facts.h"

namespace {

std::string kernel_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto byte = static_cast<unsigned char>(c);
      out += {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
              static_cast<char>('0' + (byte & 7))};
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Any bytes but NUL, which no path or name holds, after `start`.
std::string some_name(FuzzedDataProvider& input, std::string_view start) {
  std::string name(start);
  for (const char c : input.ConsumeRandomLengthString(64)) {
    if (c != '\0') name.push_back(c);
  }
  return name.empty() ? std::string("none") : name;
}

struct Written {
  std::string text;
  std::vector<tarnwick_helper::Mount> mounts;
};

Written kernel_table(FuzzedDataProvider& input) {
  Written table;
  const int count = input.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < count; ++i) {
    tarnwick_helper::Mount mount;
    mount.id = input.ConsumeIntegral<std::uint32_t>();
    mount.number = std::to_string(input.ConsumeIntegralInRange(0, 4095)) + ":" +
                   std::to_string(input.ConsumeIntegralInRange(0, 1048575));
    const std::string root = some_name(input, "/");
    mount.point = some_name(input, "/");
    const std::string type = some_name(input, "fuse.");
    mount.source = some_name(input, "");
    std::string line = std::to_string(mount.id) + " 1 " + mount.number + " " + kernel_escaped(root) + " " +
                       kernel_escaped(mount.point) + " rw,relatime";
    if (input.ConsumeBool()) line += " shared:" + std::to_string(input.ConsumeIntegral<std::uint16_t>());
    if (input.ConsumeBool()) line += " master:" + std::to_string(input.ConsumeIntegral<std::uint16_t>());
    line += " - " + kernel_escaped(type) + " " + kernel_escaped(mount.source) + " rw\n";
    table.text += line;
    table.mounts.push_back(std::move(mount));
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarnwick_helper::parse_mountinfo(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  const Written table = kernel_table(input);
  if (tarnwick_helper::parse_mountinfo(table.text) != table.mounts) __builtin_trap();
  return 0;
}
