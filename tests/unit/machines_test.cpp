/*
 * Checks the machine registry: the exact JSON of sample rows, the fixed order of its nine ids, the
 * separate list of refused models, exact lookup by id, and which machines pass
 * require_media_write. Every serialisation assertion goes through to_json followed by json::write
 * and compares whole strings. registry() is called many times and its results are compared with
 * each other. So each call must return an equal value, and a caller's changes to its copy must not
 * show up in later calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/machines.h"

namespace {

using namespace tarnwick_core::machines;
using tarnwick_core::CoreError;
using tarnwick_core::json::write;

// The comparison is on the full string, so key order, explicit nulls and integer formatting all
// count. Rows 0, 1 and 5 differ in flow kind, package, status and acceptance, so between them they
// cover each shape the serialiser writes.
TEST(Registry, RowsAreWrittenExactly) {
  const auto rows = registry();
  // ASSERT rather than EXPECT, so the fixed indexes used below never run on a shorter vector.
  ASSERT_EQ(rows.size(), 9u);
  // These step-key arrays are spliced into the expected strings, so rows with the same flow share
  // one spelling.
  const char* card_steps = R"(["step.model","step.media","step.download","step.write","step.claim"])";
  const char* guided_steps =
      R"(["flow.step.guideLocalPage","flow.step.guideTriggerInstall","flow.step.guidePreflight"])";
  EXPECT_EQ(write(to_json(rows[0])),
            std::string(R"({"id":"orin-nano-super-devkit","name_key":"model.orinNanoSuperDevkit","vendor":"NVIDIA",)"
                        R"("module_label":"Jetson Orin Nano 8GB","modules":["orin_nano8"],"ram_options":[8000000000],)"
                        R"("min_ram_bytes":8000000000,"min_storage_bytes":59000000000,"platform":"nvidia_jetson",)"
                        R"("min_media_bytes":59000000000,"requires_gigabit":true,"boot_class":"removable_media",)"
                        R"("boot_key":"machines.bootCard","tiers":{"tier_a":true,"tier_b":true,"script_path":true},)"
                        R"("status":"certified","acceptance":null,"flow":{"kind":"media_write","package":null,)"
                        R"("step_keys":)") +
                card_steps + R"(},"dt_model_hints":["orin nano developer kit"],"note_key":null})");
  // Row 1 is a recovery flash: min_media_bytes is null, tier_a is false, and package is an object
  // instead of null.
  EXPECT_EQ(write(to_json(rows[1])),
            std::string(R"({"id":"seeed-recomputer-j3011","name_key":"model.seeedRecomputerJ3011","vendor":"Seeed",)"
                        R"("module_label":"Jetson Orin Nano 8GB","modules":["orin_nano8"],"ram_options":[8000000000],)"
                        R"("min_ram_bytes":8000000000,"min_storage_bytes":128000000000,"platform":"nvidia_jetson",)"
                        R"("min_media_bytes":null,"requires_gigabit":true,"boot_class":"internal_nvme_recovery",)"
                        R"("boot_key":"machines.bootNvme","tiers":{"tier_a":false,"tier_b":true,"script_path":true},)"
                        R"("status":"certified","acceptance":null,"flow":{"kind":"recovery_flash",)"
                        R"("package":{"vendor_key":"flow.pkg.seeed","validation":"sha256_pinned"},"step_keys":)") +
                guided_steps + R"(},"dt_model_hints":["recomputer j3011"],"note_key":null})");
  // Row 5 is the pending-acceptance shape. Acceptance is an object of four nulls, not null, and
  // note_key is set.
  EXPECT_EQ(write(to_json(rows[5])),
            std::string(R"({"id":"raspberry-pi-5-4gb","name_key":"model.raspberryPi5_4gb","vendor":"Raspberry Pi",)"
                        R"("module_label":"Raspberry Pi 5 4GB","modules":["pi5"],"ram_options":[4000000000],)"
                        R"("min_ram_bytes":4000000000,"min_storage_bytes":29000000000,"platform":"raspberry_pi",)"
                        R"("min_media_bytes":29000000000,"requires_gigabit":true,"boot_class":"removable_media",)"
                        R"("boot_key":"machines.bootCard","tiers":{"tier_a":false,"tier_b":true,"script_path":true},)"
                        R"("status":"defined_pending_acceptance","acceptance":{"mem_total_bytes":null,)"
                        R"("accepted_on":null,"accepted_by":null,"evidence":null},"flow":{"kind":"media_write",)"
                        R"("package":null,"step_keys":)") +
                card_steps + R"(},"dt_model_hints":["raspberry pi 5"],"note_key":"machines.notePiImagePending"})");
}

// Position matters as well as membership: each index must hold exactly the listed id.
TEST(Registry, OrderAndTheRowsThatDifferFromTheirNeighbours) {
  const auto rows = registry();
  const char* ids[] = {"orin-nano-super-devkit",   "seeed-recomputer-j3011", "seeed-recomputer-j4012",
                       "advantech-air-020r-s7a1u", "aaeon-boxer-8653ai",     "raspberry-pi-5-4gb",
                       "raspberry-pi-5-2gb",       "raspberry-pi-5-8gb",     "raspberry-pi-zero-2w"};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, ids[i]);
  // Row 2 offers only 16 GB yet keeps an 8 GB floor, so min_ram_bytes is not taken from
  // ram_options.
  EXPECT_EQ(rows[2].ram_options, std::vector<std::uint64_t>{16000000000});
  EXPECT_EQ(rows[2].min_ram_bytes, 8000000000u);
  // Row 4 is the row with two modules and two RAM options, in this order.
  EXPECT_EQ(rows[4].modules, (std::vector<ModuleKind>{ModuleKind::orin_nx8, ModuleKind::orin_nx16}));
  EXPECT_EQ(rows[4].ram_options, (std::vector<std::uint64_t>{8000000000, 16000000000}));
  // Compares the whole row with what pi_machine builds from these arguments, so every field the
  // helper fills must match.
  EXPECT_EQ(rows[8], pi_machine("raspberry-pi-zero-2w", "model.raspberryPiZero2w", "Raspberry Pi Zero 2 W",
                                ModuleKind::pi_zero_2w, 512000000, false, "raspberry pi zero 2"));

  // Changing a copy and then calling registry() again shows that callers get independent values
  // rather than a shared, mutable table.
  auto copy = registry();
  copy[0].id = "changed";
  EXPECT_EQ(registry(), rows);
}

// Each refused row is written as one JSON line plus a newline. The joined text fixes the count,
// the order and every field, and requires_low_ram is true only for the third.
TEST(Registry, RefusedModelsAreWrittenInOrder) {
  std::string out;
  for (const auto& r : rejected_registry()) out += write(to_json(r)) + "\n";
  EXPECT_EQ(out,
            R"({"id":"seeed-recomputer-j3010","name_key":"model.seeedRecomputerJ3010","modules":["orin_nano4"],)"
            R"("ram_bytes":4000000000,"reason_key":"reject.memoryBelowFloor","dt_model_hints":["recomputer j3010"],)"
            R"("requires_low_ram":false})"
            "\n"
            R"({"id":"advantech-air-020-4gb","name_key":"model.advantechAir0204gb","modules":["orin_nano4"],)"
            R"("ram_bytes":4000000000,"reason_key":"reject.memoryBelowFloor","dt_model_hints":["air-020r-b7a1u"],)"
            R"("requires_low_ram":false})"
            "\n"
            R"({"id":"aaeon-boxer-8621ai-4gb","name_key":"model.aaeonBoxer8621ai4gb","modules":["orin_nano4"],)"
            R"("ram_bytes":4000000000,"reason_key":"reject.memoryBelowFloor",)"
            R"("dt_model_hints":["boxer-8621ai","8621ai"],"requires_low_ram":true})"
            "\n");
}

// Lookup misses on a different case, a leading space, the empty id, and the id of a refused model.
TEST(Registry, FindMachineIsExact) {
  ASSERT_TRUE(find_machine("orin-nano-super-devkit"));
  // The result is dereferenced, so a hit holds a Machine equal to the first registry row.
  EXPECT_EQ(*find_machine("orin-nano-super-devkit"), registry()[0]);
  for (const char* id : {"ORIN-NANO-SUPER-DEVKIT", "seeed-recomputer-j3010", "", " orin-nano-super-devkit"}) {
    EXPECT_FALSE(find_machine(id)) << id;
  }
}

// The Raspberry Pi rows also have a media_write flow but are still refused, so the check does not
// rest on flow kind alone. Every refusal is EF-MODEL-TIER with the machine's id as the model
// parameter.
TEST(Registry, OnlyTheDevkitAllowsACardWrite) {
  for (const Machine& m : registry()) {
    auto ok = require_media_write(m);
    if (m.id == "orin-nano-super-devkit") {
      EXPECT_TRUE(ok);
    } else {
      // ASSERT first, so error() is only read when the call really failed.
      ASSERT_FALSE(ok) << m.id;
      EXPECT_EQ(ok.error(), CoreError::make("EF-MODEL-TIER").with("model", m.id));
    }
  }
}

}  // namespace
