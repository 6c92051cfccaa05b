/*
 * Builds the compiled-in registry of supported machines and refused models, and turns their rows
 * into JSON for the pages. Rows come from three builders. card_devkit makes the one card-boot row.
 * recovery_machine makes internal-NVMe rows that share fixed minimums and a guided recovery-flash
 * flow. pi_machine makes board rows that share card-boot settings and a pending-acceptance status.
 * registry() and rejected_registry() build new vectors on every call, and find_machine scans that
 * list. The anonymous-namespace to_json overloads serialise nested parts for the public to_json
 * overloads.
 */
#include "core/machines.h"

#include <algorithm>

namespace tarnwick_core::machines {

namespace {

// Decimal gigabytes: 8 * GB is 8,000,000,000 bytes, not 8 GiB, so the minimums below are decimal
// byte counts.
constexpr std::uint64_t GB = 1000000000ULL;

// The step keys of the card-write flow, shared by the devkit row and every Pi row; each call
// returns a new vector.
std::vector<std::string> card_steps() {
  return {"step.model", "step.media", "step.download", "step.write", "step.claim"};
}

// The step keys of the recovery-flash flow, used by every row built by recovery_machine.
std::vector<std::string> guided_steps() {
  return {"flow.step.guideLocalPage", "flow.step.guideTriggerInstall", "flow.step.guidePreflight"};
}

// The only registry row with tier_a set and a media_write flow, so it is the only row
// require_media_write accepts. Its media minimum equals its storage minimum of 59 GB.
Machine card_devkit() {
  return Machine{
      .id = "orin-nano-super-devkit",
      .name_key = "model.orinNanoSuperDevkit",
      .vendor = "NVIDIA",
      .module_label = "Jetson Orin Nano 8GB",
      .modules = {ModuleKind::orin_nano8},
      .ram_options = {8 * GB},
      .min_ram_bytes = 8 * GB,
      .min_storage_bytes = 59 * GB,
      .platform = Platform::nvidia_jetson,
      .min_media_bytes = 59 * GB,
      .requires_gigabit = true,
      .boot_class = BootClass::removable_media,
      .boot_key = "machines.bootCard",
      .tiers = {.tier_a = true, .tier_b = true, .script_path = true},
      .status = SupportStatus::certified,
      .acceptance = std::nullopt,
      .flow = {.kind = FlowKind::media_write, .package = std::nullopt, .step_keys = card_steps()},
      .dt_model_hints = {"orin nano developer kit"},
      .note_key = std::nullopt,
  };
}

// A Jetson box with built-in NVMe storage, installed in recovery mode outside this program.
struct RecoveryRow {
  // registry() fills this struct with positional braces, in this order: id, name_key, vendor,
  // module_label, modules, ram_options, status, package_key, hints, note_key. Reordering these
  // members would silently put strings in the wrong fields.
  std::string id, name_key, vendor, module_label;
  std::vector<ModuleKind> modules;
  std::vector<std::uint64_t> ram_options;
  SupportStatus status;
  std::string package_key;
  std::vector<std::string> hints;
  std::optional<std::string> note_key;
};

// Takes the row by value so its strings and vectors can be moved into the Machine. Every recovery
// row gets the same values here: an 8 GB RAM floor whatever ram_options says, a 128 GB storage
// floor, no media minimum (null in JSON) and tier_a off. It also gets a package whose validation
// is always sha256_pinned.
Machine recovery_machine(RecoveryRow row) {
  return Machine{
      .id = std::move(row.id),
      .name_key = std::move(row.name_key),
      .vendor = std::move(row.vendor),
      .module_label = std::move(row.module_label),
      .modules = std::move(row.modules),
      .ram_options = std::move(row.ram_options),
      .min_ram_bytes = 8 * GB,
      .min_storage_bytes = 128 * GB,
      .platform = Platform::nvidia_jetson,
      .min_media_bytes = std::nullopt,
      .requires_gigabit = true,
      .boot_class = BootClass::internal_nvme_recovery,
      .boot_key = "machines.bootNvme",
      .tiers = {.tier_a = false, .tier_b = true, .script_path = true},
      .status = row.status,
      .acceptance = std::nullopt,
      .flow = {.kind = FlowKind::recovery_flash,
               .package = PackageDef{std::move(row.package_key), PackageValidation::sha256_pinned},
               .step_keys = guided_steps()},
      .dt_model_hints = std::move(row.hints),
      .note_key = std::move(row.note_key),
  };
}

// Each module becomes its to_text string, in input order; an empty list gives an empty JSON array.
json::Ordered to_json(const std::vector<ModuleKind>& modules) {
  json::Ordered out = json::Ordered::array();
  for (ModuleKind m : modules) out.push_back(std::string(to_text(m)));
  return out;
}

json::Ordered to_json(const Tiers& t) {
  json::Ordered out = json::Ordered::object();
  out["tier_a"] = t.tier_a;
  out["tier_b"] = t.tier_b;
  out["script_path"] = t.script_path;
  return out;
}

// Each empty optional becomes null. A Pi row's empty Acceptance therefore serialises as an object
// of four nulls.
json::Ordered to_json(const Acceptance& a) {
  json::Ordered out = json::Ordered::object();
  out["mem_total_bytes"] = json::or_null(a.mem_total_bytes);
  out["accepted_on"] = json::or_null(a.accepted_on);
  out["accepted_by"] = json::or_null(a.accepted_by);
  out["evidence"] = json::or_null(a.evidence);
  return out;
}

// A card-write flow has no package, so "package" is null; a recovery flow gets an object with its
// vendor key and validation text.
json::Ordered to_json(const FlowDef& f) {
  json::Ordered out = json::Ordered::object();
  out["kind"] = std::string(to_text(f.kind));
  if (f.package) {
    json::Ordered package = json::Ordered::object();
    package["vendor_key"] = f.package->vendor_key;
    package["validation"] = std::string(to_text(f.package->validation));
    out["package"] = std::move(package);
  } else {
    out["package"] = nullptr;
  }
  out["step_keys"] = f.step_keys;
  return out;
}

}  // namespace

// Switches on the stored value; the trailing return covers a value outside the listed enumerators.
std::string_view to_text(ModuleKind kind) {
  switch (kind.value) {
    case ModuleKind::orin_nano4: return "orin_nano4";
    case ModuleKind::orin_nano8: return "orin_nano8";
    case ModuleKind::orin_nx8: return "orin_nx8";
    case ModuleKind::orin_nx16: return "orin_nx16";
    case ModuleKind::agx_orin: return "agx_orin";
    case ModuleKind::pi5: return "pi5";
    case ModuleKind::pi_zero_2w: return "pi_zero_2w";
    case ModuleKind::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view to_text(Platform platform) {
  // Two-way test: any value other than nvidia_jetson prints as raspberry_pi. The next three
  // to_text overloads use the same pattern.
  return platform == Platform::nvidia_jetson ? "nvidia_jetson" : "raspberry_pi";
}

std::string_view to_text(BootClass boot) {
  return boot == BootClass::removable_media ? "removable_media" : "internal_nvme_recovery";
}

std::string_view to_text(SupportStatus status) {
  return status == SupportStatus::certified ? "certified" : "defined_pending_acceptance";
}

std::string_view to_text(FlowKind kind) { return kind == FlowKind::media_write ? "media_write" : "recovery_flash"; }

// PackageValidation has a single enumerator, so the parameter is not read.
std::string_view to_text(PackageValidation) { return "sha256_pinned"; }

// The single RAM option also becomes the RAM floor. For example, the Zero 2 W call passes
// 512000000 bytes and false, giving min_ram_bytes 512000000 and requires_gigabit false. Every Pi
// row is pending acceptance, carries an empty Acceptance rather than none, and carries the same
// note key.
Machine pi_machine(std::string id, std::string name_key, std::string module_label, ModuleKind module,
                   std::uint64_t ram_bytes, bool requires_gigabit, std::string dt_model_hint) {
  return Machine{
      .id = std::move(id),
      .name_key = std::move(name_key),
      .vendor = "Raspberry Pi",
      .module_label = std::move(module_label),
      .modules = {module},
      .ram_options = {ram_bytes},
      .min_ram_bytes = ram_bytes,
      .min_storage_bytes = 29 * GB,
      .platform = Platform::raspberry_pi,
      .min_media_bytes = 29 * GB,
      .requires_gigabit = requires_gigabit,
      .boot_class = BootClass::removable_media,
      .boot_key = "machines.bootCard",
      .tiers = {.tier_a = false, .tier_b = true, .script_path = true},
      .status = SupportStatus::defined_pending_acceptance,
      .acceptance = Acceptance{},
      .flow = {.kind = FlowKind::media_write, .package = std::nullopt, .step_keys = card_steps()},
      .dt_model_hints = {std::move(dt_model_hint)},
      .note_key = "machines.notePiImagePending",
  };
}

// Nine rows in a fixed order: the devkit, four recovery boxes and four Pi boards. find_machine
// returns the first id match, and JSON consumers see this order. The three Pi 5 rows share the
// hint "raspberry pi 5", so that hint alone cannot tell their RAM sizes apart. `using enum` lets
// the status values appear unqualified in the rows.
std::vector<Machine> registry() {
  using enum SupportStatus;
  return {
      card_devkit(),
      recovery_machine({"seeed-recomputer-j3011",
                        "model.seeedRecomputerJ3011",
                        "Seeed",
                        "Jetson Orin Nano 8GB",
                        {ModuleKind::orin_nano8},
                        {8 * GB},
                        certified,
                        "flow.pkg.seeed",
                        {"recomputer j3011"},
                        std::nullopt}),
      recovery_machine({"seeed-recomputer-j4012",
                        "model.seeedRecomputerJ4012",
                        "Seeed",
                        "Jetson Orin NX 16GB",
                        {ModuleKind::orin_nx16},
                        {16 * GB},
                        defined_pending_acceptance,
                        "flow.pkg.seeed",
                        {"recomputer j4012", "recomputer j401"},
                        std::nullopt}),
      recovery_machine({"advantech-air-020r-s7a1u",
                        "model.advantechAir020",
                        "Advantech",
                        "Jetson Orin Nano 8GB",
                        {ModuleKind::orin_nano8},
                        {8 * GB},
                        defined_pending_acceptance,
                        "flow.pkg.advantech",
                        {"air-020r-s7a1u", "air-020"},
                        std::nullopt}),
      recovery_machine({"aaeon-boxer-8653ai",
                        "model.aaeonBoxer8653ai",
                        "AAEON",
                        "Jetson Orin NX 8GB/16GB",
                        {ModuleKind::orin_nx8, ModuleKind::orin_nx16},
                        {8 * GB, 16 * GB},
                        defined_pending_acceptance,
                        "flow.pkg.aaeon",
                        {"boxer-8653ai", "8653ai"},
                        "machines.noteBoxerPoe"}),
      pi_machine("raspberry-pi-5-4gb", "model.raspberryPi5_4gb", "Raspberry Pi 5 4GB", ModuleKind::pi5, 4 * GB, true,
                 "raspberry pi 5"),
      pi_machine("raspberry-pi-5-2gb", "model.raspberryPi5_2gb", "Raspberry Pi 5 2GB", ModuleKind::pi5, 2 * GB, true,
                 "raspberry pi 5"),
      pi_machine("raspberry-pi-5-8gb", "model.raspberryPi5_8gb", "Raspberry Pi 5 8GB", ModuleKind::pi5, 8 * GB, true,
                 "raspberry pi 5"),
      pi_machine("raspberry-pi-zero-2w", "model.raspberryPiZero2w", "Raspberry Pi Zero 2 W", ModuleKind::pi_zero_2w,
                 512000000ULL, false, "raspberry pi zero 2"),
  };
}

// Positional fields: id, name_key, modules, ram_bytes, reason_key, hints, requires_low_ram. Each
// row has 4 GB, below the 8 GB floor the recovery rows set, and only the last row sets
// requires_low_ram.
std::vector<RejectedMachine> rejected_registry() {
  return {
      {"seeed-recomputer-j3010",
       "model.seeedRecomputerJ3010",
       {ModuleKind::orin_nano4},
       4 * GB,
       "reject.memoryBelowFloor",
       {"recomputer j3010"},
       false},
      {"advantech-air-020-4gb",
       "model.advantechAir0204gb",
       {ModuleKind::orin_nano4},
       4 * GB,
       "reject.memoryBelowFloor",
       {"air-020r-b7a1u"},
       false},
      {"aaeon-boxer-8621ai-4gb",
       "model.aaeonBoxer8621ai4gb",
       {ModuleKind::orin_nano4},
       4 * GB,
       "reject.memoryBelowFloor",
       {"boxer-8621ai", "8621ai"},
       true},
  };
}

// Builds the full registry on each call and moves the matching row out of the temporary vector,
// which is discarded afterwards. An unknown or empty id gives nullopt.
std::optional<Machine> find_machine(std::string_view id) {
  for (Machine& m : registry()) {
    if (m.id == id) return std::move(m);
  }
  return std::nullopt;
}

Result<void> require_media_write(const Machine& machine) {
  // Both conditions must hold. A recovery row fails on tier_a and on its flow kind, and a Pi row
  // fails on tier_a, so the error carries the refused row's id.
  if (machine.tiers.tier_a && machine.flow.kind == FlowKind::media_write) return {};
  return std::unexpected(CoreError::make("EF-MODEL-TIER").with("model", machine.id));
}

json::Ordered to_json(const Machine& m) {
  json::Ordered out = json::Ordered::object();
  out["id"] = m.id;
  out["name_key"] = m.name_key;
  out["vendor"] = m.vendor;
  out["module_label"] = m.module_label;
  out["modules"] = to_json(m.modules);
  out["ram_options"] = m.ram_options;
  out["min_ram_bytes"] = m.min_ram_bytes;
  out["min_storage_bytes"] = m.min_storage_bytes;
  out["platform"] = std::string(to_text(m.platform));
  // A recovery row has no media minimum, so its "min_media_bytes" is null.
  out["min_media_bytes"] = json::or_null(m.min_media_bytes);
  out["requires_gigabit"] = m.requires_gigabit;
  out["boot_class"] = std::string(to_text(m.boot_class));
  out["boot_key"] = m.boot_key;
  out["tiers"] = to_json(m.tiers);
  out["status"] = std::string(to_text(m.status));
  // Null when the row has no Acceptance at all, unlike a Pi row's empty Acceptance, which yields
  // an object of nulls.
  out["acceptance"] = m.acceptance ? to_json(*m.acceptance) : json::Ordered(nullptr);
  out["flow"] = to_json(m.flow);
  out["dt_model_hints"] = m.dt_model_hints;
  out["note_key"] = json::or_null(m.note_key);
  return out;
}

// The refused model's RAM is written as a single "ram_bytes" value, not as options with a floor.
json::Ordered to_json(const RejectedMachine& r) {
  json::Ordered out = json::Ordered::object();
  out["id"] = r.id;
  out["name_key"] = r.name_key;
  out["modules"] = to_json(r.modules);
  out["ram_bytes"] = r.ram_bytes;
  out["reason_key"] = r.reason_key;
  out["dt_model_hints"] = r.dt_model_hints;
  out["requires_low_ram"] = r.requires_low_ram;
  return out;
}

json::Ordered to_json(const GuidedCheck& check) {
  json::Ordered out = json::Ordered::object();
  out["key"] = check.key;
  out["done"] = check.done;
  return out;
}

}  // namespace tarnwick_core::machines
