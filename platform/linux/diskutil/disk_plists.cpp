/*
 * Builds the disk utility's property-list answers from the BlockDev tree. list_plist walks the
 * top-level disks (and loops when enabled) with their direct partitions. info_by_name finds a
 * whole disk, or a partition at any depth, by kernel name. info_by_path picks the top-level device
 * whose own or a descendant's mount point is the longest one containing the path. attachment_of
 * derives bus, internal, removable and ejectable from lsblk's removable, hotplug and transport
 * facts; dictionary keys are appended in the order they are written.
 */
#include "disk_plists.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/linux/blockdev/disk_identity.h"

namespace tarnwick_standin {

namespace {

using tarnwick_core::enumerate::plist::Array;
using tarnwick_core::enumerate::plist::Dict;
using tarnwick_core::enumerate::plist::Plist;

// How the disk utility would describe a disk's attachment.
struct Attachment {
  std::string bus_protocol;
  bool internal = false;
  bool removable = false;
  bool ejectable = false;
  std::string media_name;
};

Plist text(std::string s) { return Plist{std::move(s)}; }
// Plist integers are signed 64-bit, so sizes above INT64_MAX are clamped rather than wrapping
// negative.
Plist number(std::uint64_t n) { return Plist{static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))}; }
Plist flag(bool b) { return Plist{b}; }

bool is_whole(const BlockDev& d) { return d.type == "disk" || d.type == "loop"; }

bool is_listed(const BlockDev& d, bool list_loops) { return d.type == "disk" || (d.type == "loop" && list_loops); }

bool holds_root(const BlockDev& d) {
  if (std::ranges::find(d.mountpoints, "/") != d.mountpoints.end()) return true;
  // Recurses, so a root mounted on a partition, or deeper, marks the whole disk as the system
  // disk.
  return std::ranges::any_of(d.children, holds_root);
}

// eMMC chips show their boot areas as sibling disks; an SD card has none.
bool is_emmc(const BlockDev& disk, const std::vector<BlockDev>& roots) {
  // Example: a disk named mmcblk0 counts as eMMC when a top-level device mmcblk0boot0 exists.
  return std::ranges::any_of(roots, [&](const BlockDev& d) { return d.name == disk.name + "boot0"; });
}

std::string protocol_word(std::string_view tran) {
  if (tran == "usb") return "USB";
  if (tran == "mmc") return "Secure Digital";
  if (tran == "sata") return "SATA";
  if (tran == "ata") return "ATA";
  if (tran == "nvme") return "PCI-Express";
  if (tran == "sas") return "SAS";
  if (tran == "spi") return "SPI";
  if (tran.empty()) return "Virtual Interface";
  return std::string(tran);
}

Attachment attachment_of(const BlockDev& disk, const Devices& devices) {
  Attachment a;
  const bool system = holds_root(disk);
  if (disk.type == "loop") {
    // Listed only on request, as a card in a USB reader, so that tests can write a real device.
    a.bus_protocol = devices.list_loops ? "USB" : "Disk Image";
    a.internal = system;
    // A loop holding the root file system is internal and never removable, even with the switch
    // on.
    a.removable = devices.list_loops && !system;
    a.ejectable = a.removable;
    a.media_name = tarnwick_linux::loop_media_name;
    return a;
  }
  // Example: a USB reader with rm set and no root mount gives removable and ejectable, not
  // internal; a SATA disk holding "/" gives internal, not removable or ejectable; an mmc disk with
  // boot areas is a card only if rm is set.
  const bool card = disk.rm || (disk.tran == "mmc" && !is_emmc(disk, devices.roots));
  const bool external = card || disk.hotplug || disk.tran == "usb";
  a.bus_protocol = protocol_word(disk.tran);
  a.internal = system || !external;
  a.removable = card;
  // Holding the root always makes a disk internal, so a system disk is never ejectable.
  a.ejectable = external && !a.internal;
  a.media_name = tarnwick_linux::media_name(disk.vendor, disk.model);
  return a;
}

std::string scheme_word(std::string_view pttype) {
  if (pttype == "gpt") return "GUID_partition_scheme";
  if (pttype == "dos") return "FDisk_partition_scheme";
  return std::string(pttype);
}

std::string filesystem_name(const BlockDev& p) {
  // Example: fstype "vfat" with fsver "FAT32" gives "MS-DOS FAT32"; an fsver not starting with
  // "FAT" gives plain "MS-DOS".
  if (p.fstype == "vfat") return p.fsver.starts_with("FAT") ? "MS-DOS " + p.fsver : "MS-DOS";
  if (p.fstype == "exfat") return "ExFAT";
  if (p.fstype == "ntfs") return "NTFS";
  if (p.fstype == "apfs") return "APFS";
  if (p.fstype == "hfsplus") return "Mac OS Extended";
  return p.fstype;
}

std::string filesystem_type(const BlockDev& p) { return p.fstype == "vfat" ? "msdos" : p.fstype; }

// The readable type name wins; otherwise the raw code or GUID from lsblk or probing is used.
std::string partition_content(const BlockDev& p) { return p.parttypename.empty() ? p.parttype : p.parttypename; }

void add_sizes(Dict& d, const BlockDev& dev) {
  if (dev.size) {
    d.emplace_back("Size", number(*dev.size));
    d.emplace_back("TotalSize", number(*dev.size));
  }
}

Plist listed_partition(const BlockDev& p) {
  Dict d;
  d.emplace_back("Content", text(partition_content(p)));
  d.emplace_back("DeviceIdentifier", text(p.name));
  // Only the first of several mount points is reported.
  if (!p.mountpoints.empty()) d.emplace_back("MountPoint", text(p.mountpoints.front()));
  if (p.size) d.emplace_back("Size", number(*p.size));
  if (!p.label.empty()) d.emplace_back("VolumeName", text(p.label));
  return Plist{std::move(d)};
}

Plist listed_disk(const BlockDev& disk) {
  Array partitions;
  for (const auto& p : disk.children) {
    // Only direct children of type part appear; deeper entries are left out.
    if (p.type == "part") partitions.push_back(listed_partition(p));
  }
  Dict d;
  d.emplace_back("Content", text(scheme_word(disk.pttype)));
  d.emplace_back("DeviceIdentifier", text(disk.name));
  d.emplace_back("OSInternal", flag(false));
  d.emplace_back("Partitions", Plist{std::move(partitions)});
  if (disk.size) d.emplace_back("Size", number(*disk.size));
  return Plist{std::move(d)};
}

Plist disk_info(const BlockDev& disk, const Devices& devices) {
  const Attachment a = attachment_of(disk, devices);
  Dict d;
  d.emplace_back("BusProtocol", text(a.bus_protocol));
  d.emplace_back("Content", text(scheme_word(disk.pttype)));
  d.emplace_back("DeviceIdentifier", text(disk.name));
  d.emplace_back("DeviceNode", text(disk.path));
  d.emplace_back("Ejectable", flag(a.ejectable));
  d.emplace_back("Internal", flag(a.internal));
  if (!a.media_name.empty()) d.emplace_back("MediaName", text(a.media_name));
  d.emplace_back("OSInternal", flag(false));
  d.emplace_back("RemovableMedia", flag(a.removable));
  d.emplace_back("Removable", flag(a.removable));
  add_sizes(d, disk);
  // A disk with no transport counts as virtual, like a loop.
  d.emplace_back("VirtualOrPhysical", text(disk.type == "loop" || disk.tran.empty() ? "Virtual" : "Physical"));
  d.emplace_back("WholeDisk", flag(true));
  return Plist{std::move(d)};
}

Plist partition_info(const BlockDev& p, const BlockDev& disk) {
  Dict d;
  d.emplace_back("Content", text(partition_content(p)));
  d.emplace_back("DeviceIdentifier", text(p.name));
  d.emplace_back("DeviceNode", text(p.path));
  if (!p.fstype.empty()) {
    d.emplace_back("FilesystemName", text(filesystem_name(p)));
    d.emplace_back("FilesystemType", text(filesystem_type(p)));
  }
  if (p.fsavail) d.emplace_back("FreeSpace", number(*p.fsavail));
  if (!p.mountpoints.empty()) d.emplace_back("MountPoint", text(p.mountpoints.front()));
  d.emplace_back("ParentWholeDisk", text(disk.name));
  add_sizes(d, p);
  if (p.fsavail) d.emplace_back("VolumeFreeSpace", number(*p.fsavail));
  if (!p.label.empty()) d.emplace_back("VolumeName", text(p.label));
  d.emplace_back("WholeDisk", flag(false));
  return Plist{std::move(d)};
}

const BlockDev* find_partition(const BlockDev& under, std::string_view name) {
  for (const auto& child : under.children) {
    if (child.type == "part" && child.name == name) return &child;
    // Depth-first: the first partition with the name wins, and entries below partitions are
    // searched too.
    if (const BlockDev* deeper = find_partition(child, name)) return deeper;
  }
  return nullptr;
}

// Length of the longest mount point of `d` or below it that contains `path`, or 0 for none.
std::size_t longest_mount_for(const BlockDev& d, std::string_view path) {
  std::size_t best = 0;
  for (const auto& m : d.mountpoints) {
    // "/" contains every path. Example: for "/media/u/CARD/f", the mount "/media/u/CARD" matches
    // with length 13; "/media/u/CARD2" does not, because the rest must begin with a slash.
    const bool contains = m == "/" || path == m || (path.starts_with(m) && path.substr(m.size()).starts_with('/'));
    if (contains) best = std::max(best, m.size());
  }
  for (const auto& child : d.children) best = std::max(best, longest_mount_for(child, path));
  return best;
}

}  // namespace

Plist list_plist(const Devices& devices) {
  Array all_disks, whole_disks, entries, volumes;
  for (const auto& disk : devices.roots) {
    // Skipped entries, such as rom devices or loops without the switch, appear in none of the
    // arrays.
    if (!is_listed(disk, devices.list_loops)) continue;
    whole_disks.push_back(text(disk.name));
    all_disks.push_back(text(disk.name));
    for (const auto& p : disk.children) {
      if (p.type != "part") continue;
      all_disks.push_back(text(p.name));
      // Only partitions that are both mounted and labelled count as volumes.
      if (!p.mountpoints.empty() && !p.label.empty()) volumes.push_back(text(p.label));
    }
    entries.push_back(listed_disk(disk));
  }
  Dict root;
  root.emplace_back("AllDisks", Plist{std::move(all_disks)});
  root.emplace_back("AllDisksAndPartitions", Plist{std::move(entries)});
  root.emplace_back("VolumesFromDisks", Plist{std::move(volumes)});
  root.emplace_back("WholeDisks", Plist{std::move(whole_disks)});
  return Plist{std::move(root)};
}

std::optional<Plist> info_by_name(const Devices& devices, std::string_view name) {
  for (const auto& disk : devices.roots) {
    // Whole disks are searched first, so a name that matches a disk never falls through to the
    // partition search.
    if (is_whole(disk) && disk.name == name) return disk_info(disk, devices);
  }
  for (const auto& disk : devices.roots) {
    // Roots that are neither disks nor loops, such as rom devices, are never searched.
    if (const BlockDev* p = is_whole(disk) ? find_partition(disk, name) : nullptr) return partition_info(*p, disk);
  }
  return std::nullopt;
}

std::optional<Plist> info_by_path(const Devices& devices, std::string_view path) {
  const BlockDev* holder = nullptr;
  std::size_t best = 0;
  for (const auto& disk : devices.roots) {
    const std::size_t length = longest_mount_for(disk, path);
    // The strict comparison keeps the first root on a tie, and a root with no containing mount
    // never becomes the holder.
    if (length > best) {
      best = length;
      holder = &disk;
    }
  }
  // When the longest mount belongs to a root that is not a disk or loop, nothing is answered; no
  // shorter match is tried.
  if (!holder || !is_whole(*holder)) return std::nullopt;
  return disk_info(*holder, devices);
}

}  // namespace tarnwick_standin
