/*
 * Fills gaps in the lsblk tree by reading the devices directly with libblkid. The walk recurses
 * from each top-level device. A disk or loop whose partition table kind or partitions are unknown
 * gets its table read, and partition entries are created only when lsblk listed none. Each
 * partition whose file-system kind is still unknown is then probed for kind, version and label.
 */
#include "blkid_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace tarnwick_standin {

namespace {

constexpr std::uint64_t sector_bytes = 512;

class Probe {
 public:
  // Owns the probe and frees it on destruction; copying is deleted so no two owners ever free the
  // same probe.
  explicit Probe(blkid_probe probe) : probe_(probe) {}
  ~Probe() {
    if (probe_) blkid_free_probe(probe_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  blkid_probe get() const { return probe_; }

 private:
  blkid_probe probe_;
};

class FileHandle {
 public:
  explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string lookup(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  // A missing value and a failed lookup both give an empty text, so absent tags leave fields
  // empty.
  if (blkid_probe_lookup_value(probe, name, &data, nullptr) != 0 || !data) return "";
  return data;
}

// The file system in `size` bytes at `offset` of the device (0 and 0: the whole device).
void probe_file_system(const std::string& path, std::uint64_t offset, std::uint64_t size, BlockDev& into) {
  FileHandle file(path);
  if (file.get() < 0) return;
  Probe probe(blkid_new_probe());
  if (!probe.get() || blkid_probe_set_device(probe.get(), file.get(), static_cast<blkid_loff_t>(offset),
                                             static_cast<blkid_loff_t>(size)) != 0) {
    return;
  }
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
  // Nonzero means nothing was found, the result was ambiguous or an error occurred; the fields
  // then keep what lsblk gave.
  if (blkid_do_safeprobe(probe.get()) != 0) return;
  into.fstype = lookup(probe.get(), "TYPE");
  into.fsver = lookup(probe.get(), "VERSION");
  into.label = lookup(probe.get(), "LABEL");
}

// The name the kernel would give partition `number` of `disk`: sdb1, mmcblk0p1, loop3p1.
std::string partition_name(const std::string& disk, int number) {
  const bool ends_in_digit = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()));
  // Example: "sdb" and 1 give "sdb1"; "mmcblk0" and 1 give "mmcblk0p1", because a name ending in a
  // digit needs the "p" separator.
  return disk + (ends_in_digit ? "p" : "") + std::to_string(number);
}

std::string type_text(blkid_partition part) {
  if (const char* s = blkid_partition_get_type_string(part)) return s;
  char code[16];
  // Without a type string, the numeric type code is shown in hex; for example, 12 becomes "0xc".
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(blkid_partition_get_type(part)));
  return code;
}

// The partition table, read from the disk itself; partitions are added only when the kernel
// showed none.
void probe_partition_table(BlockDev& disk) {
  // Decided before the table is read, so partitions the kernel listed are kept and only the table
  // kind is filled in.
  const bool add_partitions = disk.children.empty();
  Probe probe(blkid_new_probe_from_filename(disk.path.c_str()));
  if (!probe.get()) return;
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  if (!list) return;
  if (blkid_parttable table = blkid_partlist_get_table(list)) {
    if (const char* kind = blkid_parttable_get_type(table)) disk.pttype = kind;
  }
  const int count = add_partitions ? blkid_partlist_numof_partitions(list) : 0;
  for (int i = 0; i < count; ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    BlockDev p;
    p.name = partition_name(disk.name, blkid_partition_get_partno(part));
    p.path = "/dev/" + p.name;
    p.type = "part";
    // libblkid gives start and size in 512-byte sectors; for example, start 2048 becomes byte
    // offset 1048576 within the disk.
    const auto start = static_cast<std::uint64_t>(blkid_partition_get_start(part)) * sector_bytes;
    const auto length = static_cast<std::uint64_t>(blkid_partition_get_size(part)) * sector_bytes;
    p.size = length;
    p.parttype = type_text(part);
    probe_file_system(disk.path, start, length, p);
    disk.children.push_back(std::move(p));
  }
}

void complete(BlockDev& device) {
  if (device.type != "disk" && device.type != "loop" && device.type != "part") return;
  // Devices of unknown or zero size, such as an empty card reader, are not probed.
  if (!device.size || *device.size == 0) return;
  if (device.type != "part" && (device.children.empty() || device.pttype.empty())) probe_partition_table(device);
  for (auto& child : device.children) complete(child);
  // Runs after the children. A partition whose kind is still unknown is probed through its own
  // node; if that node cannot be opened, nothing changes.
  if (device.fstype.empty() && device.type == "part") probe_file_system(device.path, 0, 0, device);
}

}  // namespace

void complete_by_probing(std::vector<BlockDev>& devices) {
  for (auto& d : devices) complete(d);
}

}  // namespace tarnwick_standin
