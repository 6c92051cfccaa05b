/*
 * Tests machine identification from guided facts: module-text parsing, identify and identify_pi
 * over a table of memory, device-tree and module hints, the CoreError for each outcome, and
 * preflight and the guided checklist for a found machine. The helpers facts, describe and outline
 * reduce inputs and results to short values, so each table row compares as one string or list.
 * good_j4012 builds facts that pass every check for seeed-recomputer-j4012, and later tests change
 * one field at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/identify.h"

namespace {

using namespace tarnwick_core::machines;
using std::nullopt;
using tarnwick_core::CoreError;

// Sets only memory, device-tree model and module text; every other field keeps the GuidedFacts
// default, so table rows vary just these three.
GuidedFacts facts(std::optional<std::uint64_t> mem, std::optional<std::string> dt = nullopt,
                  std::optional<std::string> module = nullopt) {
  GuidedFacts f;
  f.mem_total_bytes = mem;
  f.dt_model = std::move(dt);
  f.module = std::move(module);
  return f;
}

// Flattens the variant to one string, so Rejected{"reject.modelMismatch", nullopt} reads "Rejected
// reject.modelMismatch -"; any alternative other than Identified or Rejected reads "Unknown".
std::string describe(const Identification& id) {
  if (const auto* i = std::get_if<Identified>(&id)) return "Identified " + i->id;
  if (const auto* r = std::get_if<Rejected>(&id)) return "Rejected " + r->reason_key + " " + r->model_id.value_or("-");
  return "Unknown";
}

// Matching ignores case, and the earliest listed kind found decides: "pi 5 orin nano" is pi5. A
// bare "Orin Nano" gives orin_nano8, but a bare "orin nx" stays unknown.
TEST(ModuleKind, FirstMatchWins) {
  const std::pair<const char*, ModuleKind> cases[] = {
      {"Raspberry Pi Zero 2 W", ModuleKind::pi_zero_2w},
      {"RASPBERRY PI 5", ModuleKind::pi5},
      {"CM pi 5", ModuleKind::pi5},
      {"Jetson AGX Orin", ModuleKind::agx_orin},
      {"Orin NX 16GB", ModuleKind::orin_nx16},
      {"orin nx 8gb", ModuleKind::orin_nx8},
      {"orin nx", ModuleKind::unknown},
      {"Orin Nano 4 GB", ModuleKind::orin_nano4},
      {"orin nano 4gb", ModuleKind::orin_nano4},
      {"Orin Nano", ModuleKind::orin_nano8},
      {"", ModuleKind::unknown},
      {"pi 5 orin nano", ModuleKind::pi5},
  };
  // Compares through to_text so a failure prints readable kind names, and streams the input text
  // to show which row failed.
  for (const auto& [text, kind] : cases) EXPECT_EQ(to_text(ModuleKind::parse(text)), to_text(kind)) << text;
}

// The first rows set the floor with no hint at all: 7999999999 bytes is already refused as below
// it, while 8000000000 stays Unknown.
TEST(Identify, Table) {
  struct Case {
    GuidedFacts facts;
    std::string expected;
  };
  const std::string devkit_dt = "NVIDIA Jetson ORIN NANO Developer Kit";
  const std::string pi5_dt = "Raspberry Pi 5 Model B Rev 1.0";
  // With pi5_dt, 3200000000 and 4800000000 both give the 4gb model and one byte outside is a
  // mismatch; 1999999999 gives 2gb, 1500000000 is below the floor, and anything from 9600000001 up
  // is not carried. A size in the module text overrides the memory reading, and a size too big for
  // a 64-bit number leaves the result Unknown.
  const Case cases[] = {
      {facts(nullopt), "Unknown"},
      {facts(8000000000), "Unknown"},
      {facts(7999999999), "Rejected reject.memoryBelowFloor -"},
      {facts(nullopt, nullopt, "Jetson Orin Nano 4gb"), "Rejected reject.memoryBelowFloor -"},
      {facts(nullopt, nullopt, "Jetson Orin Nano"), "Unknown"},
      // Supported machines by hint.
      {facts(nullopt, devkit_dt), "Identified orin-nano-super-devkit"},
      {facts(4000000000, devkit_dt), "Rejected reject.memoryBelowFloor orin-nano-super-devkit"},
      {facts(nullopt, devkit_dt, "Orin NX 16GB"), "Unknown"},
      {facts(16000000000, "reComputer J4012"), "Identified seeed-recomputer-j4012"},
      {facts(nullopt, "reComputer J4012", "Orin NX 16GB"), "Identified seeed-recomputer-j4012"},
      {facts(nullopt, "reComputer J4012", "Orin NX 8GB"), "Unknown"},
      // Refused models, with and without the low-memory condition.
      {facts(nullopt, "reComputer J3010"), "Rejected reject.memoryBelowFloor seeed-recomputer-j3010"},
      {facts(16000000000, "reComputer J3010"), "Rejected reject.memoryBelowFloor seeed-recomputer-j3010"},
      {facts(4000000000, "AAEON BOXER-8621AI"), "Rejected reject.memoryBelowFloor aaeon-boxer-8621ai-4gb"},
      {facts(16000000000, "BOXER-8621AI", "Orin Nano 4GB"), "Rejected reject.memoryBelowFloor aaeon-boxer-8621ai-4gb"},
      {facts(16000000000, "AAEON BOXER-8621AI"), "Unknown"},
      {facts(nullopt, "AAEON BOXER-8621AI"), "Unknown"},
      // Zero 2 W.
      {facts(1000000000, "Raspberry Pi Zero 2 W Rev 1.0"), "Identified raspberry-pi-zero-2w"},
      {facts(1000000001, "Raspberry Pi Zero 2 W Rev 1.0"), "Rejected reject.modelMismatch raspberry-pi-zero-2w"},
      {facts(nullopt, "Raspberry Pi Zero 2 W", "Raspberry Pi 5"), "Identified raspberry-pi-zero-2w"},
      // Pi 5 windows.
      {facts(nullopt, pi5_dt), "Unknown"},
      {facts(3200000000, pi5_dt), "Identified raspberry-pi-5-4gb"},
      {facts(4800000000, pi5_dt), "Identified raspberry-pi-5-4gb"},
      {facts(3199999999, pi5_dt), "Rejected reject.modelMismatch -"},
      {facts(4800000001, pi5_dt), "Rejected reject.modelMismatch -"},
      {facts(1999999999, pi5_dt), "Identified raspberry-pi-5-2gb"},
      {facts(1500000000, pi5_dt), "Rejected reject.memoryBelowFloor -"},
      {facts(9600000001, pi5_dt), "Rejected reject.modelNotCarried -"},
      {facts(16000000000, pi5_dt), "Rejected reject.modelNotCarried -"},
      // The module text's memory wins over the memory size.
      {facts(2000000000, pi5_dt, "Raspberry Pi 5 Model B 8GB"), "Identified raspberry-pi-5-8gb"},
      {facts(nullopt, nullopt, "Raspberry Pi 5 Rev 1.0 8 gb"), "Identified raspberry-pi-5-8gb"},
      {facts(4000000000, nullopt, "Raspberry Pi 5 12 GiB"), "Identified raspberry-pi-5-4gb"},
      {facts(nullopt, nullopt, "Raspberry Pi 5 16gb"), "Rejected reject.modelNotCarried -"},
      {facts(nullopt, nullopt, "Raspberry Pi 5 99999999999999999999 GB"), "Unknown"},
      {facts(nullopt, nullopt, "Raspberry Pi 5 99999999999 GB"), "Rejected reject.modelNotCarried -"},
      // Other Raspberry Pi boards.
      {facts(nullopt, "Raspberry Pi 4 Model B Rev 1.4"), "Rejected reject.modelNotCarried -"},
      {facts(4000000000, nullopt, "Raspberry Pi 4 Compute Module"), "Rejected reject.modelNotCarried -"},
  };
  // Streams all three inputs on failure, with "-" for an absent one, because many rows share the
  // same expected string.
  for (const Case& c : cases) {
    EXPECT_EQ(describe(identify(c.facts)), c.expected)
        << c.facts.dt_model.value_or("-") << " / " << c.facts.module.value_or("-") << " / "
        << (c.facts.mem_total_bytes ? std::to_string(*c.facts.mem_total_bytes) : "-");
  }
  // identify_pi gives an empty optional for a non-Pi board, and a Rejected value for a Pi board
  // that is not carried.
  EXPECT_FALSE(identify_pi(facts(nullopt, "reComputer J4012")));
  EXPECT_EQ(describe(identify_pi(facts(nullopt, "Raspberry Pi 3")).value()), "Rejected reject.modelNotCarried -");
}

// Identified maps to no error. Rejected maps to EF-MODEL-UNSUPPORTED with reason_key, plus model
// only when an id is present.
TEST(Identify, ErrorsOfEachVariant) {
  EXPECT_EQ(identification_error(Identified{"x"}), nullopt);
  EXPECT_EQ(identification_error(Unknown{}), CoreError::make("EF-MODEL-UNKNOWN"));
  EXPECT_EQ(identification_error(Rejected{"reject.modelNotCarried", nullopt}),
            CoreError::make("EF-MODEL-UNSUPPORTED").with("reason_key", "reject.modelNotCarried"));
  EXPECT_EQ(identification_error(Rejected{"reject.modelMismatch", "m"}),
            CoreError::make("EF-MODEL-UNSUPPORTED").with("reason_key", "reject.modelMismatch").with("model", "m"));
}

// Keeps each check's key and error in order, and checks along the way that ok is exactly the
// absence of an error.
std::vector<std::pair<std::string, std::optional<CoreError>>> outline(const PreflightReport& r) {
  std::vector<std::pair<std::string, std::optional<CoreError>>> out;
  for (const auto& c : r.checks) {
    EXPECT_EQ(c.ok, !c.error.has_value());
    out.emplace_back(c.key, c.error);
  }
  return out;
}

// Each failure records what was needed and "unknown" for what was got. The Pi 5 has no version
// check, so it runs four checks instead of five.
TEST(Preflight, AbsentFactsFailEveryCheckInOrder) {
  auto report = preflight(*find_machine("orin-nano-super-devkit"), GuidedFacts{});
  EXPECT_EQ(report.machine_id, "orin-nano-super-devkit");
  EXPECT_FALSE(report.all_ok);
  using Outline = decltype(outline(report));
  EXPECT_EQ(
      outline(report),
      (Outline{
          {"identity", CoreError::make("EF-MODEL-UNKNOWN")},
          {"version", CoreError::make("EF-PREFLIGHT-VERSION").with("need", "36.x").with("got", "unknown")},
          {"memory",
           CoreError::make("EF-PREFLIGHT-MEMORY").with("need_bytes", "8000000000").with("got_bytes", "unknown")},
          {"storage",
           CoreError::make("EF-PREFLIGHT-STORAGE").with("need_bytes", "59000000000").with("got_bytes", "unknown")},
          {"network", CoreError::make("EF-PREFLIGHT-NET")},
      }));
  auto pi = preflight(*find_machine("raspberry-pi-5-4gb"), GuidedFacts{});
  std::vector<std::string> keys;
  for (const auto& c : pi.checks) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"identity", "memory", "storage", "network"}));
}

// Sets 16000000000 bytes of memory, 128000000000 bytes of storage, major version 36 and a gigabit
// link; the next test shows these pass every j4012 check.
GuidedFacts good_j4012() {
  GuidedFacts f = facts(16000000000, "Seeed reComputer J4012");
  f.storage_bytes = 128000000000;
  f.l4t_major = 36;
  f.gigabit_link = LinkState::yes;
  return f;
}

// Asking for a different machine than the one found fails only check 0, as a mismatch naming the
// found model.
TEST(Preflight, AnotherMachineIdentifiedFailsOnlyTheIdentityCheck) {
  auto report = preflight(*find_machine("seeed-recomputer-j3011"), good_j4012());
  ASSERT_EQ(report.checks.size(), 5u);
  EXPECT_EQ(report.checks[0].error, CoreError::make("EF-MODEL-UNSUPPORTED")
                                        .with("reason_key", "reject.modelMismatch")
                                        .with("model", "seeed-recomputer-j4012"));
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(report.checks[i].ok) << report.checks[i].key;
  EXPECT_FALSE(report.all_ok);
  EXPECT_TRUE(preflight(*find_machine("seeed-recomputer-j4012"), good_j4012()).all_ok);

  // Version 35 and one byte less storage fail checks 1 and 3, each carrying the needed and
  // reported values as decimal text.
  GuidedFacts low = good_j4012();
  low.l4t_major = 35;
  low.storage_bytes = 127999999999;
  auto bad = preflight(*find_machine("seeed-recomputer-j4012"), low);
  EXPECT_EQ(bad.checks[1].error, CoreError::make("EF-PREFLIGHT-VERSION").with("need", "36.x").with("got", "35"));
  EXPECT_EQ(
      bad.checks[3].error,
      CoreError::make("EF-PREFLIGHT-STORAGE").with("need_bytes", "128000000000").with("got_bytes", "127999999999"));
}

// checks.back() is the network check. A link that is only up satisfies the Zero 2 W but not the Pi
// 5; a gigabit link satisfies both, even with network_up set to no.
TEST(Preflight, NetworkNeedsGigabitOnlyWhereRequired) {
  GuidedFacts f;
  f.network_up = LinkState::yes;
  auto network_ok = [&](const char* id) { return preflight(*find_machine(id), f).checks.back().ok; };
  EXPECT_FALSE(network_ok("raspberry-pi-5-4gb"));
  EXPECT_TRUE(network_ok("raspberry-pi-zero-2w"));
  f.network_up = LinkState::no;
  f.gigabit_link = LinkState::yes;
  EXPECT_TRUE(network_ok("raspberry-pi-5-4gb"));
  EXPECT_TRUE(network_ok("raspberry-pi-zero-2w"));
}

// With the script path off and all facts good, the list is empty. With it on there are three fixed
// items; the third is done only when preflight passes.
TEST(GuidedChecklist, ScriptPathItemsFollowTheFactsAndThePreflight) {
  const Machine j4012 = *find_machine("seeed-recomputer-j4012");
  GuidedFacts all_good = good_j4012();
  all_good.local_page_ok = true;
  all_good.install_triggered = true;
  EXPECT_TRUE(guided_checklist(j4012, false, all_good).empty());
  auto done = [](const std::vector<GuidedCheck>& items) {
    std::vector<bool> out;
    for (const auto& i : items) out.push_back(i.done);
    return out;
  };
  auto items = guided_checklist(j4012, true, GuidedFacts{});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].key, "flow.step.guideLocalPage");
  EXPECT_EQ(items[1].key, "flow.step.guideTriggerInstall");
  EXPECT_EQ(items[2].key, "flow.step.guidePreflight");
  EXPECT_EQ(done(items), (std::vector<bool>{false, false, false}));
  GuidedFacts failing = all_good;
  failing.gigabit_link = LinkState::no;
  EXPECT_EQ(done(guided_checklist(j4012, true, failing)), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(done(guided_checklist(j4012, true, all_good)), (std::vector<bool>{true, true, true}));
}

// An absent size renders as "unknown"; any present size, up to the 64-bit maximum, renders in
// plain decimal.
TEST(BytesOrUnknown, DecimalOrUnknown) {
  EXPECT_EQ(bytes_or_unknown(nullopt), "unknown");
  EXPECT_EQ(bytes_or_unknown(0), "0");
  EXPECT_EQ(bytes_or_unknown(18446744073709551615ULL), "18446744073709551615");
}

}  // namespace
