#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/enumerate_macos.h"
#include "core/media.h"
#include "core/plist.h"

namespace {

using namespace tarnwick_core::enumerate::macos;
using tarnwick_core::media::Bus;
using tarnwick_core::media::ContentFingerprint;
using tarnwick_core::media::MediaDevice;

const std::string standin = std::string(TARNWICK_BIN_DIR) + "/diskutil";
const std::string laptop = std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/lsblk_laptop_usb_sd.json";

// Sets one environment variable for the stand-ins this test starts, and restores it after.
class ScopedEnv {
 public:
  // Keeps a copy of the old value before changing it; the name is held only as a pointer, so it
  // must outlive the object, as the string literals passed here do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // Restores the old value, or removes the variable if it was unset before.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The internal disk the enumerator should build from the recorded listing: a whole system disk
// that also holds the app data folder given in the first test.
MediaDevice laptop_disk() {
  MediaDevice d;
  d.position_id = "nvme0n1";
  d.os_path = "/dev/rnvme0n1";
  d.model = "Samsung SSD 980 PRO 1TB";
  d.capacity_bytes = 1000204886016;
  d.bus = Bus::internal;
  d.is_system = true;
  d.whole = true;
  d.hosts_app_data = true;
  d.fingerprint = ContentFingerprint{"EFI System", std::nullopt, std::nullopt};  // from the listing alone
  return d;
}

// The card in the USB reader: removable, not a system disk, with a label and a used size in its
// fingerprint.
MediaDevice usb_sd_card() {
  MediaDevice d;
  d.position_id = "sda";
  d.os_path = "/dev/rsda";
  d.model = "Generic- SD/MMC";
  d.capacity_bytes = 63864569856;
  d.bus = Bus::usb;
  d.removable = true;
  d.whole = true;
  d.fingerprint = ContentFingerprint{"FAT32", "PHOTOS", 11'200'000'000};
  return d;
}

TEST(DiskutilStandin, LaptopWithUsbSdReaderListsTheCardOnly) {
  ScopedEnv recording("TARNWICK_STANDIN_LSBLK_JSON", laptop);
  ScopedEnv loops("TARNWICK_STANDIN_LIST_LOOP", std::nullopt);
  auto devices = MacosEnumerator("/home/ana/.cache/tarnwick", standin).enumerate();
  ASSERT_TRUE(devices.has_value()) << devices.error().params.at("detail");
  // The card comes before the internal disk.
  EXPECT_EQ(*devices, (std::vector{usb_sd_card(), laptop_disk()}));

  // Assessed with 16'000'000'000 as the second argument, the card is listed and selectable while
  // the system disk is not listed at all.
  auto assessed = tarnwick_core::media::assess(std::move(*devices), 16'000'000'000);
  EXPECT_TRUE(assessed[0].listed && assessed[0].selectable);
  // The used size is shown in GB with one decimal: 11'200'000'000 bytes appears as 11.2 GB, joined
  // with the filesystem and label by middle dots.
  EXPECT_EQ(assessed[0].fingerprint_summary, "FAT32 \u00B7 \u5377\u6807 PHOTOS \u00B7 \u5DF2\u7528\u7EA6 11.2 GB");
  EXPECT_FALSE(assessed[1].listed);
}

TEST(DiskutilStandin, CacheFolderOnTheCardMarksIt) {
  ScopedEnv recording("TARNWICK_STANDIN_LSBLK_JSON", laptop);
  ScopedEnv loops("TARNWICK_STANDIN_LIST_LOOP", std::nullopt);
  // A cache folder under the card's mount point makes the card, not the internal disk, the one
  // that hosts app data.
  auto devices = MacosEnumerator("/media/ana/PHOTOS/tarnwick-cache", standin).enumerate();
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE((*devices)[0].hosts_app_data);
  EXPECT_FALSE((*devices)[1].hosts_app_data);
}

TEST(DiskutilStandin, LoopSwitchListsLoopDevicesAsUsbCards) {
  ScopedEnv recording("TARNWICK_STANDIN_LSBLK_JSON", laptop);
  // With the loop switch set to 1, the recorded loop device is listed first as a removable USB
  // card, making three devices in all.
  ScopedEnv loops("TARNWICK_STANDIN_LIST_LOOP", "1");
  auto devices = MacosEnumerator("/home/ana", standin).enumerate();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 3u);
  const MediaDevice& loop = (*devices)[0];
  EXPECT_EQ(loop.position_id, "loop0");
  EXPECT_EQ(loop.os_path, "/dev/rloop0");
  EXPECT_EQ(loop.model, "Loop Card Reader");
  EXPECT_EQ(loop.bus, Bus::usb);
  EXPECT_TRUE(loop.removable);
  EXPECT_FALSE(loop.is_system);
  EXPECT_EQ(loop.capacity_bytes, 77492224u);
}

TEST(DiskutilStandin, AnswersUnknownNamesAndBadCallsWithFailure) {
  ScopedEnv recording("TARNWICK_STANDIN_LSBLK_JSON", laptop);
  // Each call is refused: an unknown device, info without -plist, list without -plist, and an
  // unsupported verb.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"info", "-plist", "sdz"}, {"info", "sda"}, {"list"}, {"eject", "sda"}}) {
    auto out = run_diskutil(args, standin);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().params.at("detail").ends_with(" exit exit status: 1")) << out.error().params.at("detail");
  }
  // A partition name is answered, so the refusal of sdz above comes from the name being unknown,
  // not from partitions.
  auto partition = parse_disk_info(run_diskutil({"info", "-plist", "sda1"}, standin).value());
  ASSERT_TRUE(partition.has_value());
  EXPECT_EQ(partition->device_identifier, "sda1");

  // A recording path that does not exist makes even a well-formed list call fail.
  ScopedEnv missing("TARNWICK_STANDIN_LSBLK_JSON", "/nonexistent/lsblk.json");
  EXPECT_FALSE(run_diskutil({"list", "-plist"}, standin).has_value());
}

// This machine's own disks: whatever they are, the disk holding "/" is a system disk on the
// internal bus, and nothing is offered to the user unless a card is really attached.
TEST(DiskutilStandin, ThisMachineHidesItsSystemDisk) {
  ScopedEnv recording("TARNWICK_STANDIN_LSBLK_JSON", std::nullopt);
  ScopedEnv loops("TARNWICK_STANDIN_LIST_LOOP", std::nullopt);
  auto listing = run_diskutil({"list", "-plist"}, standin);
  ASSERT_TRUE(listing.has_value()) << listing.error().params.at("detail");
  ASSERT_TRUE(parse_list_plist(*listing).has_value());

  auto devices = MacosEnumerator("/tmp", standin).enumerate();
  ASSERT_TRUE(devices.has_value()) << devices.error().params.at("detail");
  const auto root = whole_disk_for_path("/", standin);
  if (!root) GTEST_SKIP() << "no block device holds / here";
  bool found = false;
  for (const auto& d : *devices) {
    // find returning 0 would mean the id starts with loop; without the switch no loop device may
    // appear.
    EXPECT_NE(d.position_id.find("loop"), 0u) << "loop devices are not cards";
    if (d.position_id != *root) continue;
    found = true;
    EXPECT_TRUE(d.is_system);
    EXPECT_EQ(d.bus, Bus::internal);
    // Assessed with 0 as its second argument, the system disk is still not listed.
    EXPECT_FALSE(tarnwick_core::media::assess({d}, 0)[0].listed);
  }
  EXPECT_TRUE(found) << *root;
}

}  // namespace
