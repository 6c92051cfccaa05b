#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_config.h"
#include "core/enumerate.h"
#include "core/errors.h"
#include "core/media.h"

// Disk listing through the disk utility and its property-list output.
namespace tarnwick_core::enumerate::macos {

// The model of a disk whose information names no medium.
inline constexpr std::string_view unknown_media_name = "Unknown Media";

struct RawMacPartition {
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> used_bytes;
  std::string device_identifier;
  std::string content;
  std::optional<std::string> mount_point;
  std::optional<std::string> volume_name;
  std::optional<std::string> fs_kind;

  bool operator==(const RawMacPartition&) const = default;
};

struct RawMacDisk {
  std::optional<std::uint64_t> size_bytes;
  std::string device_identifier;
  std::string media_name;
  std::string bus_protocol;
  std::vector<RawMacPartition> partitions;
  std::optional<std::string> apfs_physical_store;
  bool internal = false;
  bool removable = false;
  bool ejectable = false;

  bool operator==(const RawMacDisk&) const = default;
};

struct DiskListing {
  std::vector<std::string> whole_disks;
  std::vector<std::pair<std::string, std::vector<RawMacPartition>>> partitions;
};

// The disk utility's standard output; "EF-MEDIA-NONE" when it cannot run, fails or prints bad UTF-8.
// `tool` is the build's disk utility unless a test names another.
Result<std::string> run_diskutil(const std::vector<std::string>& args,
                                 const std::string& tool = build_config::diskutil_path);

Result<DiskListing> parse_list_plist(std::string_view text);
Result<RawMacDisk> parse_disk_info(std::string_view text);

// The whole disk holding `path`, or none when the query or its reading fails.
std::optional<std::string> whole_disk_for_path(std::string_view path,
                                               const std::string& tool = build_config::diskutil_path);

// "disk4s1" -> "disk4"; any name not of the form "disk" + digits is returned unchanged.
std::string whole_disk_of(std::string_view name);

// Completes the partition from its information query; an unreadable text leaves it as it is.
void fill_partition_fingerprint(RawMacPartition& partition, std::string_view info_text);

std::string fs_kind_short(std::string_view fs_name);

media::MediaDevice map_disk(const RawMacDisk& disk, const std::vector<std::string>& system_disks,
                            const std::optional<std::string>& app_data_disk);

class MacosEnumerator final : public MediaEnumerator {
 public:
  explicit MacosEnumerator(std::filesystem::path app_data_dir, std::string tool = build_config::diskutil_path)
      : app_data_dir_(std::move(app_data_dir)), tool_(std::move(tool)) {}

  Result<std::vector<media::MediaDevice>> enumerate() override;
  Result<std::optional<media::MediaDevice>> find(const std::string& position_id) override;

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }

 private:
  // The listing and what every disk is judged against: the system disks found so far and the
  // application-data disk.
  struct Survey {
    DiskListing listing;
    std::vector<std::string> system_disks;
    std::optional<std::string> app_data_disk;
  };
  Result<Survey> survey() const;
  // The listed disks in the listing's order, each judged against the system disks found before it
  // and by it; with `only`, that one disk alone (none when it is not listed).
  Result<std::vector<media::MediaDevice>> describe_listed(std::optional<std::string_view> only) const;
  Result<RawMacDisk> describe_disk(const std::string& name, const DiskListing& listing,
                                   std::vector<std::string>& system_disks) const;

  std::filesystem::path app_data_dir_;
  std::string tool_;
};

}  // namespace tarnwick_core::enumerate::macos
