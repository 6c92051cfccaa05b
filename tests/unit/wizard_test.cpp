/*
 * Exercises the wizard's state machine through its public operations. A model choice leads either
 * to the media step or to the guided step; the card flow runs select_media, mark_image_verified
 * and begin_write, and the guided flow runs update_guided and complete_guided to the claim step.
 * expect_refused takes a snapshot before and after each refused operation and requires the two to
 * be identical, which checks that a refusal leaves the record untouched. The helpers wifi and
 * writing_wizard build a one-field preset and a record with a write under way, and the other tests
 * start from them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/identify.h"
#include "core/wizard.h"

namespace {

using namespace tarnwick_core::wizard;
using tarnwick_core::CoreError;
using tarnwick_core::Result;
using tarnwick_core::inject::InjectPreset;
using tarnwick_core::machines::GuidedBranch;
using tarnwick_core::machines::GuidedFacts;

// Snapshots compare whole records through their JSON; fields left out of the JSON, such as
// media_identity, are invisible to this comparison.
std::string snapshot(const Wizard& w) { return tarnwick_core::json::write(to_json(w)); }

// Runs a refused operation and checks that the record is byte for byte what it was.
void expect_refused(Wizard& w, const std::function<Result<void>(Wizard&)>& op, const std::string& detail) {
  const std::string before = snapshot(w);
  auto r = op(w);
  ASSERT_FALSE(r) << "accepted, expected " << detail;
  // The error must equal state_err(detail) exactly, so each detail string passed in is part of
  // what the tests hold fixed.
  EXPECT_EQ(r.error(), state_err(detail));
  EXPECT_EQ(snapshot(w), before);
}

// The result compares equal to the record's inject_preset only when every other preset member is
// also unset.
InjectPreset wifi(const std::string& ssid) {
  InjectPreset p;
  p.network.emplace();
  p.network->wifi_ssid = ssid;
  return p;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions that
// return void; after this runs, write_active is set on a Pi model with a preset.
Wizard writing_wizard() {
  Wizard w;
  EXPECT_TRUE(w.select_model("raspberry-pi-5-4gb"));
  EXPECT_TRUE(w.set_inject_preset(wifi("Home")));
  EXPECT_TRUE(w.select_media("disk4"));
  EXPECT_TRUE(w.mark_image_verified());
  EXPECT_TRUE(w.begin_write());
  return w;
}

TEST(Wizard, SelectModelChoosesTheFlowByRegistryRow) {
  // Model ids are matched exactly: the upper-case Seeed id and an unknown id both go to the media
  // step, and only the exact listed Seeed ids go to the guided step.
  const std::pair<const char*, Step> cases[] = {
      {"orin-nano-super-devkit", Step::media}, {"seeed-recomputer-j3011", Step::guided},
      {"raspberry-pi-5-4gb", Step::media},     {"not-in-registry", Step::media},
      {"SEEED-RECOMPUTER-J3011", Step::media},
  };
  for (const auto& [id, step] : cases) {
    Wizard w;
    ASSERT_TRUE(w.select_model(id));
    EXPECT_EQ(w.step, step) << id;
    EXPECT_EQ(w.model_id, id);
  }
}

TEST(Wizard, CardFlowAndAMediumChosenAgainKeepsTheImageVerified) {
  Wizard w;
  // The refusals come in flow order, and each one names the first missing earlier step.
  expect_refused(
      w, [](Wizard& x) { return x.select_media("disk4"); }, "no model selected");
  expect_refused(
      w, [](Wizard& x) { return x.mark_image_verified(); }, "no media selected");
  expect_refused(
      w, [](Wizard& x) { return x.begin_write(); }, "image not verified (IL-12)");
  ASSERT_TRUE(w.select_model("orin-nano-super-devkit"));
  ASSERT_TRUE(w.select_media("disk4"));
  EXPECT_EQ(w.step, Step::download);
  ASSERT_TRUE(w.mark_image_verified());
  EXPECT_EQ(w.step, Step::write);
  // Choosing another card after verification sends the step back to download but keeps
  // image_verified, so begin_write still succeeds.
  ASSERT_TRUE(w.select_media("disk5"));
  EXPECT_EQ(w.step, Step::download);
  EXPECT_TRUE(w.image_verified);
  EXPECT_EQ(w.media_position_id, "disk5");
  ASSERT_TRUE(w.begin_write());
  EXPECT_EQ(w.write_phase, WritePhase::awaiting_elevation);
  expect_refused(
      w, [](Wizard& x) { return x.begin_write(); }, "write already active (IL-11)");
}

// The chosen card's identity rides along with its position id, outside the snapshot, and goes
// whenever the choice of card goes.
TEST(Wizard, ChosenCardIdentityIsKeptOutOfTheSnapshotAndClearedWithTheChoice) {
  // The identity's fields are not interpreted here; only equality and absence are checked.
  const tarnwick_core::media::DiskIdentity card{"SD Reader", "0042", 64'000'000'000, 12};
  Wizard w;
  ASSERT_TRUE(w.select_model("orin-nano-super-devkit"));
  ASSERT_TRUE(w.select_media("sdb"));
  const std::string without = snapshot(w);
  ASSERT_TRUE(w.select_media("sdb", card));
  // Passing an identity must not change a byte of the snapshot.
  EXPECT_EQ(snapshot(w), without);
  EXPECT_EQ(w.media_identity, card);

  const std::function<Result<void>(Wizard&)> clearing[] = {
      [](Wizard& x) { return x.select_model("orin-nano-super-devkit"); },
      [](Wizard& x) { return x.select_machine("orin-nano-super-devkit"); },
      [](Wizard& x) { return x.clear_selection(); },
  };
  for (const auto& clear : clearing) {
    // The choice is made again on every pass because the previous pass's clear removed it.
    ASSERT_TRUE(w.select_model("orin-nano-super-devkit"));
    ASSERT_TRUE(w.select_media("sdb", card));
    ASSERT_TRUE(clear(w));
    EXPECT_FALSE(w.media_identity);
  }
}

TEST(Wizard, ProgressIsStoredPerPhase) {
  Wizard idle;
  // Progress is refused in every phase while no write is active.
  for (auto phase :
       {WritePhase::awaiting_elevation, WritePhase::writing, WritePhase::verifying, WritePhase::injecting}) {
    expect_refused(
        idle, [phase](Wizard& x) { return x.record_write_progress(phase, 1); }, "write not active");
  }
  Wizard w = writing_wizard();
  ASSERT_TRUE(w.record_write_progress(WritePhase::writing, 1000));
  // verify_bytes still shows 0 because only the writing phase has reported so far.
  EXPECT_NE(snapshot(w).find(R"("write_phase":"writing","write_bytes":1000,"verify_bytes":0)"), std::string::npos);
  ASSERT_TRUE(w.record_write_progress(WritePhase::verifying, 500));
  ASSERT_TRUE(w.record_write_progress(WritePhase::injecting, 7));
  // Injecting progress moves the phase but changes neither counter, while writing and verifying
  // each update their own counter.
  EXPECT_EQ(w.write_bytes, 1000u);
  EXPECT_EQ(w.verify_bytes, 500u);
  EXPECT_EQ(w.write_phase, WritePhase::injecting);
  // The elevation phase is refused even during an active write.
  expect_refused(
      w, [](Wizard& x) { return x.record_write_progress(WritePhase::awaiting_elevation, 0); },
      "elevation phase takes no progress");
  ASSERT_TRUE(w.record_write_progress(WritePhase::writing, 10));  // counts are stored as reported
  EXPECT_EQ(w.write_bytes, 10u);
}

TEST(Wizard, EverySelectionChangeIsRefusedDuringAWrite) {
  Wizard w = writing_wizard();
  // Clearing the preset with nullopt is refused during a write, just like setting a new one.
  const std::function<Result<void>(Wizard&)> refused[] = {
      [](Wizard& x) { return x.select_model("orin-nano-super-devkit"); },
      [](Wizard& x) { return x.select_machine("seeed-recomputer-j3011"); },
      [](Wizard& x) { return x.clear_selection(); },
      [](Wizard& x) { return x.select_media("disk9"); },
      [](Wizard& x) { return x.set_inject_preset(std::nullopt); },
      [](Wizard& x) { return x.set_inject_preset(wifi("Other")); },
  };
  for (const auto& op : refused) expect_refused(w, op, "write active");
  EXPECT_EQ(w.inject_preset, wifi("Home"));
  // Not refused because of the write.
  EXPECT_TRUE(w.mark_image_verified());
  // This refusal names the step ("not in guided step"), not the write, because the record is in
  // the write step.
  expect_refused(
      w, [](Wizard& x) { return x.update_guided(GuidedFacts{}); }, "not in guided step");
}

TEST(Wizard, GuidedStepWithUnknownFactsCannotComplete) {
  Wizard w;
  expect_refused(
      w, [](Wizard& x) { return x.update_guided(GuidedFacts{}); }, "not in guided step");
  expect_refused(
      w, [](Wizard& x) { return x.complete_guided(); }, "not in guided step");
  ASSERT_TRUE(w.select_model("seeed-recomputer-j3011"));
  // Empty facts are accepted but give no branch, so the checklist cannot be completed.
  ASSERT_TRUE(w.update_guided(GuidedFacts{}));
  EXPECT_EQ(w.guided_branch, std::nullopt);
  EXPECT_FALSE(w.guided_done);
  expect_refused(
      w, [](Wizard& x) { return x.complete_guided(); }, "guided checklist incomplete");

  // The step is set directly, which skips select_model, to reach the guided checks' own model
  // guards: first no model, then an id that is not in the registry.
  Wizard odd;
  odd.step = Step::guided;
  expect_refused(
      odd, [](Wizard& x) { return x.update_guided(GuidedFacts{}); }, "no model selected");
  odd.model_id = "not-in-registry";
  expect_refused(
      odd, [](Wizard& x) { return x.update_guided(GuidedFacts{}); }, "guided model not in registry");
}

TEST(Wizard, GuidedBranchesFromFacts) {
  Wizard w;
  ASSERT_TRUE(w.select_model("seeed-recomputer-j4012"));
  GuidedFacts f;
  // l4t_major 35 on its own gives no branch, while 36 gives script_path.
  f.l4t_major = 35;
  ASSERT_TRUE(w.update_guided(f));
  EXPECT_EQ(w.guided_branch, std::nullopt);
  EXPECT_FALSE(w.guided_done);

  f.l4t_major = 36;  // script path, but the checklist is not done
  ASSERT_TRUE(w.update_guided(f));
  EXPECT_EQ(w.guided_branch, GuidedBranch::script_path);
  EXPECT_FALSE(w.guided_done);

  f.dt_model = "reComputer J4012";
  f.mem_total_bytes = 16000000000;
  f.storage_bytes = 128000000000;
  f.gigabit_link = tarnwick_core::machines::LinkState::yes;
  f.local_page_ok = true;
  f.install_triggered = true;
  ASSERT_TRUE(w.update_guided(f));
  EXPECT_EQ(w.guided_branch, GuidedBranch::script_path);
  EXPECT_TRUE(w.guided_done);

  // Preflashed alone is enough for the pre_flashed branch and a done checklist.
  GuidedFacts preflashed;
  preflashed.preflashed = true;
  ASSERT_TRUE(w.update_guided(preflashed));
  EXPECT_EQ(w.guided_branch, GuidedBranch::pre_flashed);
  EXPECT_TRUE(w.guided_done);
  // Finishing the checklist does not move the step; only complete_guided moves it to claim.
  EXPECT_EQ(w.step, Step::guided);
  ASSERT_TRUE(w.complete_guided());
  EXPECT_EQ(w.step, Step::claim);
}

TEST(Wizard, SelectMachineKeepsTheGuidedOutcomeUntilTheNextModel) {
  Wizard w;
  ASSERT_TRUE(w.select_model("seeed-recomputer-j3011"));
  GuidedFacts preflashed;
  preflashed.preflashed = true;
  ASSERT_TRUE(w.update_guided(preflashed));
  // select_machine clears model_id and returns to the model step, but keeps the guided outcome;
  // the next select_model clears both the machine and that outcome.
  ASSERT_TRUE(w.select_machine("aaeon-boxer-8653ai"));
  EXPECT_EQ(w.step, Step::model);
  EXPECT_EQ(w.model_id, std::nullopt);
  EXPECT_EQ(w.machine_id, "aaeon-boxer-8653ai");
  EXPECT_EQ(w.guided_branch, GuidedBranch::pre_flashed);
  EXPECT_TRUE(w.guided_done);
  ASSERT_TRUE(w.select_model("orin-nano-super-devkit"));
  EXPECT_EQ(w.machine_id, std::nullopt);
  EXPECT_EQ(w.guided_branch, std::nullopt);
  EXPECT_FALSE(w.guided_done);
}

TEST(Wizard, PresetIsCheckedAgainstTheModelAndEmptyOnesAreNotKept) {
  Wizard w;
  // Clearing the preset needs no model, but setting one does.
  ASSERT_TRUE(w.set_inject_preset(std::nullopt));
  expect_refused(
      w, [](Wizard& x) { return x.set_inject_preset(InjectPreset{}); }, "no model selected");

  ASSERT_TRUE(w.select_model("raspberry-pi-zero-2w"));
  // A whitespace-only SSID counts as an empty preset and is stored as nullopt.
  ASSERT_TRUE(w.set_inject_preset(wifi("  ")));
  EXPECT_EQ(w.inject_preset, std::nullopt);
  ASSERT_TRUE(w.set_inject_preset(wifi("Home")));
  EXPECT_EQ(w.inject_preset, wifi("Home"));

  const std::string before = snapshot(w);
  // A 33-character SSID is rejected with EF-INJECT-INVALID and leaves the record unchanged.
  auto bad = w.set_inject_preset(wifi(std::string(33, 'x')));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "EF-INJECT-INVALID");
  EXPECT_EQ(snapshot(w), before);

  ASSERT_TRUE(w.clear_selection());
  EXPECT_EQ(w.inject_preset, std::nullopt);
  ASSERT_TRUE(w.select_model("orin-nano-super-devkit"));
  // Set directly so that the refusals below can be shown to keep an existing preset in place.
  w.inject_preset = wifi("Kept");  // as if left from earlier
  const std::string jetson = snapshot(w);
  // On a Jetson model, both an empty preset and a non-empty one are refused with the Pi-only
  // detail.
  for (const InjectPreset& p : {InjectPreset{}, wifi("Home")}) {
    auto r = w.set_inject_preset(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              CoreError::make("EF-INJECT-INVALID").with("detail", "inject preset applies to Pi models only"));
    EXPECT_EQ(snapshot(w), jetson);
  }
}

TEST(Wizard, EndOfWriteFieldsAreKeptByLaterSelections) {
  Wizard w = writing_wizard();
  ASSERT_TRUE(w.record_write_progress(WritePhase::writing, 42));
  // Set directly to stand for a finished write, which is never reached through the public
  // operations here.
  w.write_active = false;
  w.write_phase.reset();
  w.write_done = true;
  ASSERT_TRUE(w.select_model("orin-nano-super-devkit"));
  EXPECT_TRUE(w.write_done);
  EXPECT_EQ(w.write_bytes, 42u);
  EXPECT_EQ(w.firmware_branch_rounds, 0);
}

}  // namespace
