// Linux stand-in for the macOS disk utility: answers `list -plist`, `info -plist NAME` and
// `info -plist PATH` with property lists of the same keys and shapes, made from lsblk and the
// devices themselves. The raw path "/dev/r" + name that the app builds from these names is mapped
// back to "/dev/" + name by the write helper.
//
// Environment switches, for tests and demos only:
//   TARNWICK_STANDIN_LIST_LOOP=1      list loop devices as cards in a USB reader
//   TARNWICK_STANDIN_LSBLK_JSON=FILE  read a recorded `lsblk --json --bytes` output instead of the
//                                     machine's devices (nothing is probed)
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "block_facts.h"
#include "core/debug_text.h"
#include "disk_plists.h"
#include "plist_xml.h"

namespace {

using tarnwick_core::enumerate::plist::Plist;

int usage() {
  std::cerr << "Usage: diskutil list -plist\n       diskutil info -plist DISK|PATH\n";
  return 1;
}

bool loop_switch_on() {
  const char* v = std::getenv(tarnwick_standin::list_loop_env);
  return v && std::string(v) == "1";
}

std::string normal_path(const std::string& path) {
  std::error_code ignored;
  auto resolved = std::filesystem::weakly_canonical(path, ignored);
  return resolved.empty() ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
}

int print(const Plist& root) {
  std::cout << tarnwick_standin::to_xml_document(root);
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool list = args.size() == 2 && args[0] == "list" && args[1] == "-plist";
  const bool info = args.size() == 3 && args[0] == "info" && args[1] == "-plist";
  if (!list && !info) return usage();

  auto roots = tarnwick_standin::read_block_devices();
  if (!roots) {
    std::cerr << "diskutil: " << roots.error() << "\n";
    return 1;
  }
  const tarnwick_standin::Devices devices{std::move(*roots), loop_switch_on()};
  if (list) return print(tarnwick_standin::list_plist(devices));

  const std::string& target = args[2];
  auto answer = target.starts_with('/') ? tarnwick_standin::info_by_path(devices, normal_path(target))
                                        : tarnwick_standin::info_by_name(devices, target);
  if (!answer) {
    std::cerr << "Could not find disk: " << tarnwick_core::debug_text::utf8_lossy(target) << "\n";
    return 1;
  }
  return print(*answer);
}
