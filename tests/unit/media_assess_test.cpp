/*
 * Tests media::assess, which turns each MediaDevice into a verdict: ordered block reasons, listed
 * and selectable flags, and a high-risk flag. It also tests ContentFingerprint::summary_line and
 * the JSON written for the page. Each case starts from card() and changes only the fields under
 * test. In every case shown, selectable equals an empty reasons list. Listed turns false for
 * system, bus, partition and app-data reasons but stays true for capacity and removability
 * reasons.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/media.h"

namespace {

using namespace tarnwick_core::media;
using R = BlockReason;

// Baseline device that passes every rule at minimum 0. os_path is set so the JSON test can prove
// it is never written.
MediaDevice card() {
  MediaDevice d;
  d.position_id = "disk4";
  d.os_path = "/dev/rdisk4";
  d.model = "SanDisk USB Reader";
  d.capacity_bytes = 63'000'000'000;
  d.bus = Bus::usb;
  d.removable = true;
  d.whole = true;
  return d;
}

// One table row: a change applied to card(), the minimum passed to assess, and the expected
// reasons and listed flag.
struct ReasonCase {
  const char* name;
  void (*change)(MediaDevice&);
  std::uint64_t min_bytes;
  std::vector<R> reasons;
  bool listed;
};

TEST(MediaAssess, ReasonsFollowTheRulesInOrder) {
  const std::vector<ReasonCase> cases = {
      {"plain card", [](MediaDevice&) {}, 0, {}, true},
      {"system on internal bus hides even when unremovable and sizeless",
       [](MediaDevice& d) {
         d.is_system = true;
         d.bus = Bus::internal;
         d.removable = false;
         d.capacity_bytes.reset();
       },
       1,
       {R::system_disk, R::internal_bus},
       false},
      {"unknown bus", [](MediaDevice& d) { d.bus = Bus::unknown; }, 0, {R::unknown_bus}, false},
      {"partition", [](MediaDevice& d) { d.whole = false; }, 0, {R::not_whole}, false},
      {"cache folder only", [](MediaDevice& d) { d.hosts_app_data = true; }, 0, {R::hosts_app_data}, false},
      {"no capacity", [](MediaDevice& d) { d.capacity_bytes.reset(); }, 0, {R::capacity_unknown}, true},
      {"fixed, no capacity",
       [](MediaDevice& d) {
         d.removable = false;
         d.capacity_bytes.reset();
       },
       0,
       {R::not_removable, R::capacity_unknown},
       true},
      {"capacity equal to minimum", [](MediaDevice&) {}, 63'000'000'000, {}, true},
      {"one byte short", [](MediaDevice&) {}, 63'000'000'001, {R::too_small}, true},
      {"zero capacity with zero minimum", [](MediaDevice& d) { d.capacity_bytes = 0; }, 0, {}, true},
      {"thunderbolt counts as external", [](MediaDevice& d) { d.bus = Bus::thunderbolt; }, 0, {}, true},
  };
  for (const auto& c : cases) {
    MediaDevice d = card();
    c.change(d);
    // One device in, exactly one verdict out.
    auto out = assess({d}, c.min_bytes);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reasons, c.reasons) << c.name;
    EXPECT_EQ(out[0].listed, c.listed) << c.name;
    EXPECT_EQ(out[0].selectable, c.reasons.empty()) << c.name;
    // The verdict carries the device unchanged, including the fields each case altered.
    EXPECT_EQ(out[0].device, d) << c.name;
  }
  // Empty input gives empty output whatever the minimum.
  EXPECT_TRUE(assess({}, 5).empty());
}

// High risk holds when the serial is missing or only whitespace (ASCII or U+3000), or when
// capacity exceeds 256,000,000,000. A usable serial with unknown capacity is not high risk, but no
// serial and no capacity is.
TEST(MediaAssess, HighRiskWithoutUsableSerialOrAboveTheCapacityLine) {
  struct Case {
    std::optional<std::string> serial;
    std::optional<std::uint64_t> capacity;
    bool high_risk;
  };
  const std::vector<Case> cases = {
      {"ABC", 256'000'000'000, false},
      {"ABC", 256'000'000'001, true},
      {"ABC", std::nullopt, false},
      {"   ", 1'000, true},
      {"\u3000", 1'000, true},
      {std::nullopt, 1'000, true},
      {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    MediaDevice d = card();
    d.serial = c.serial;
    d.capacity_bytes = c.capacity;
    d.is_system = true;  // worked out for hidden disks too
    EXPECT_EQ(assess({d}, 0)[0].high_risk, c.high_risk) << c.serial.value_or("<none>");
  }
}

// Parts are joined with " · ". A whitespace-only label is dropped, but " CARD " is kept verbatim.
// An empty fs kind still leaves the leading separator. Used bytes are shown in GB to one decimal,
// with ties to even: 1.25e9 gives 1.2, 1.35e9 gives 1.4, and 1,049,999,999 gives 1.0.
TEST(MediaAssess, SummaryLineRoundsTiesToEvenAndKeepsFixedWords) {
  struct Case {
    ContentFingerprint f;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"exFAT", "PHOTOS", 11'200'000'000}, "exFAT \u00B7 \u5377\u6807 PHOTOS \u00B7 \u5DF2\u7528\u7EA6 11.2 GB"},
      {{"APFS", std::nullopt, std::nullopt}, "APFS"},
      {{"FAT32", " \t ", 0}, "FAT32 \u00B7 \u5DF2\u7528\u7EA6 0.0 GB"},
      {{"FAT32", " CARD ", std::nullopt}, "FAT32 \u00B7 \u5377\u6807  CARD "},
      {{"", std::nullopt, 1'000'000'000}, " \u00B7 \u5DF2\u7528\u7EA6 1.0 GB"},
      {{"", std::nullopt, std::nullopt}, ""},
      {{"FAT", std::nullopt, 1'250'000'000}, "FAT \u00B7 \u5DF2\u7528\u7EA6 1.2 GB"},
      {{"FAT", std::nullopt, 1'350'000'000}, "FAT \u00B7 \u5DF2\u7528\u7EA6 1.4 GB"},
      {{"FAT", std::nullopt, 1'049'999'999}, "FAT \u00B7 \u5DF2\u7528\u7EA6 1.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.summary_line(), c.line);
}

TEST(MediaAssess, WritesThePagesJsonWithoutTheRawPath) {
  MediaDevice d = card();
  d.fingerprint = ContentFingerprint{"exFAT", "PHOTOS", 11'200'000'000};
  auto out = assess({d}, 0);
  // high_risk is true here because card() has no serial. The summary is written with literal
  // characters rather than escapes.
  EXPECT_EQ(
      tarnwick_core::json::write(to_json(out[0])),
      R"({"device":{"position_id":"disk4","model":"SanDisk USB Reader","serial":null,"capacity_bytes":63000000000,)"
      R"("bus":"usb","removable":true,"is_system":false,"whole":true,"hosts_app_data":false,)"
      R"("fingerprint":{"fs_kind":"exFAT","volume_label":"PHOTOS","used_bytes":11200000000}},"listed":true,)"
      R"("selectable":true,"reasons":[],"high_risk":true,)"
      R"("fingerprint_summary":"exFAT · 卷标 PHOTOS · 已用约 11.2 GB"})");

  // A hidden SD-reader disk with no capacity and no fingerprint: listed false, only system_disk,
  // and nulls for capacity, fingerprint and summary.
  MediaDevice bare = card();
  bare.is_system = true;
  bare.bus = Bus::sd_reader;
  bare.capacity_bytes.reset();
  const std::string written = tarnwick_core::json::write(to_json(assess({bare}, 0)[0]));
  EXPECT_NE(written.find(R"("bus":"sd_reader")"), std::string::npos);
  EXPECT_NE(written.find(R"("capacity_bytes":null)"), std::string::npos);
  EXPECT_NE(written.find(R"("fingerprint":null},"listed":false,"selectable":false,"reasons":["system_disk"])"),
            std::string::npos);
  EXPECT_NE(written.find(R"("fingerprint_summary":null)"), std::string::npos);
  // The raw OS path must not appear anywhere in the page JSON.
  EXPECT_EQ(written.find("rdisk4"), std::string::npos);
}

}  // namespace
