/*
 * Runs the disk utility, turns its property-list output into raw disk and partition records, and
 * maps each whole disk to a media device. survey() lists the whole disks with their partitions and
 * finds the whole disks holding "/" and the application-data folder. describe_listed then walks
 * the whole disks in listing order and calls describe_disk for each, which runs one info query per
 * disk and, for a non-internal disk, a second one for its first partition. Along the way,
 * system_disks is shared and grows, so whether a disk counts as a system disk depends on the disks
 * described before it. map_disk turns each finished record into the device the rest of the program
 * sees.
 */
#include "core/enumerate_macos.h"

#include <algorithm>
#include <initializer_list>

#include "core/ascii.h"
#include "core/debug_text.h"
#include "core/plist.h"
#include "core/process_run.h"
#include "core/text.h"

namespace tarnwick_core::enumerate::macos {

namespace {

using plist::Dict;
using plist::Plist;
using Keys = std::initializer_list<std::string_view>;

// Null both when the key is missing and when it holds something other than a string.
const std::string* string_at(const Dict& d, std::string_view key) {
  const Plist* v = plist::find(d, key);
  return v ? v->string() : nullptr;
}

// Keys are tried in the given order. A key present with a non-string value is passed over, and the
// first string found is copied out.
std::optional<std::string> first_string(const Dict& d, Keys keys) {
  for (auto key : keys) {
    if (const std::string* s = string_at(d, key)) return *s;
  }
  return std::nullopt;
}

// The first key holding a number ends the search, even when that number is negative.
std::optional<std::int64_t> first_number(const Dict& d, Keys keys) {
  for (auto key : keys) {
    const Plist* v = plist::find(d, key);
    // A key that holds something other than a number does not end the search; the next key is
    // tried.
    if (auto n = v ? v->number() : std::nullopt) return n;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_size(const Dict& d, Keys keys) {
  auto n = first_number(d, keys);
  // A negative first number gives none rather than falling back to a later key, because
  // first_number has already stopped: with "DiskSize" = -1 and "Size" = 500, the result is none.
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// True only for a boolean true. A missing key, a false value, or a string such as "true" all give
// false.
bool is_true(const Dict& d, std::string_view key) {
  const Plist* v = plist::find(d, key);
  const bool* b = v ? v->boolean() : nullptr;
  return b && *b;
}

// The first key present as a boolean or a string decides.
bool removable_of(const Dict& d) {
  // A string value is compared case-insensitively: "Removable" gives true, while "Fixed" gives
  // false and ends the search. A key holding neither a boolean nor a string is skipped.
  for (auto key : {"RemovableMedia", "Removable", "MediaRemovable"}) {
    const Plist* v = plist::find(d, key);
    if (!v) continue;
    if (const bool* b = v->boolean()) return *b;
    if (const std::string* s = v->string()) return ascii::to_lower(*s) == "removable";
  }
  return false;
}

RawMacPartition partition_from(const Plist& item) {
  RawMacPartition p;
  const Dict* d = item.dict();
  // A non-dictionary item still yields a record, with empty identifier and content and every
  // optional unset, so the result keeps one entry per array item.
  if (!d) return p;
  // fs_kind and used_bytes stay unset here. Only fill_partition_fingerprint sets them, and only
  // for the first partition of a non-internal disk.
  p.device_identifier = first_string(*d, {"DeviceIdentifier"}).value_or("");
  p.content = first_string(*d, {"Content"}).value_or("");
  p.mount_point = first_string(*d, {"MountPoint"});
  p.volume_name = first_string(*d, {"VolumeName"});
  p.size_bytes = first_size(*d, {"Size"});
  return p;
}

std::vector<RawMacPartition> partitions_of(const Dict& entry) {
  std::vector<RawMacPartition> out;
  const Plist* v = plist::find(entry, "Partitions");
  // A missing or non-array "Partitions" gives an empty list.
  if (const plist::Array* items = v ? v->array() : nullptr) {
    for (const Plist& item : *items) out.push_back(partition_from(item));
  }
  return out;
}

media::Bus bus_of(const RawMacDisk& disk) {
  // Internal wins over the protocol, so an internal disk on a USB protocol reports internal. The
  // protocol checks below are exact and case-sensitive, so "usb" gives unknown.
  if (disk.internal) return media::Bus::internal;
  const std::string& p = disk.bus_protocol;
  if (p == "USB") return media::Bus::usb;
  if (p == "SD" || p == "MMC" || p == "Secure Digital") return media::Bus::sd_reader;
  if (p == "Thunderbolt") return media::Bus::thunderbolt;
  return media::Bus::unknown;
}

std::optional<media::ContentFingerprint> fingerprint_of(const std::vector<RawMacPartition>& partitions) {
  for (const auto& p : partitions) {
    // A partition with no volume name, mount point or filesystem kind is skipped. The first one
    // that has any of these gives the fingerprint, with its content text as the filesystem
    // fallback when fs_kind is unset.
    if (!p.volume_name && !p.mount_point && !p.fs_kind) continue;
    return media::ContentFingerprint{p.fs_kind ? *p.fs_kind : fs_kind_short(p.content), p.volume_name, p.used_bytes};
  }
  return std::nullopt;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::vector<RawMacPartition> listed_partitions(const DiskListing& listing, std::string_view whole_disk) {
  // The first entry with that name is used; a missing name gives an empty list.
  for (const auto& [name, partitions] : listing.partitions) {
    if (name == whole_disk) return partitions;
  }
  return {};
}

}  // namespace

// All three failures (cannot start, non-zero exit, bad UTF-8) share one code. Only successful,
// valid output is returned, moved out of the run result.
Result<std::string> run_diskutil(const std::vector<std::string>& args, const std::string& tool) {
  auto run = process::run_captured(tool, args);
  if (!run) return fail("EF-MEDIA-NONE", "diskutil: " + run.error());
  if (!run->exit.success()) {
    return fail("EF-MEDIA-NONE", "diskutil " + debug_text::quoted_list(args) + " exit " + process::describe(run->exit));
  }
  if (auto bad = text::invalid_utf8_at(run->out)) {
    return fail("EF-MEDIA-NONE", "invalid utf-8 sequence from index " + std::to_string(*bad));
  }
  return std::move(run->out);
}

// Only a parse failure is an error. A root that is not a dictionary gives an empty listing.
Result<DiskListing> parse_list_plist(std::string_view text) {
  auto root = plist::parse(text);
  if (!root) return std::unexpected(root.error());
  DiskListing out;
  const Dict* d = root->dict();
  if (!d) return out;
  if (const Plist* whole = plist::find(*d, "WholeDisks"); whole && whole->array()) {
    for (const Plist& item : *whole->array()) {
      // Entries that are not strings are dropped.
      if (const std::string* name = item.string()) out.whole_disks.push_back(*name);
    }
  }
  if (const Plist* all = plist::find(*d, "AllDisksAndPartitions"); all && all->array()) {
    for (const Plist& item : *all->array()) {
      const Dict* entry = item.dict();
      const std::string* name = entry ? string_at(*entry, "DeviceIdentifier") : nullptr;
      // Entries without a DeviceIdentifier are dropped. The rest keep their listing order, keyed
      // by identifier.
      if (name) out.partitions.emplace_back(*name, partitions_of(*entry));
    }
  }
  return out;
}

Result<RawMacDisk> parse_disk_info(std::string_view text) {
  auto root = plist::parse(text);
  if (!root) return std::unexpected(root.error());
  const Dict* d = root->dict();
  const std::string* id = d ? string_at(*d, "DeviceIdentifier") : nullptr;
  // The identifier is the only required field; every other field falls back to a default.
  if (!id) return fail("EF-CATALOG-BAD", "info: no DeviceIdentifier");
  RawMacDisk disk;
  disk.device_identifier = *id;
  disk.media_name = first_string(*d, {"MediaName", "Device / Media Name", "Device/Media Name"})
                        .value_or(std::string(unknown_media_name));
  // A negative size under the first key that holds a number leaves the size unset.
  disk.size_bytes = first_size(*d, {"DiskSize", "TotalSize", "Size"});
  disk.bus_protocol = first_string(*d, {"BusProtocol", "Protocol"}).value_or("");
  // Either flag marks the disk internal.
  disk.internal = is_true(*d, "Internal") || is_true(*d, "OSInternal");
  disk.removable = removable_of(*d);
  disk.ejectable = is_true(*d, "Ejectable");
  disk.apfs_physical_store = first_string(*d, {"APFSPhysicalStore", "APFS Physical Store"});
  return disk;
}

std::optional<std::string> whole_disk_for_path(std::string_view path, const std::string& tool) {
  auto text = run_diskutil({"info", "-plist", std::string(path)}, tool);
  if (!text) return std::nullopt;
  auto root = plist::parse(*text);
  const Dict* d = root ? root->dict() : nullptr;
  if (!d) return std::nullopt;
  // The physical store is preferred over the identifier, so a volume on a store "disk0s2" is
  // traced to "disk0". Any failed query or parse gives none.
  if (auto store = first_string(*d, {"APFSPhysicalStore", "APFS Physical Store"})) return whole_disk_of(*store);
  if (const std::string* id = string_at(*d, "DeviceIdentifier")) return whole_disk_of(*id);
  return std::nullopt;
}

std::string whole_disk_of(std::string_view name) {
  constexpr std::string_view prefix = "disk";
  if (!name.starts_with(prefix)) return std::string(name);
  std::size_t end = prefix.size();
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  return std::string(end > prefix.size() ? name.substr(0, end) : name);
}

void fill_partition_fingerprint(RawMacPartition& partition, std::string_view info_text) {
  auto root = plist::parse(info_text);
  if (!root) return;
  const Dict* d = root->dict();
  std::optional<std::string> fs_name;
  // Personality keys come first, then name keys, in that order.
  if (d) fs_name = first_string(*d, {"FilesystemPersonality", "FileSystemPersonality", "FilesystemName", "FileSystem"});
  // Set whenever the text parses, even when the root is not a dictionary, by falling back to the
  // partition's listed content.
  partition.fs_kind = fs_kind_short(fs_name ? *fs_name : partition.content);
  if (!d) return;
  const auto free_space = first_number(*d, {"VolumeFreeSpace", "FreeSpace"});
  if (partition.size_bytes && free_space && *free_space >= 0) {
    const auto free_bytes = static_cast<std::uint64_t>(*free_space);
    // Used space is the size minus the free space, floored at zero: with size 1000 and free 300 it
    // is 700, and with free 1200 it is 0. A negative free space leaves it unset.
    partition.used_bytes = *partition.size_bytes > free_bytes ? *partition.size_bytes - free_bytes : 0;
  }
  // The info query fills only what the listing left empty.
  if (!partition.volume_name) partition.volume_name = first_string(*d, {"VolumeName"});
  if (!partition.mount_point) partition.mount_point = first_string(*d, {"MountPoint"});
}

std::string fs_kind_short(std::string_view fs_name) {
  auto has = [fs_name](std::string_view part) { return fs_name.find(part) != std::string_view::npos; };
  // Matching is by substring, and order matters. "MS-DOS FAT32" gives "FAT32" before the broader
  // "FAT" test can match, and "ExFAT" contains "FAT", so it is checked first too. "MS-DOS FAT16"
  // gives "FAT".
  if (has("FAT32")) return "FAT32";
  if (has("ExFAT") || has("exFAT")) return "exFAT";
  if (has("APFS")) return "APFS";
  if (has("NTFS")) return "NTFS";
  if (has("MS-DOS") || has("FAT")) return "FAT";
  // An unrecognised name is returned unchanged; only an empty name gets the fixed text below.
  if (!fs_name.empty()) return std::string(fs_name);
  return "\u672A\u8BC6\u522B";
}

media::MediaDevice map_disk(const RawMacDisk& disk, const std::vector<std::string>& system_disks,
                            const std::optional<std::string>& app_data_disk) {
  media::MediaDevice d;
  d.position_id = disk.device_identifier;
  // The raw device node, as in "/dev/rdisk4" for "disk4".
  d.os_path = "/dev/r" + disk.device_identifier;
  d.model = disk.media_name;
  d.capacity_bytes = disk.size_bytes;
  d.bus = bus_of(disk);
  // Either flag makes the device removable.
  d.removable = disk.removable || disk.ejectable;
  d.is_system = contains(system_disks, disk.device_identifier);
  d.whole = true;
  // Only an exact whole-disk name matches.
  d.hosts_app_data = app_data_disk && *app_data_disk == disk.device_identifier;
  d.fingerprint = fingerprint_of(disk.partitions);
  return d;
}

Result<RawMacDisk> MacosEnumerator::describe_disk(const std::string& name, const DiskListing& listing,
                                                  std::vector<std::string>& system_disks) const {
  auto text = run_diskutil({"info", "-plist", name}, tool_);
  if (!text) return std::unexpected(text.error());
  auto disk = parse_disk_info(*text);
  if (!disk) return disk;
  // A disk whose APFS physical store lies on a known system disk is itself a system disk. This
  // holds only when that store's disk was found by survey() or listed earlier.
  if (disk->apfs_physical_store && contains(system_disks, whole_disk_of(*disk->apfs_physical_store))) {
    system_disks.push_back(disk->device_identifier);
  }
  // Partitions come from the listing under the queried name, not from the info text.
  disk->partitions = listed_partitions(listing, name);
  // One extra query, for the first partition of a non-internal disk only. If that query fails, the
  // partition stays as listed.
  if (!disk->internal && !disk->partitions.empty()) {
    RawMacPartition& first = disk->partitions.front();
    if (!first.device_identifier.empty()) {
      if (auto info = run_diskutil({"info", "-plist", first.device_identifier}, tool_)) {
        fill_partition_fingerprint(first, *info);
      }
    }
  }
  // A partition mounted at "/" marks the whole disk as a system disk for itself and for every disk
  // described after it.
  const bool holds_root = std::ranges::any_of(
      disk->partitions, [](const RawMacPartition& p) { return p.mount_point && *p.mount_point == "/"; });
  if (holds_root) system_disks.push_back(disk->device_identifier);
  return disk;
}

Result<MacosEnumerator::Survey> MacosEnumerator::survey() const {
  auto list_text = run_diskutil({"list", "-plist"}, tool_);
  if (!list_text) return std::unexpected(list_text.error());
  auto listing = parse_list_plist(*list_text);
  if (!listing) return std::unexpected(listing.error());
  // system_disks starts empty and gets the root's whole disk only when that lookup succeeds.
  // Failed root or application-data lookups do not fail the survey.
  Survey out{std::move(*listing), {}, std::nullopt};
  if (auto root_disk = whole_disk_for_path("/", tool_)) out.system_disks.push_back(*root_disk);
  // The folder path is converted to UTF-8 lossily before it is queried.
  out.app_data_disk = whole_disk_for_path(debug_text::utf8_lossy(app_data_dir_.native()), tool_);
  return out;
}

Result<std::vector<media::MediaDevice>> MacosEnumerator::describe_listed(std::optional<std::string_view> only) const {
  // Each call takes a fresh survey, so the disks are read as they stand at that call.
  auto survey = this->survey();
  if (!survey) return std::unexpected(survey.error());
  std::vector<media::MediaDevice> devices;
  for (const std::string& name : survey->listing.whole_disks) {
    auto disk = describe_disk(name, survey->listing, survey->system_disks);
    // A disk before the one looked up is read only for the system disks it adds; one that cannot be
    // read now (taken away since the listing) adds nothing.
    if (only && name != *only) continue;
    // Without `only`, any disk that cannot be read fails the whole enumeration.
    if (!disk) return std::unexpected(disk.error());
    devices.push_back(map_disk(*disk, survey->system_disks, survey->app_data_disk));
    // Disks listed after the one looked up are never queried.
    if (only) break;
  }
  return devices;
}

Result<std::vector<media::MediaDevice>> MacosEnumerator::enumerate() { return describe_listed(std::nullopt); }

Result<std::optional<media::MediaDevice>> MacosEnumerator::find(const std::string& position_id) {
  auto devices = describe_listed(position_id);
  if (!devices) return std::unexpected(devices.error());
  // Empty means the name is not among the listed whole disks.
  if (devices->empty()) return std::optional<media::MediaDevice>();
  return std::optional(std::move(devices->front()));
}

}  // namespace tarnwick_core::enumerate::macos
