#include "helper/disk_facts.h"

#include <fstream>
#include <set>
#include <sstream>

namespace tarnwick_helper {

namespace {

namespace fs = std::filesystem;
using tarnwick_core::fail;

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::uint64_t number_in(const fs::path& path) {
  const std::string text = first_line(path);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return 0;
  return std::stoull(text);
}

bool has_entries(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir, ec) && !fs::is_empty(dir, ec);
}

std::string bus_of(const fs::path& block) {
  std::error_code ec;
  const std::string where = fs::canonical(block, ec).string();
  if (where.find("/usb") != std::string::npos) return "usb";
  if (where.find("/mmc_host/") != std::string::npos) return "mmc";
  return "";
}

// "major:minor" of the disk and of each of its partitions; also notes whether any of them is held.
std::set<std::string> device_numbers(const fs::path& block, bool& held) {
  std::set<std::string> numbers{first_line(block / "dev")};
  held = has_entries(block / "holders");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(block, ec)) {
    if (!fs::exists(entry.path() / "partition", ec)) continue;
    numbers.insert(first_line(entry.path() / "dev"));
    held = held || has_entries(entry.path() / "holders");
  }
  return numbers;
}

void add_mounts(DiskFacts& facts, const std::set<std::string>& numbers, const fs::path& mountinfo) {
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, number, root, mount_point;
    if (!(fields >> id >> parent >> number >> root >> mount_point) || !numbers.contains(number)) continue;
    facts.mount_points.push_back(mount_point);
    facts.holds_root = facts.holds_root || mount_point == "/";
  }
}

}  // namespace

DiskFacts read_disk_facts(std::string_view name, const fs::path& sys, const fs::path& mountinfo) {
  DiskFacts facts;
  const fs::path block = sys / "class" / "block" / std::string(name);
  std::error_code ec;
  facts.present = fs::exists(block, ec);
  if (!facts.present) return facts;
  facts.partition = fs::exists(block / "partition", ec);
  facts.loop = fs::exists(block / "loop", ec);
  facts.removable = first_line(block / "removable") == "1";
  facts.bus = bus_of(block);
  facts.emmc = fs::exists(sys / "class" / "block" / (std::string(name) + "boot0"), ec);
  facts.size_bytes = number_in(block / "size") * 512;
  add_mounts(facts, device_numbers(block, facts.held), mountinfo);
  return facts;
}

Result<void> judge_disk(const DiskFacts& facts, const tarnwick_core::protocol::TicketDevice& device,
                        std::uint64_t expect_bytes, bool loops_allowed) {
  if (!facts.present || facts.size_bytes == 0) return fail("EF-MEDIA-REMOVED", "no card in " + device.os_path);
  if (facts.partition) return fail("EF-HELPER-DENIED", "not a whole disk");
  if (facts.holds_root) return fail("EF-HELPER-DENIED", "system disk");
  const bool card = facts.removable || facts.bus == "usb" || (facts.bus == "mmc" && !facts.emmc);
  if (facts.loop ? !loops_allowed : !card) return fail("EF-HELPER-DENIED", "not a removable disk");
  if (!facts.mount_points.empty()) return fail("EF-MEDIA-BUSY", "mounted at " + facts.mount_points.front());
  if (facts.held) return fail("EF-MEDIA-BUSY", "in use by another block device");
  if (device.capacity_bytes != facts.size_bytes) {
    return fail("EF-HELPER-MISMATCH",
                "capacity " + std::to_string(facts.size_bytes) + ", confirmed " +
                    (device.capacity_bytes ? std::to_string(*device.capacity_bytes) : std::string("unknown")));
  }
  if (facts.size_bytes < expect_bytes) {
    return fail("EF-MEDIA-TOOSMALL",
                "capacity " + std::to_string(facts.size_bytes) + ", image " + std::to_string(expect_bytes));
  }
  return {};
}

}  // namespace tarnwick_helper
