/*
 * Tests the macOS disk enumerator against a fake disk-utility shell script that answers
 * property-list text for each exact argument line and logs every call. Each test registers replies
 * with FakeDiskutil::on, turns them into an executable with tool(), runs
 * MacosEnumerator::enumerate or find, and then checks the devices, the error code and detail, and
 * the exact order of calls. The shared Mac scenario from mac() gives an internal disk0, its APFS
 * container disk3 holding "/", and a USB card disk4. The MacosParts tests call the parsing and
 * mapping helpers directly with small documents.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/enumerate_macos.h"
#include "core/media.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick_core::enumerate::macos;
using tarnwick_core::media::Bus;
using tarnwick_core::media::ContentFingerprint;
using tarnwick_core::media::MediaDevice;
using tarnwick_test::TempDir;

// Wraps a run of keys and values in the XML header, the doctype and a root dict, so that every
// fake reply is a complete property list; doc("") gives a document whose root dictionary is empty.
std::string doc(const std::string& dict_body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         dict_body + "</dict>\n</plist>\n";
}

// A Mac with its internal disk0 (physical store of the APFS container disk3, which holds "/")
// and a USB card reader disk4 with one exFAT partition.
const std::string mac_list = doc(R"(
	<key>AllDisks</key>
	<array><string>disk0</string><string>disk0s1</string><string>disk0s2</string><string>disk3</string>
	<string>disk3s1</string><string>disk3s1s1</string><string>disk3s5</string><string>disk4</string><string>disk4s1</string></array>
	<key>AllDisksAndPartitions</key>
	<array>
		<dict>
			<key>Content</key><string>GUID_partition_scheme</string>
			<key>DeviceIdentifier</key><string>disk0</string>
			<key>OSInternal</key><false/>
			<key>Partitions</key>
			<array>
				<dict><key>Content</key><string>Apple_APFS_ISC</string><key>DeviceIdentifier</key><string>disk0s1</string>
				<key>DiskUUID</key><string>A1B2</string><key>Size</key><integer>524288000</integer></dict>
				<dict><key>Content</key><string>Apple_APFS</string><key>DeviceIdentifier</key><string>disk0s2</string>
				<key>Size</key><integer>494384795648</integer></dict>
			</array>
			<key>Size</key><integer>500277790720</integer>
		</dict>
		<dict>
			<key>APFSPhysicalStores</key><array><dict><key>DeviceIdentifier</key><string>disk0s2</string></dict></array>
			<key>APFSVolumes</key>
			<array>
				<dict><key>DeviceIdentifier</key><string>disk3s1s1</string><key>MountPoint</key><string>/</string>
				<key>OSInternal</key><false/><key>VolumeName</key><string>Macintosh HD</string></dict>
			</array>
			<key>Content</key><string>EF57347C-0000-11AA-AA11-00306543ECAC</string>
			<key>DeviceIdentifier</key><string>disk3</string>
			<key>OSInternal</key><false/>
			<key>Partitions</key><array/>
			<key>Size</key><integer>494384795648</integer>
		</dict>
		<dict>
			<key>Content</key><string>FDisk_partition_scheme</string>
			<key>DeviceIdentifier</key><string>disk4</string>
			<key>OSInternal</key><false/>
			<key>Partitions</key>
			<array>
				<dict><key>Content</key><string>Windows_NTFS</string><key>DeviceIdentifier</key><string>disk4s1</string>
				<key>MountPoint</key><string>/Volumes/PHOTOS</string><key>Size</key><integer>63000000000</integer>
				<key>VolumeName</key><string>PHOTOS</string></dict>
			</array>
			<key>Size</key><integer>63864569856</integer>
		</dict>
	</array>
	<key>VolumesFromDisks</key><array><string>Macintosh HD</string><string>PHOTOS</string></array>
	<key>WholeDisks</key><array><string>disk0</string><string>disk3</string><string>disk4</string></array>
)");

// Answer for "/" names both the container disk3 and the physical store disk0s2, and the expected
// listing marks both disk0 and disk3 as system disks.
const std::string mac_root_info = doc(R"(
	<key>APFSContainerReference</key><string>disk3</string>
	<key>APFSPhysicalStore</key><string>disk0s2</string>
	<key>DeviceIdentifier</key><string>disk3s1s1</string>
	<key>MountPoint</key><string>/</string>
	<key>VolumeName</key><string>Macintosh HD</string>
)");

// Answer for the cache folder: only disk0, the disk of its physical store disk0s2, is expected to
// host app data, not disk3, the disk its identifier disk3s5 belongs to.
const std::string mac_data_info = doc(R"(
	<key>APFSPhysicalStore</key><string>disk0s2</string>
	<key>DeviceIdentifier</key><string>disk3s5</string>
	<key>MountPoint</key><string>/System/Volumes/Data</string>
)");

// Internal is true here, so the "Apple Fabric" bus word maps to Bus::internal, and capacity is
// taken from the Size key, 500277790720.
const std::string mac_disk0_info = doc(R"(
	<key>BusProtocol</key><string>Apple Fabric</string>
	<key>Content</key><string>GUID_partition_scheme</string>
	<key>DeviceIdentifier</key><string>disk0</string>
	<key>DeviceNode</key><string>/dev/disk0</string>
	<key>Ejectable</key><false/>
	<key>Internal</key><true/>
	<key>MediaName</key><string>APPLE SSD AP0512Q</string>
	<key>RemovableMedia</key><false/>
	<key>Size</key><integer>500277790720</integer>
	<key>WholeDisk</key><true/>
)");

// No Size key is given here, so disk3's expected capacity 494384795648 comes from TotalSize.
const std::string mac_disk3_info = doc(R"(
	<key>APFSPhysicalStore</key><string>disk0s2</string>
	<key>BusProtocol</key><string>Apple Fabric</string>
	<key>DeviceIdentifier</key><string>disk3</string>
	<key>Internal</key><true/>
	<key>MediaName</key><string></string>
	<key>TotalSize</key><integer>494384795648</integer>
)");

const std::string mac_disk4_info = doc(R"(
	<key>BusProtocol</key><string>USB</string>
	<key>Content</key><string>FDisk_partition_scheme</string>
	<key>DeviceIdentifier</key><string>disk4</string>
	<key>Ejectable</key><true/>
	<key>Internal</key><false/>
	<key>MediaName</key><string>SD Card Reader</string>
	<key>OSInternal</key><false/>
	<key>RemovableMedia</key><true/>
	<key>TotalSize</key><integer>63864569856</integer>
)");

// Used space is Size minus VolumeFreeSpace: 63,000,000,000 − 51,800,000,000 = 11,200,000,000, and
// the file system name "ExFAT" is shortened to "exFAT" in the fingerprint.
const std::string mac_disk4s1_info = doc(R"(
	<key>Content</key><string>Windows_NTFS</string>
	<key>DeviceIdentifier</key><string>disk4s1</string>
	<key>FilesystemName</key><string>ExFAT</string>
	<key>FilesystemType</key><string>exfat</string>
	<key>MountPoint</key><string>/Volumes/PHOTOS</string>
	<key>Size</key><integer>63000000000</integer>
	<key>VolumeFreeSpace</key><integer>51800000000</integer>
	<key>VolumeName</key><string>PHOTOS</string>
)");

// A disk-utility executable made for one test: fixed answers by argument line, every call logged.
class FakeDiskutil {
 public:
  // Canned output and exit status for one argument line.
  struct Reply {
    std::string out;
    int exit = 0;
  };

  // Keys the reply on the arguments joined by single spaces, as the script's "$*" joins them;
  // registering the same line again replaces the earlier reply, which is how tests override one
  // answer of the mac() scenario.
  FakeDiskutil& on(const std::string& args, std::string out, int exit = 0) {
    replies_[args] = Reply{std::move(out), exit};
    return *this;
  }

  // Snapshots replies_ into a script, so it must be called after every on(). Each output goes to
  // its own file and is printed with cat, so plist text needs no shell quoting; the log line is
  // written before matching, so unmatched calls are recorded too and then fail with exit 1 and a
  // message on stderr.
  std::string tool() {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "calls").string() + "'\n";
    script += "case \"$*\" in\n";
    int n = 0;
    for (const auto& [args, reply] : replies_) {
      const auto file = dir_ / ("reply" + std::to_string(n++));
      tarnwick_test::write_file(file, reply.out);
      script += "  '" + args + "') cat '" + file.string() + "'; exit " + std::to_string(reply.exit) + ";;\n";
    }
    script += "  *) echo \"Could not find disk: $*\" >&2; exit 1;;\nesac\n";
    const auto path = dir_ / "diskutil";
    tarnwick_test::write_file(path, script);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // Splits the log at newlines, one entry per call in call order; printf ends every entry with a
  // newline, so no entry is lost at the end.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string all = tarnwick_test::read_file(dir_ / "calls");
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(all.substr(start, end - start));
    }
    return out;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // Holds the script, the reply files and the call log for the fake's lifetime.
  TempDir dir_;
  std::map<std::string, Reply> replies_;
};

// Registers the whole Mac scenario; app_dir is the cache folder, whose query is answered with the
// data-volume info so that disk0 hosts app data.
FakeDiskutil& mac(FakeDiskutil& fake, const std::string& app_dir) {
  return fake.on("list -plist", mac_list)
      .on("info -plist /", mac_root_info)
      .on("info -plist " + app_dir, mac_data_info)
      .on("info -plist disk0", mac_disk0_info)
      .on("info -plist disk3", mac_disk3_info)
      .on("info -plist disk4", mac_disk4_info)
      .on("info -plist disk4s1", mac_disk4s1_info);
}

// The card as both enumerate and find must report it: the raw node /dev/rdisk4 built from the
// identifier, capacity from TotalSize, and used bytes from disk4s1's free space.
MediaDevice expected_card() {
  MediaDevice d;
  d.position_id = "disk4";
  d.os_path = "/dev/rdisk4";
  d.model = "SD Card Reader";
  d.capacity_bytes = 63864569856;
  d.bus = Bus::usb;
  d.removable = true;
  d.whole = true;
  d.fingerprint = ContentFingerprint{"exFAT", "PHOTOS", 11'200'000'000};
  return d;
}

// The three whole disks come back in the WholeDisks order, and the APFS container disk3 is listed
// as a disk of its own.
TEST(MacosEnumerator, ListsAMacWithItsSystemDisksAndACard) {
  FakeDiskutil fake;
  const std::string app_dir = "/Users/ana/Library/Caches/tarnwick";
  mac(fake, app_dir);
  MacosEnumerator enumerator(app_dir, fake.tool());
  auto devices = enumerator.enumerate();
  // On failure the error's "detail" parameter is printed to explain the failed assertion.
  ASSERT_TRUE(devices.has_value()) << devices.error().params.at("detail");
  ASSERT_EQ(devices->size(), 3u);

  MediaDevice disk0;
  disk0.position_id = "disk0";
  disk0.os_path = "/dev/rdisk0";
  disk0.model = "APPLE SSD AP0512Q";
  disk0.capacity_bytes = 500277790720;
  disk0.bus = Bus::internal;
  disk0.is_system = true;
  disk0.whole = true;
  disk0.hosts_app_data = true;
  EXPECT_EQ((*devices)[0], disk0);

  MediaDevice disk3;
  disk3.position_id = "disk3";
  disk3.os_path = "/dev/rdisk3";
  disk3.capacity_bytes = 494384795648;
  disk3.bus = Bus::internal;
  disk3.is_system = true;
  disk3.whole = true;
  EXPECT_EQ((*devices)[1], disk3);
  EXPECT_EQ((*devices)[2], expected_card());

  // The listing comes first, then "/" and the cache folder, then each whole disk, then only
  // disk4s1; disk0's partitions, which the listing gives no mount point or volume name, are never
  // queried.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"list -plist", "info -plist /", "info -plist " + app_dir, "info -plist disk0",
                                      "info -plist disk3", "info -plist disk4", "info -plist disk4s1"}));

  // With the second argument at 32,000,000,000 both system disks are left out of the list and only
  // the card can be selected.
  auto assessed = tarnwick_core::media::assess(std::move(*devices), 32'000'000'000);
  EXPECT_FALSE(assessed[0].listed);
  EXPECT_FALSE(assessed[1].listed);
  EXPECT_TRUE(assessed[2].listed && assessed[2].selectable && assessed[2].high_risk);
  // Used bytes of 11,200,000,000 show as "11.2 GB", so the summary counts in units of 10^9 bytes
  // and keeps one decimal.
  EXPECT_EQ(assessed[2].fingerprint_summary, "exFAT \u00B7 \u5377\u6807 PHOTOS \u00B7 \u5DF2\u7528\u7EA6 11.2 GB");
}

TEST(MacosEnumerator, ReadsTheUsualVariantsOfDiskInformation) {
  // disk4: size as text, removable as a word, an SD slot; disk5: "Fixed" wins over a later "Removable".
  const std::string list = doc(R"(
	<key>AllDisksAndPartitions</key><array>
		<dict><key>DeviceIdentifier</key><string>disk4</string><key>Partitions</key><array>
			<dict><key>Content</key><string>Windows_FAT_32</string><key>DeviceIdentifier</key><string></string>
			<key>VolumeName</key><string>NO NAME</string></dict></array></dict>
	</array>
	<key>WholeDisks</key><array><string>disk4</string><string>disk5</string><integer>6</integer></array>
)");
  FakeDiskutil fake;
  fake.on("list -plist", list)
      .on("info -plist disk4", doc(R"(<key>DeviceIdentifier</key><string>disk4</string>
        <key>DiskSize</key><string>64 GB</string><key>TotalSize</key><integer>64000000000</integer>
        <key>Protocol</key><string>Secure Digital</string><key>RemovableMedia</key><string>Removable</string>)"))
      .on("info -plist disk5", doc(R"(<key>DeviceIdentifier</key><string>disk5</string>
        <key>Device / Media Name</key><string>Portable SSD</string><key>DiskSize</key><integer>-1</integer>
        <key>TotalSize</key><integer>1000</integer><key>BusProtocol</key><string>Thunderbolt</string>
        <key>RemovableMedia</key><string>Fixed</string><key>Removable</key><true/>)"));
  // Neither "/" nor "/nowhere" has a reply, so both queries exit 1, and the listing still succeeds
  // with no system or app-data disk.
  auto devices = MacosEnumerator("/nowhere", fake.tool()).enumerate();
  ASSERT_TRUE(devices.has_value()) << devices.error().params.at("detail");
  ASSERT_EQ(devices->size(), 2u);
  const MediaDevice& sd = (*devices)[0];
  EXPECT_EQ(sd.model, "Unknown Media");
  // DiskSize holds the text "64 GB", which is skipped, so the capacity comes from TotalSize.
  EXPECT_EQ(sd.capacity_bytes, 64000000000u);
  EXPECT_EQ(sd.bus, Bus::sd_reader);
  EXPECT_TRUE(sd.removable);
  EXPECT_FALSE(sd.is_system);
  // No info is fetched for the partition, so its fingerprint comes from the listing alone:
  // "Windows_FAT_32" becomes "FAT" and the used bytes stay unknown.
  EXPECT_EQ(sd.fingerprint, (ContentFingerprint{"FAT", "NO NAME", std::nullopt}));
  const MediaDevice& ssd = (*devices)[1];
  EXPECT_EQ(ssd.model, "Portable SSD");
  // DiskSize -1 leaves the capacity unknown even though TotalSize 1000 is present, so a negative
  // integer ends the search rather than being skipped.
  EXPECT_EQ(ssd.capacity_bytes, std::nullopt);
  EXPECT_EQ(ssd.bus, Bus::thunderbolt);
  EXPECT_FALSE(ssd.removable);
  // disk5 is absent from AllDisksAndPartitions, so it has no partitions and no fingerprint; the
  // integer 6 in WholeDisks yields no device.
  EXPECT_EQ(ssd.fingerprint, std::nullopt);
  // The partition without a name is never queried; "/" and the cache folder find no disk.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"list -plist", "info -plist /", "info -plist /nowhere",
                                                    "info -plist disk4", "info -plist disk5"}));

  auto assessed = tarnwick_core::media::assess(std::move(*devices), 0);
  EXPECT_TRUE(assessed[0].selectable);
  // Reasons come in a fixed order: not_removable before capacity_unknown.
  EXPECT_EQ(assessed[1].reasons, (std::vector{tarnwick_core::media::BlockReason::not_removable,
                                              tarnwick_core::media::BlockReason::capacity_unknown}));
}

TEST(MacosEnumerator, CacheFolderOnTheCardHidesIt) {
  FakeDiskutil fake;
  // The second on() replaces the data-volume reply that mac() registered for this path, so the
  // cache folder resolves to disk4s1 and its whole disk disk4.
  mac(fake, "/Volumes/PHOTOS/cache").on("info -plist /Volumes/PHOTOS/cache", mac_disk4s1_info);
  auto devices = MacosEnumerator("/Volumes/PHOTOS/cache", fake.tool()).enumerate();
  ASSERT_TRUE(devices.has_value());
  EXPECT_FALSE((*devices)[0].hosts_app_data);
  EXPECT_TRUE((*devices)[2].hosts_app_data);
  // The card is blocked for the single reason hosts_app_data.
  EXPECT_EQ(tarnwick_core::media::assess(std::move(*devices), 0)[2].reasons,
            std::vector{tarnwick_core::media::BlockReason::hosts_app_data});
}

// setup is a plain function pointer, which the captureless lambdas below convert to.
struct FailureCase {
  const char* name;
  void (*setup)(FakeDiskutil&);
  const char* code;
  std::string detail;
};

// The code tells a tool failure (EF-MEDIA-NONE) from a malformed answer (EF-CATALOG-BAD). The
// non-UTF-8 byte sits at index 6 because "<dict>" fills indices 0 to 5.
TEST(MacosEnumerator, FailsTheWholeListingWhenADiskCannotBeRead) {
  const std::vector<FailureCase> cases = {
      {"info exits 1", [](FakeDiskutil& f) { mac(f, "/c").on("info -plist disk3", "", 1); }, "EF-MEDIA-NONE",
       R"(diskutil ["info", "-plist", "disk3"] exit exit status: 1)"},
      {"info without identifier",
       [](FakeDiskutil& f) { mac(f, "/c").on("info -plist disk4", doc("<key>Size</key><integer>1</integer>")); },
       "EF-CATALOG-BAD", "info: no DeviceIdentifier"},
      {"info unreadable", [](FakeDiskutil& f) { mac(f, "/c").on("info -plist disk0", "<plist><dict>"); },
       "EF-CATALOG-BAD", "plist: dict: expected key or </dict>"},
      {"listing fails", [](FakeDiskutil& f) { f.on("list -plist", "", 2); }, "EF-MEDIA-NONE",
       R"(diskutil ["list", "-plist"] exit exit status: 2)"},
      {"listing not UTF-8", [](FakeDiskutil& f) { f.on("list -plist", "<dict>\xff</dict>"); }, "EF-MEDIA-NONE",
       "invalid utf-8 sequence from index 6"},
      {"listing unreadable", [](FakeDiskutil& f) { f.on("list -plist", "<plist"); }, "EF-CATALOG-BAD",
       "plist: unterminated tag"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so replies and the call log never carry over between cases.
    FakeDiskutil fake;
    c.setup(fake);
    auto devices = MacosEnumerator("/c", fake.tool()).enumerate();
    ASSERT_FALSE(devices.has_value()) << c.name;
    EXPECT_EQ(devices.error().code, c.code) << c.name;
    EXPECT_EQ(devices.error().params.at("detail"), c.detail) << c.name;
  }
}

// One disk looked up alone comes out as the whole listing describes it; another disk that cannot be
// read (taken away between the listing and its query) fails the listing but not the lookup.
TEST(MacosEnumerator, FindsOneDiskWhateverAnotherDiskAnswers) {
  FakeDiskutil fake;
  mac(fake, "/c");
  MacosEnumerator enumerator("/c", fake.tool());
  auto listed = enumerator.enumerate();
  ASSERT_TRUE(listed.has_value());
  // find must rebuild each device with the same system and app-data marks that enumerate gave it.
  for (const MediaDevice& device : *listed) {
    auto found = enumerator.find(device.position_id);
    ASSERT_TRUE(found.has_value()) << device.position_id;
    EXPECT_EQ(*found, device);
  }
  // An unknown identifier is a success holding no device, not an error.
  auto absent = enumerator.find("disk9");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);

  // The container disk3 cannot be read, which fails the full listing, while find on disk4 and
  // disk0 still succeeds and disk0 keeps its system mark.
  FakeDiskutil gone;
  mac(gone, "/c").on("info -plist disk3", "", 1);
  MacosEnumerator meanwhile("/c", gone.tool());
  ASSERT_FALSE(meanwhile.enumerate().has_value());
  auto card = meanwhile.find("disk4");
  ASSERT_TRUE(card.has_value()) << card.error().params.at("detail");
  EXPECT_EQ(*card, expected_card());
  EXPECT_TRUE((*meanwhile.find("disk0"))->is_system);

  // The disk looked up cannot be read: that is its own failure.
  FakeDiskutil unreadable;
  // Here the failing reply belongs to the disk being looked up, so find returns the tool error.
  mac(unreadable, "/c").on("info -plist disk4", "", 1);
  auto failed = MacosEnumerator("/c", unreadable.tool()).find("disk4");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().params.at("detail"), R"(diskutil ["info", "-plist", "disk4"] exit exit status: 1)");
}

TEST(MacosEnumerator, ReportsToolsThatCannotStartOrAreKilled) {
  TempDir dir;
  // A path with no file fails to start, and the detail begins with the system's error text.
  auto missing = run_diskutil({"list", "-plist"}, (dir / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "EF-MEDIA-NONE");
  EXPECT_TRUE(missing.error().params.at("detail").starts_with("diskutil: No such file or directory"));

  // The script kills its own shell with SIGKILL, so the tool ends by a signal rather than an exit
  // status.
  tarnwick_test::write_file(dir / "killed", "#!/bin/sh\nkill -9 $$\n");
  ::chmod((dir / "killed").c_str(), 0755);
  auto killed = run_diskutil({"info", "-plist", "a\"b\\c\n"}, (dir / "killed").string());
  ASSERT_FALSE(killed.has_value());
  // The detail quotes each argument with the quote, the backslash and the newline escaped.
  EXPECT_EQ(killed.error().params.at("detail"), R"(diskutil ["info", "-plist", "a\"b\\c\n"] exit signal: 9 (SIGKILL))");
}

TEST(MacosEnumerator, ListingWithoutDisksOrDictionaryIsEmpty) {
  // An empty root dictionary and a root that is an array both give an empty list rather than an
  // error.
  for (const std::string& list : {doc(""), std::string("<array/>")}) {
    FakeDiskutil fake;
    fake.on("list -plist", list);
    auto devices = MacosEnumerator("/c\xff", fake.tool()).enumerate();
    ASSERT_TRUE(devices.has_value());
    EXPECT_TRUE(devices->empty());
    // A cache path that is not UTF-8 is passed with the bad bytes replaced.
    EXPECT_EQ(fake.calls().at(2), "info -plist /c\uFFFD");
  }
}

TEST(MacosEnumerator, PartitionMountedAtRootMarksItsDiskFromThenOn) {
  // disk2 is mapped before disk5 is found to hold "/", so only disk5 is a system disk.
  const std::string list = doc(R"(
	<key>AllDisksAndPartitions</key><array>
		<dict><key>DeviceIdentifier</key><string>disk5</string><key>Partitions</key><array>
			<dict><key>DeviceIdentifier</key><string>disk5s1</string><key>MountPoint</key><string>/</string></dict>
		</array></dict>
	</array>
	<key>WholeDisks</key><array><string>disk2</string><string>disk5</string></array>
)");
  // Both disks report the same USB keys, so only the root partition can tell them apart.
  const std::string usb = R"(<key>BusProtocol</key><string>USB</string><key>Internal</key><false/>)";
  FakeDiskutil fake;
  fake.on("list -plist", list)
      .on("info -plist disk2", doc("<key>DeviceIdentifier</key><string>disk2</string>" + usb))
      .on("info -plist disk5", doc("<key>DeviceIdentifier</key><string>disk5</string>" + usb))
      .on("info -plist disk5s1", "not a plist");
  auto devices = MacosEnumerator("/c", fake.tool()).enumerate();
  ASSERT_TRUE(devices.has_value());
  EXPECT_FALSE((*devices)[0].is_system);
  EXPECT_TRUE((*devices)[1].is_system);
  // With no content or info, the kind is the fixed text fs_kind_short returns for an empty name,
  // and the label and used bytes stay unknown.
  EXPECT_EQ((*devices)[1].fingerprint, (ContentFingerprint{"\u672A\u8BC6\u522B", std::nullopt, std::nullopt}));
}

TEST(MacosParts, WholeDiskNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"disk4s1", "disk4"}, {"disk12", "disk12"},         {"disk3s1s1", "disk3"}, {"disk", "disk"},
      {"diskX", "diskX"},   {"/dev/disk4", "/dev/disk4"}, {"sda1", "sda1"},       {"", ""},
  };
  // Only names of the form "disk" plus digits lose their slice suffix: disk3s1s1 becomes disk3;
  // "diskX", "/dev/disk4", "sda1" and "" come back unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(whole_disk_of(in), out) << in;
}

TEST(MacosParts, ShortFileSystemKinds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MS-DOS FAT32", "FAT32"},  {"ExFAT", "exFAT"}, {"exFAT", "exFAT"},        {"APFS", "APFS"},
      {"Windows_NTFS", "NTFS"},   {"MS-DOS", "FAT"},  {"Windows_FAT_32", "FAT"}, {"Apple_HFS", "Apple_HFS"},
      {"", "\u672A\u8BC6\u522B"}, {"fat32", "fat32"},
  };
  // Matching is exact: "fat32" and "Apple_HFS" pass through unchanged, and an empty name gives the
  // fixed unknown text.
  for (const auto& [in, out] : cases) EXPECT_EQ(fs_kind_short(in), out) << in;
}

TEST(MacosParts, PartitionCompletion) {
  struct Case {
    const char* name;
    RawMacPartition before;
    std::string info;
    RawMacPartition after;
  };
  RawMacPartition sized;
  sized.size_bytes = 1000;
  sized.content = "Windows_FAT_32";
  // Copies the partition, applies the change and returns the copy, so each expected value starts
  // from sized.
  auto with = [](RawMacPartition p, auto change) {
    change(p);
    return p;
  };
  // Free space 5000 above size 1000 clamps the used bytes to 0. Negative VolumeFreeSpace stops the
  // lookup, so FreeSpace 10 is ignored. The real 250.9 becomes 250, so used is 1000 − 250 = 750.
  // The listing's label wins over the info's, while the mount point comes from the info. A root
  // that is not a dictionary still derives the kind from content, and an unparsable document
  // leaves the partition untouched.
  const std::vector<Case> cases = {
      {"free larger than size", sized, doc("<key>FreeSpace</key><integer>5000</integer>"),
       with(sized,
            [](auto& p) {
              p.fs_kind = "FAT";
              p.used_bytes = 0;
            })},
      {"negative free space ends the search", sized,
       doc("<key>VolumeFreeSpace</key><integer>-1</integer><key>FreeSpace</key><integer>10</integer>"),
       with(sized, [](auto& p) { p.fs_kind = "FAT"; })},
      {"real free space, listing's label kept", with(sized, [](auto& p) { p.volume_name = "KEEP"; }),
       doc("<key>FilesystemPersonality</key><string>MS-DOS FAT32</string><key>VolumeFreeSpace</key><real>250.9</real>"
           "<key>VolumeName</key><string>NEW</string><key>MountPoint</key><string>/Volumes/KEEP</string>"),
       with(sized,
            [](auto& p) {
              p.volume_name = "KEEP";
              p.fs_kind = "FAT32";
              p.used_bytes = 750;
              p.mount_point = "/Volumes/KEEP";
            })},
      {"root not a dictionary", sized, "<array/>", with(sized, [](auto& p) { p.fs_kind = "FAT"; })},
      {"unreadable", sized, "<dict>", sized},
  };
  for (const auto& c : cases) {
    RawMacPartition p = c.before;
    fill_partition_fingerprint(p, c.info);
    EXPECT_EQ(p, c.after) << c.name;
  }
}

TEST(MacosParts, DiskInformationKeys) {
  auto info = [](const std::string& body) {
    return parse_disk_info(doc("<key>DeviceIdentifier</key><string>disk9</string>" + body));
  };
  // An OSInternal of true makes the disk internal even beside Internal false.
  EXPECT_TRUE(info("<key>Internal</key><false/><key>OSInternal</key><true/>")->internal);
  // A text "Yes" is not a boolean, so it does not make the disk internal.
  EXPECT_FALSE(info("<key>Internal</key><string>Yes</string>")->internal);
  // A real DiskSize is truncated: 64000000000.9 gives 64000000000.
  EXPECT_EQ(info("<key>DiskSize</key><real>64000000000.9</real>")->size_bytes, 64000000000u);
  EXPECT_EQ(info("<key>Device/Media Name</key><string>Reader</string>")->media_name, "Reader");
  // The removable word matches regardless of case.
  EXPECT_TRUE(info("<key>MediaRemovable</key><string>REMOVABLE</string>")->removable);
  EXPECT_FALSE(info("<key>Ejectable</key><string>Yes</string>")->ejectable);
  EXPECT_EQ(info("<key>APFS Physical Store</key><string>disk0s2</string>")->apfs_physical_store, "disk0s2");

  RawMacDisk ejectable = *info("<key>Ejectable</key><true/><key>RemovableMedia</key><false/>");
  // Ejectable true makes the mapped disk removable even with RemovableMedia false.
  EXPECT_TRUE(map_disk(ejectable, {}, std::nullopt).removable);
  // A root that is not a dictionary and an identifier that is not a string give the same error.
  for (const std::string& bad : {std::string("<array/>"), doc("<key>DeviceIdentifier</key><integer>4</integer>")}) {
    auto r = parse_disk_info(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), tarnwick_core::CoreError::make("EF-CATALOG-BAD").with("detail", "info: no DeviceIdentifier"));
  }
}

// Bus words are matched exactly and case-sensitively, so "usb" and "PCI-Express" map to unknown.
TEST(MacosParts, BusWordsAreExact) {
  const std::vector<std::pair<std::string, Bus>> cases = {
      {"USB", Bus::usb},       {"SD", Bus::sd_reader},
      {"MMC", Bus::sd_reader}, {"Secure Digital", Bus::sd_reader},
      {"usb", Bus::unknown},   {"Thunderbolt", Bus::thunderbolt},
      {"", Bus::unknown},      {"PCI-Express", Bus::unknown},
  };
  for (const auto& [word, bus] : cases) {
    RawMacDisk d;
    d.device_identifier = "disk7";
    d.bus_protocol = word;
    EXPECT_EQ(map_disk(d, {"disk1"}, "disk2").bus, bus) << word;
    d.internal = true;
    // Once the disk is internal, every word maps to Bus::internal, whatever the other two
    // arguments are.
    EXPECT_EQ(map_disk(d, {}, std::nullopt).bus, Bus::internal) << word;
  }
}

}  // namespace
