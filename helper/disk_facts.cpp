#include "helper/disk_facts.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <ranges>

#include "core/disk_sequence.h"
#include "core/enumerate_macos.h"
#include "platform/linux/blockdev/disk_identity.h"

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

// The disk itself and each of its partitions: their device numbers; also whether any of them is held.
void add_members(DiskFacts& facts, const fs::path& block) {
  facts.number = first_line(block / "dev");
  facts.numbers.insert(facts.number);
  facts.held = has_entries(block / "holders");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(block, ec)) {
    if (!fs::exists(entry.path() / "partition", ec)) continue;
    facts.numbers.insert(first_line(entry.path() / "dev"));
    facts.held = facts.held || has_entries(entry.path() / "holders");
  }
}

// The listing names a disk as the program shows it; a disk without any name gets the program's own
// word for that.
std::string listed_model(const tarnwick_linux::DiskIdentity& id, bool loop) {
  if (loop) return std::string(tarnwick_linux::loop_media_name);
  const std::string joined = tarnwick_linux::media_name(id.vendor, id.model);
  return joined.empty() ? std::string(tarnwick_core::enumerate::macos::unknown_media_name) : joined;
}

// Mount points escape blanks, tabs, line ends and backslashes as three octal digits.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool octal = text[i] == '\\' && i + 3 < text.size() &&
                       std::ranges::all_of(text.substr(i + 1, 3), [](char c) { return c >= '0' && c <= '7'; });
    if (!octal) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
    i += 3;
  }
  return out;
}

std::string_view as_view(auto&& range) { return std::string_view(range.begin(), range.end()); }

// The kernel separates fields by single blanks and escapes the blanks inside them; any other
// character, a form feed or a carriage return included, belongs to the field.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (auto field : line | std::views::split(' ')) fields.push_back(as_view(field));
  return fields;
}

}  // namespace

bool DiskFacts::holds_root() const {
  return std::ranges::any_of(mounts, [](const Mount& m) { return m.point == "/"; });
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> out;
  for (auto line : text | std::views::split('\n')) {
    const std::vector<std::string_view> fields = fields_of(as_view(line));
    // Optional fields run up to a lone "-"; the file system type and the source follow it.
    const auto separator =
        std::ranges::find(fields.begin() + std::min<std::size_t>(fields.size(), 5), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - separator < 3) continue;
    Mount m;
    if (std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), m.id).ec != std::errc{}) continue;
    m.number = std::string(fields[2]);
    m.point = unescaped(fields[4]);
    m.source = unescaped(separator[2]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Mount> mounts_of(const DiskFacts& facts, const std::vector<Mount>& all) {
  std::vector<Mount> out;
  // The source is only text that whoever mounted chose: a tmpfs may call itself /dev/sdb1. A file
  // system with a device number of its own (btrfs) is not found here; the exclusive open of the
  // card then finds it busy.
  std::ranges::copy_if(all, std::back_inserter(out), [&](const Mount& m) { return facts.numbers.contains(m.number); });
  return out;
}

std::vector<Mount> read_mounts_of(const DiskFacts& facts, const fs::path& mountinfo) {
  std::ifstream in(mountinfo);
  return mounts_of(facts, parse_mountinfo(std::string(std::istreambuf_iterator<char>(in), {})));
}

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
  auto id = tarnwick_linux::read_disk_identity(name, sys);
  facts.model = listed_model(id, facts.loop);
  facts.serial = std::move(id.serial);
  add_members(facts, block);
  facts.mounts = read_mounts_of(facts, mountinfo);
  // Read last: the chosen card was in place before these facts were read, so when the name still
  // shows its number now, every fact above is that card's.
  facts.diskseq = tarnwick_core::media::read_disk_sequence(name, sys);
  return facts;
}

Result<void> check_capacity(std::uint64_t size_bytes, const tarnwick_core::protocol::TicketDevice& device) {
  if (device.capacity_bytes == size_bytes) return {};
  return fail("EF-HELPER-MISMATCH",
              "capacity " + std::to_string(size_bytes) + ", confirmed " +
                  (device.capacity_bytes ? std::to_string(*device.capacity_bytes) : std::string("unknown")));
}

Result<void> judge_disk(const DiskFacts& facts, const tarnwick_core::protocol::TicketDevice& device,
                        std::optional<std::uint64_t> diskseq, std::uint64_t expect_bytes, bool loops_allowed) {
  if (!facts.present || facts.size_bytes == 0) return fail("EF-MEDIA-REMOVED", "no card in " + device.os_path);
  if (facts.partition) return fail("EF-HELPER-DENIED", "not a whole disk");
  if (facts.holds_root()) return fail("EF-HELPER-DENIED", "system disk");
  const bool card = facts.removable || facts.bus == "usb" || (facts.bus == "mmc" && !facts.emmc);
  if (facts.loop ? !loops_allowed : !card) return fail("EF-HELPER-DENIED", "not a removable disk");
  // Another card in the same place is refused before anything on it is touched, unmounting included.
  if (auto ok = check_capacity(facts.size_bytes, device); !ok) return ok;
  if (device.model != facts.model) {
    return fail("EF-HELPER-MISMATCH", "model \"" + facts.model + "\", confirmed \"" + device.model + "\"");
  }
  if (device.serial && *device.serial != facts.serial) {
    return fail("EF-HELPER-MISMATCH", "serial \"" + facts.serial + "\", confirmed \"" + *device.serial + "\"");
  }
  // Same size, name and no serial: only the sequence number shows that the card was changed.
  if (diskseq && facts.diskseq != diskseq) {
    return fail("EF-HELPER-MISMATCH", "diskseq " + (facts.diskseq ? std::to_string(*facts.diskseq) : "none") +
                                          ", confirmed " + std::to_string(*diskseq));
  }
  if (facts.held) return fail("EF-MEDIA-BUSY", "in use by another block device");
  if (facts.size_bytes < expect_bytes) {
    return fail("EF-MEDIA-TOOSMALL",
                "capacity " + std::to_string(facts.size_bytes) + ", image " + std::to_string(expect_bytes));
  }
  return {};
}

}  // namespace tarnwick_helper
