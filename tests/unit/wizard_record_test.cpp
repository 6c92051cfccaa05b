/*
 * Checks how a wizard record becomes JSON text and how an inject preset is read back from parsed
 * JSON. Each snapshot is built by passing to_json's result to write, and most checks look for one
 * fragment in that text rather than comparing all of it. The reader tests start from parse_strict
 * and pass the parsed value to read_preset. They cover members that are accepted and ignored, and
 * the ending of each error message.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/inject_preset.h"
#include "core/wizard_record.h"
#include "support/drive_session.h"

namespace {

using tarnwick_core::json::parse_strict;
using tarnwick_core::json::write;
using namespace tarnwick_core::wizard;
using namespace tarnwick_core::inject;

// A default Wizard must serialise to exactly the shared reference text, so adding, renaming or
// reordering any field breaks this test.
TEST(WizardRecord, InitialSnapshotIsExact) { EXPECT_EQ(write(to_json(Wizard{})), tarnwick_test::initial_wizard_json); }

TEST(WizardRecord, PresetWithOnlyNetworkLeavesOtherPresetKeysOutButWizardNullsStay) {
  Wizard w;
  NetworkPreset network;
  network.wifi_ssid = "Home \"5G\"";
  network.country = "DE";
  // emplace() creates an empty InjectPreset and only network is filled in, so identity, claim and
  // api_base must be missing from the preset object, and the SSID's quotes must come out escaped.
  w.inject_preset.emplace().network = network;
  const std::string text = write(to_json(w));
  EXPECT_NE(text.find(R"("inject_preset":{"network":{"wifi_ssid":"Home \"5G\"","country":"DE"}})"), std::string::npos)
      << text;
  // Wizard fields that are unset are still written out, as null, even though unset preset keys are
  // left out.
  EXPECT_NE(text.find(R"("model_id":null)"), std::string::npos);

  w.inject_preset = InjectPreset{};
  // An identity that is present but empty is written as {}, so presence, not content, decides
  // whether a preset key appears.
  w.inject_preset->identity.emplace();
  EXPECT_NE(write(to_json(w)).find(R"("inject_preset":{"identity":{}})"), std::string::npos);
}

TEST(WizardRecord, WritingPhaseAndAfterwards) {
  Wizard w;
  w.step = Step::write;
  w.write_active = true;
  w.write_phase = WritePhase::writing;
  // 8000000000 does not fit in 32 bits, so the fragment checks that the whole count is written
  // without truncation.
  w.write_bytes = 8000000000;
  w.guided_branch = tarnwick_core::machines::GuidedBranch::script_path;
  std::string during = write(to_json(w));
  EXPECT_NE(during.find(R"("write_phase":"writing","write_bytes":8000000000)"), std::string::npos) << during;
  EXPECT_NE(during.find(R"("guided_branch":"script_path")"), std::string::npos);
  EXPECT_EQ(during, write(to_json(w)));  // two snapshots without a change are equal

  w.write_active = false;
  // After reset() the phase is written as null, while write_bytes keeps its last value.
  w.write_phase.reset();
  EXPECT_NE(write(to_json(w)).find(R"("write_phase":null,"write_bytes":8000000000)"), std::string::npos);
}

TEST(PresetReader, ReadsObjectsAndIgnoresUnknownAndNullMembers) {
  // The input mixes a null member, an unknown nested member, an empty string and an unknown
  // top-level array, and all of them must be accepted.
  auto v = parse_strict(
      R"({"identity":null,"network":{"wifi_ssid":" spaced ","extra":1},"api_base":"","claim":{"confirm_code":"123456"},"other":[]})");
  ASSERT_TRUE(v);
  auto p = read_preset(*v);
  ASSERT_TRUE(p) << p.error();
  // A member given as null reads as absent.
  EXPECT_FALSE(p->identity);
  ASSERT_TRUE(p->network);
  EXPECT_EQ(p->network->wifi_ssid, " spaced ");  // kept exactly as sent
  EXPECT_EQ(p->api_base, "");
  EXPECT_EQ(p->claim->confirm_code, "123456");
}

TEST(PresetReader, ErrorsEndWithTheExpectedKind) {
  const struct {
    const char* input;
    const char* ending;
  } cases[] = {
      {R"(5)", "struct InjectPreset"},
      {R"(["a"])", "struct InjectPreset"},
      {R"({"identity":"x"})", "struct IdentityPreset"},
      {R"({"network":[]})", "struct NetworkPreset"},
      {R"({"claim":true})", "struct ClaimPreset"},
      {R"({"api_base":5})", "a string"},
      {R"({"network":{"country":{}}})", "a string"},
  };
  // Each input is valid JSON of the wrong shape; only the ending of the message is fixed, and any
  // text before it is not checked.
  for (const auto& c : cases) {
    auto v = parse_strict(c.input);
    ASSERT_TRUE(v) << c.input;
    auto p = read_preset(*v);
    ASSERT_FALSE(p) << c.input;
    const std::string msg = p.error();
    EXPECT_TRUE(msg.ends_with(c.ending)) << c.input << " -> " << msg;
  }
}

}  // namespace
