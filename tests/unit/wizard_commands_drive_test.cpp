/*
 * Drives the wizard's commands through DriveSession, which calls a command by name with JSON
 * arguments and answers with an ok, err or refused member. machines_list is compared with the
 * expected registry, first by id order and then row by row against RegistryRow::to_json. The
 * wizard tests check which selections and presets are accepted and what each refusal looks like.
 * They also check that refused calls leave the state that wizard_get reports unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/drive_session.h"

namespace {

using nlohmann::json;
using tarnwick_test::DriveSession;

// The exact wizard_get reply of a fresh session, used to show that refused calls changed nothing.
const std::string initial = std::string(R"({"ok":)") + tarnwick_test::initial_wizard_json + "}";

// Builds the err reply shape; params default to an empty object, matching replies such as
// EF-MODEL-UNKNOWN.
json err(const std::string& code, const json& params = json::object()) {
  return {{"err", {{"code", code}, {"params", params}}}};
}

json state_err(const std::string& detail) { return err("EF-WIZARD-STATE", {{"detail", detail}}); }

TEST(MachinesList, NineSupportedAndThreeRefusedInRegistryOrder) {
  DriveSession drive;
  // machines_list ignores unknown arguments, and both id lists come back in registry order.
  json list = drive.call("machines_list", {{"ignored", 1}})["ok"];
  std::vector<std::string> supported, rejected;
  for (const auto& m : list["supported"]) supported.push_back(m["id"]);
  for (const auto& r : list["rejected"]) rejected.push_back(r["id"]);
  EXPECT_EQ(supported,
            (std::vector<std::string>{"orin-nano-super-devkit", "seeed-recomputer-j3011", "seeed-recomputer-j4012",
                                      "advantech-air-020r-s7a1u", "aaeon-boxer-8653ai", "raspberry-pi-5-4gb",
                                      "raspberry-pi-5-2gb", "raspberry-pi-5-8gb", "raspberry-pi-zero-2w"}));
  EXPECT_EQ(rejected,
            (std::vector<std::string>{"seeed-recomputer-j3010", "advantech-air-020-4gb", "aaeon-boxer-8621ai-4gb"}));
  // The raw line is checked too, because member order in the text is part of the reply.
  EXPECT_TRUE(drive.call_line("machines_list").starts_with(R"({"ok":{"supported":[{"id":"orin-nano-super-devkit",)"));
}

// One registry row by its columns; what the rows share is filled in from the row's kind.
struct RegistryRow {
  const char* id;
  const char* name_key;
  const char* vendor;
  const char* module_label;
  json modules;
  json ram_options;
  std::uint64_t min_ram_bytes;
  bool jetson;
  bool card;  // boots from a card with the card-write flow; else recovery from NVMe
  bool tier_a;
  bool certified;
  const char* package;  // recovery rows only
  bool gigabit;
  json hints;
  json note_key;

  json to_json() const {
    const json card_steps = {"step.model", "step.media", "step.download", "step.write", "step.claim"};
    const json guided_steps = {"flow.step.guideLocalPage", "flow.step.guideTriggerInstall", "flow.step.guidePreflight"};
    // Minimum storage follows from the boot kind and platform. Recovery rows need 128 GB, card
    // rows with jetson set need 59 GB and other card rows need 29 GB. Card rows also need media of
    // that size, so orin-nano-super-devkit gets 59000000000 for both, while seeed-recomputer-j3011
    // gets 128000000000 and a null media size.
    const std::uint64_t storage = !card ? 128000000000 : jetson ? 59000000000 : 29000000000;
    // Rows without jetson carry an acceptance record whose members are all null; jetson rows have
    // null in its place.
    const json empty_acceptance = {
        {"mem_total_bytes", nullptr}, {"accepted_on", nullptr}, {"accepted_by", nullptr}, {"evidence", nullptr}};
    // tier_b and script_path are true for every row, and a row with no package gets a null flow
    // package.
    return {{"id", id},
            {"name_key", name_key},
            {"vendor", vendor},
            {"module_label", module_label},
            {"modules", modules},
            {"ram_options", ram_options},
            {"min_ram_bytes", min_ram_bytes},
            {"min_storage_bytes", storage},
            {"platform", jetson ? "nvidia_jetson" : "raspberry_pi"},
            {"min_media_bytes", card ? json(storage) : json(nullptr)},
            {"requires_gigabit", gigabit},
            {"boot_class", card ? "removable_media" : "internal_nvme_recovery"},
            {"boot_key", card ? "machines.bootCard" : "machines.bootNvme"},
            {"tiers", {{"tier_a", tier_a}, {"tier_b", true}, {"script_path", true}}},
            {"status", certified ? "certified" : "defined_pending_acceptance"},
            {"acceptance", jetson ? json(nullptr) : empty_acceptance},
            {"flow",
             {{"kind", card ? "media_write" : "recovery_flash"},
              {"package", package ? json{{"vendor_key", package}, {"validation", "sha256_pinned"}} : json(nullptr)},
              {"step_keys", card ? card_steps : guided_steps}}},
            {"dt_model_hints", hints},
            {"note_key", note_key}};
  }
};

TEST(MachinesList, EveryRowIsAnsweredWhole) {
  const json null = nullptr;
  const json pi_note = "machines.notePiImagePending";
  const std::vector<RegistryRow> rows = {
      {"orin-nano-super-devkit",
       "model.orinNanoSuperDevkit",
       "NVIDIA",
       "Jetson Orin Nano 8GB",
       {"orin_nano8"},
       {8000000000},
       8000000000,
       true,
       true,
       true,
       true,
       nullptr,
       true,
       {"orin nano developer kit"},
       null},
      {"seeed-recomputer-j3011",
       "model.seeedRecomputerJ3011",
       "Seeed",
       "Jetson Orin Nano 8GB",
       {"orin_nano8"},
       {8000000000},
       8000000000,
       true,
       false,
       false,
       true,
       "flow.pkg.seeed",
       true,
       {"recomputer j3011"},
       null},
      {"seeed-recomputer-j4012",
       "model.seeedRecomputerJ4012",
       "Seeed",
       "Jetson Orin NX 16GB",
       {"orin_nx16"},
       {16000000000},
       8000000000,
       true,
       false,
       false,
       false,
       "flow.pkg.seeed",
       true,
       {"recomputer j4012", "recomputer j401"},
       null},
      {"advantech-air-020r-s7a1u",
       "model.advantechAir020",
       "Advantech",
       "Jetson Orin Nano 8GB",
       {"orin_nano8"},
       {8000000000},
       8000000000,
       true,
       false,
       false,
       false,
       "flow.pkg.advantech",
       true,
       {"air-020r-s7a1u", "air-020"},
       null},
      {"aaeon-boxer-8653ai",
       "model.aaeonBoxer8653ai",
       "AAEON",
       "Jetson Orin NX 8GB/16GB",
       {"orin_nx8", "orin_nx16"},
       {8000000000, 16000000000},
       8000000000,
       true,
       false,
       false,
       false,
       "flow.pkg.aaeon",
       true,
       {"boxer-8653ai", "8653ai"},
       "machines.noteBoxerPoe"},
      {"raspberry-pi-5-4gb",
       "model.raspberryPi5_4gb",
       "Raspberry Pi",
       "Raspberry Pi 5 4GB",
       {"pi5"},
       {4000000000},
       4000000000,
       false,
       true,
       false,
       false,
       nullptr,
       true,
       {"raspberry pi 5"},
       pi_note},
      {"raspberry-pi-5-2gb",
       "model.raspberryPi5_2gb",
       "Raspberry Pi",
       "Raspberry Pi 5 2GB",
       {"pi5"},
       {2000000000},
       2000000000,
       false,
       true,
       false,
       false,
       nullptr,
       true,
       {"raspberry pi 5"},
       pi_note},
      {"raspberry-pi-5-8gb",
       "model.raspberryPi5_8gb",
       "Raspberry Pi",
       "Raspberry Pi 5 8GB",
       {"pi5"},
       {8000000000},
       8000000000,
       false,
       true,
       false,
       false,
       nullptr,
       true,
       {"raspberry pi 5"},
       pi_note},
      {"raspberry-pi-zero-2w",
       "model.raspberryPiZero2w",
       "Raspberry Pi",
       "Raspberry Pi Zero 2 W",
       {"pi_zero_2w"},
       {512000000},
       512000000,
       false,
       true,
       false,
       false,
       nullptr,
       false,
       {"raspberry pi zero 2"},
       pi_note},
  };
  DriveSession drive;
  const json supported = drive.call("machines_list")["ok"]["supported"];
  ASSERT_EQ(supported.size(), rows.size());
  // Rows are compared by index, so registry order matters; the message counts rows from 1.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(supported[i], rows[i].to_json()) << "row " << i + 1;
}

TEST(WizardCommands, SelectMachineLetsOnlyRecoveryMachinesThrough) {
  DriveSession drive;
  // orin-nano-super-devkit is a card machine and is refused by tier. seeed-recomputer-j3010, one
  // of the rejected ids, is unknown to selection and comes back with empty params.
  EXPECT_EQ(drive.call("wizard_select_machine", {{"machineId", "orin-nano-super-devkit"}}),
            err("EF-MODEL-TIER", {{"model", "orin-nano-super-devkit"}}));
  EXPECT_EQ(drive.call_line("wizard_select_machine", {{"machineId", "seeed-recomputer-j3010"}}),
            R"({"err":{"code":"EF-MODEL-UNKNOWN","params":{}}})");
  // Neither refusal changed the wizard.
  EXPECT_EQ(drive.call_line("wizard_get"), initial);
  // Selecting a recovery machine keeps the wizard on the model step with no model chosen yet.
  json w = drive.call("wizard_select_machine", {{"machineId", "seeed-recomputer-j3011"}})["ok"];
  EXPECT_EQ(w["step"], "model");
  EXPECT_EQ(w["machine_id"], "seeed-recomputer-j3011");
  EXPECT_EQ(w["model_id"], nullptr);
}

TEST(WizardCommands, GuidedFlowAnswersNoBranchAndCannotComplete) {
  DriveSession drive;
  // wizard_select_model with a recovery machine moves straight to the guided step.
  const std::string selected = drive.call_line("wizard_select_model", {{"modelId", "seeed-recomputer-j3011"}});
  ASSERT_TRUE(selected.starts_with(R"({"ok":{"step":"guided","model_id":"seeed-recomputer-j3011",)")) << selected;
  // Strips the 6-character {"ok": prefix and the closing brace, leaving the wizard object as
  // guided_update's reply should embed it.
  const std::string wizard = selected.substr(6, selected.size() - 7);
  EXPECT_EQ(drive.call_line("wizard_guided_update"),
            R"({"ok":{"wizard":)" + wizard + R"(,"branch":null,"checklist":[]}})");
  // With an empty checklist the guided step cannot be completed.
  EXPECT_EQ(drive.call("wizard_complete_guided"), state_err("guided checklist incomplete"));

  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  // Choosing the card model leaves the guided step, so both guided commands are refused.
  EXPECT_EQ(drive.call("wizard_guided_update"), state_err("not in guided step"));
  EXPECT_EQ(drive.call("wizard_complete_guided"), state_err("not in guided step"));
  json cleared = drive.call("wizard_clear_selection")["ok"];
  EXPECT_EQ(cleared["step"], "model");
  EXPECT_EQ(cleared["model_id"], nullptr);
}

TEST(WizardCommands, PresetIsStoredForPiAndRefusedOtherwise) {
  DriveSession drive;
  const json preset = {{"network", {{"wifi_ssid", "Home"}, {"country", "DE"}, {"extra", 1}}},
                       {"api_base", "https://edge.example"}};
  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "raspberry-pi-5-4gb"}}).contains("ok"));
  const std::string stored = drive.call_line("wizard_set_inject_preset", {{"preset", preset}});
  // The stored preset keeps known members only, so extra is dropped.
  EXPECT_NE(stored.find(
                R"("inject_preset":{"network":{"wifi_ssid":"Home","country":"DE"},"api_base":"https://edge.example"})"),
            std::string::npos)
      << stored;

  // A preset that fails its checks, or cannot be read, leaves the stored one.
  EXPECT_EQ(drive.call("wizard_set_inject_preset", {{"preset", {{"claim", {{"organization_id", "o"}}}}}}),
            err("EF-INJECT-INVALID", {{"detail", "claim requires both organization_id and confirm_code"}}));
  // A wifi_ssid that is not a string fails decoding. It gets a refused text naming the argument,
  // the command and the expected type, instead of an err.
  json refused = drive.call("wizard_set_inject_preset", {{"preset", {{"network", {{"wifi_ssid", 5}}}}}});
  ASSERT_TRUE(refused.contains("refused")) << refused;
  const std::string text = refused["refused"];
  EXPECT_NE(text.find("preset"), std::string::npos);
  EXPECT_NE(text.find("wizard_set_inject_preset"), std::string::npos);
  EXPECT_NE(text.find("a string"), std::string::npos);
  EXPECT_EQ(drive.call_line("wizard_get"), stored);

  // Missing and null both clear it.
  EXPECT_EQ(drive.call("wizard_set_inject_preset")["ok"]["inject_preset"], nullptr);
  ASSERT_TRUE(drive.call("wizard_set_inject_preset", {{"preset", preset}}).contains("ok"));
  EXPECT_EQ(drive.call("wizard_set_inject_preset", {{"preset", nullptr}})["ok"]["inject_preset"], nullptr);

  ASSERT_TRUE(drive.call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
  const std::string jetson = drive.call_line("wizard_get");
  // Presets apply only to the models named in this refusal, and it leaves the jetson state
  // unchanged.
  EXPECT_EQ(drive.call("wizard_set_inject_preset", {{"preset", preset}}),
            err("EF-INJECT-INVALID", {{"detail", "inject preset applies to Pi models only"}}));
  EXPECT_EQ(drive.call_line("wizard_get"), jetson);
}

TEST(WizardCommands, UndecodableArgumentsAreRefusedBeforeTheWizard) {
  DriveSession drive;
  // Refused at decoding are a missing modelId, a wrong type, a null machineId, a preset that is
  // not an object and an identity given as an array. Each refusal names the command in its text.
  const std::pair<const char*, json> calls[] = {
      {"wizard_select_model", json::object()},
      {"wizard_select_model", {{"modelId", 5}}},
      {"wizard_select_machine", {{"machineId", nullptr}}},
      {"wizard_set_inject_preset", {{"preset", "x"}}},
      {"wizard_set_inject_preset", {{"preset", {{"identity", json::array()}}}}},
  };
  for (const auto& [name, args] : calls) {
    json reply = drive.call(name, args);
    ASSERT_TRUE(reply.contains("refused")) << name << " " << args;
    EXPECT_NE(reply["refused"].get<std::string>().find(name), std::string::npos);
  }
  // None of these calls reached the wizard.
  EXPECT_EQ(drive.call_line("wizard_get"), initial);
}

}  // namespace
