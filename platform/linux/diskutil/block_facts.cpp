/*
 * Turns lsblk's JSON listing into a tree of BlockDev records. read_block_devices either parses a
 * recorded file named by the environment, as it stands, or runs lsblk, parses its output, fills
 * gaps by probing, and then takes disk vendor and model from sysfs. Each field has a tolerant
 * reader that gives empty or absent on a missing or wrongly typed value, and non-object entries
 * are skipped.
 */
#include "block_facts.h"

#include <fstream>
#include <iterator>

#include "blkid_probe.h"
#include "core/debug_text.h"
#include "core/json.h"
#include "core/process_run.h"
#include "platform/linux/blockdev/disk_identity.h"

namespace tarnwick_standin {

namespace {

using tarnwick_core::json::Value;

// lsblk names each JSON key after its column in lower case, which is what device_of looks keys up
// by.
constexpr const char* lsblk_columns =
    "NAME,KNAME,PATH,TYPE,SIZE,RM,HOTPLUG,TRAN,VENDOR,MODEL,MOUNTPOINTS,FSTYPE,FSVER,LABEL,FSAVAIL,PTTYPE,PARTTYPE,"
    "PARTTYPENAME";

std::string text_of(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  // Vendors pad their names with blanks.
  std::string s = tarnwick_core::debug_text::utf8_lossy(it->get<std::string>());
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

bool flag_of(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Flags may arrive as booleans, numbers or texts; true, a nonzero number, "1" or "true" count as
  // set, and anything else as unset.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  if (it->is_string()) return it->get<std::string>() == "1" || it->get<std::string>() == "true";
  return false;
}

std::optional<std::uint64_t> size_of(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (!it->is_string()) return std::nullopt;
  const std::string s = it->get<std::string>();
  // Nineteen digits always fit in 64 bits, so stoull cannot throw here; a 20-digit text is treated
  // as absent.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return std::nullopt;
  return std::stoull(s);
}

std::vector<std::string> mountpoints_of(const Value& obj) {
  std::vector<std::string> out;
  // Non-string entries in the array are skipped, so a device without mounts gives an empty list.
  if (auto it = obj.find("mountpoints"); it != obj.end() && it->is_array()) {
    for (const Value& m : *it) {
      if (m.is_string()) out.push_back(tarnwick_core::debug_text::utf8_lossy(m.get<std::string>()));
    }
  } else if (std::string single = text_of(obj, "mountpoint"); !single.empty()) {
    out.push_back(single);
  }
  return out;
}

BlockDev device_of(const Value& obj) {
  BlockDev d;
  // The kernel name is preferred because name_from_kernel uses it to find the device under
  // /sys/class/block.
  d.name = text_of(obj, "kname");
  if (d.name.empty()) d.name = text_of(obj, "name");
  d.path = text_of(obj, "path");
  if (d.path.empty()) d.path = "/dev/" + d.name;
  d.type = text_of(obj, "type");
  d.size = size_of(obj, "size");
  d.rm = flag_of(obj, "rm");
  d.hotplug = flag_of(obj, "hotplug");
  d.tran = text_of(obj, "tran");
  d.vendor = text_of(obj, "vendor");
  d.model = text_of(obj, "model");
  d.mountpoints = mountpoints_of(obj);
  d.fstype = text_of(obj, "fstype");
  d.fsver = text_of(obj, "fsver");
  d.label = text_of(obj, "label");
  d.fsavail = size_of(obj, "fsavail");
  d.pttype = text_of(obj, "pttype");
  d.parttype = text_of(obj, "parttype");
  d.parttypename = text_of(obj, "parttypename");
  if (auto it = obj.find("children"); it != obj.end() && it->is_array()) {
    for (const Value& child : *it) {
      if (child.is_object()) d.children.push_back(device_of(child));
    }
  }
  return d;
}

std::expected<std::string, std::string> run_lsblk() {
  auto run = tarnwick_core::process::run_captured("lsblk", {"--json", "--bytes", "-o", lsblk_columns});
  if (!run) return std::unexpected("lsblk: " + run.error());
  // A nonzero exit or a signal becomes the error, so partial output is never parsed.
  if (!run->exit.success()) return std::unexpected("lsblk " + tarnwick_core::process::describe(run->exit));
  return std::move(run->out);
}

// The write helper checks a disk's name from the kernel's own records before writing it; lsblk may
// take it from elsewhere (udev), so the listing takes it from the same records.
void name_from_kernel(std::vector<BlockDev>& devices) {
  for (auto& d : devices) {
    // Only whole disks are renamed; partitions and loops keep what lsblk gave.
    if (d.type != "disk") continue;
    auto id = tarnwick_linux::read_disk_identity(d.name);
    d.vendor = std::move(id.vendor);
    d.model = std::move(id.model);
  }
}

}  // namespace

std::expected<std::vector<BlockDev>, std::string> parse_lsblk_json(std::string_view text) {
  auto doc = tarnwick_core::json::parse_strict(text);
  if (!doc) return std::unexpected("lsblk output: " + doc.error());
  // find is only called on an object; any other document shape gives the same error as a missing
  // array.
  auto it = doc->is_object() ? doc->find("blockdevices") : doc->end();
  if (!doc->is_object() || it == doc->end() || !it->is_array()) {
    return std::unexpected("lsblk output: no \"blockdevices\" array");
  }
  std::vector<BlockDev> out;
  for (const Value& obj : *it) {
    if (obj.is_object()) out.push_back(device_of(obj));
  }
  return out;
}

std::expected<std::vector<BlockDev>, std::string> read_block_devices() {
  if (const char* recorded = std::getenv(recorded_lsblk_env)) {
    std::ifstream in(recorded, std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot read ") + recorded);
    // A recording is taken as it stands: nothing is probed and no sysfs file is read.
    return parse_lsblk_json(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  auto text = run_lsblk();
  if (!text) return std::unexpected(text.error());
  auto devices = parse_lsblk_json(*text);
  if (devices) {
    // Probing never sets vendor or model, so renaming afterwards overwrites only lsblk's values.
    complete_by_probing(*devices);
    name_from_kernel(*devices);
  }
  return devices;
}

}  // namespace tarnwick_standin
