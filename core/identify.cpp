/*
 * Identifies a box from facts the caller gathered, checks a chosen machine against those facts,
 * and builds the script-path checklist. `prepare` works out the lower-cased texts, the module kind
 * and a low-memory flag once. `identify` then tries the steps in a fixed order (refused models,
 * Raspberry Pi rules, supported machines, then a memory fallback), and the first step that answers
 * wins. `preflight` runs that same identification inside its identity check, then adds version
 * (Jetson only), memory, storage and network checks. `guided_checklist` runs a whole preflight for
 * its last item.
 */
#include "core/identify.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.h"

namespace tarnwick_core::machines {

namespace {

// Decimal gigabytes (10^9 bytes), so a "8 GB" module text gives 8,000,000,000, not 8 × 2^30.
constexpr std::uint64_t GB = 1000000000ULL;
// Memory strictly below 8,000,000,000 bytes counts as low; exactly that amount does not.
constexpr std::uint64_t low_memory_below = 8 * GB;
constexpr std::uint32_t supported_l4t_major = 36;

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool holds_any(std::string_view text, const std::vector<std::string>& parts) {
  return std::ranges::any_of(parts, [&](const std::string& p) { return holds(text, p); });
}

bool has_module(const std::vector<ModuleKind>& modules, ModuleKind kind) {
  return std::ranges::find(modules, kind) != modules.end();
}

// What every identification step reads, worked out once.
struct Prepared {
  std::string dt;      // lower-cased device-tree model; empty when absent
  std::string module;  // lower-cased module text; empty when absent
  bool has_dt = false;
  ModuleKind kind = ModuleKind::unknown;
  bool low_memory = false;
};

Prepared prepare(const GuidedFacts& facts) {
  Prepared p;
  p.dt = text::to_lower(facts.dt_model.value_or(""));
  p.module = text::to_lower(facts.module.value_or(""));
  p.has_dt = !p.dt.empty();
  if (facts.module) p.kind = ModuleKind::parse(*facts.module);
  // The module text decides the kind first; the device-tree model is parsed only when the module
  // text is absent or gives unknown.
  if (p.kind == ModuleKind::unknown && facts.dt_model) p.kind = ModuleKind::parse(*facts.dt_model);
  // Absent memory is never low memory, so every rule that needs low memory passes over a box whose
  // memory is unknown.
  p.low_memory = facts.mem_total_bytes && *facts.mem_total_bytes < low_memory_below;
  return p;
}

// A module text such as "... 8 GB": the first digit run followed (after white space) by "gb".
std::optional<std::uint64_t> memory_in_module_text(std::string_view lower) {
  // Scans for the first digit run that is followed by "gb", passing over earlier runs: "pi 5 model
  // b 8 gb" skips "5" (followed by " model") and returns 8 × GB.
  auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  std::size_t i = 0;
  while (i < lower.size()) {
    if (!is_digit(lower[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < lower.size() && is_digit(lower[i])) ++i;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(lower.data() + start, lower.data() + i, value);
    // A digit run too long for 64 bits ends the whole search with none; later runs are not tried.
    if (ec != std::errc{}) return std::nullopt;
    // Only leading white space is skipped, so both "8gb" and "8 gb" match, while "8 g b" does not.
    if (text::trim_start(lower.substr(i)).starts_with("gb")) {
      // A size beyond the 64-bit range reads as the largest value: certainly more than any window.
      return value > std::numeric_limits<std::uint64_t>::max() / GB ? std::numeric_limits<std::uint64_t>::max()
                                                                    : value * GB;
    }
  }
  return std::nullopt;
}

Identification identify_pi5(const GuidedFacts& facts, const Prepared& p) {
  // A size written in the module text is preferred to the measured total, which is only the
  // fallback.
  std::optional<std::uint64_t> memory = memory_in_module_text(p.module);
  if (!memory) memory = facts.mem_total_bytes;
  if (!memory) return Unknown{};
  for (const Machine& m : registry()) {
    if (m.platform != Platform::raspberry_pi || !has_module(m.modules, ModuleKind::pi5)) continue;
    for (std::uint64_t size : m.ram_options) {
      // Accepts memory within 80% to 120% of a listed size. For an 8 GB option the window is 6.4
      // GB to 9.6 GB, so a measured 7.8 GB identifies that machine. Machines and sizes are tried
      // in registry order, and the first fit wins.
      if (size * 4 / 5 <= *memory && *memory <= size * 6 / 5) return Identified{m.id};
    }
  }
  // With no fit the reason depends on the amount: below 2 GB the box is under the floor, up to 8
  // GB it is a mismatch, and above 8 GB it is a model not carried.
  if (*memory <= 2 * GB - 1) return Rejected{"reject.memoryBelowFloor", std::nullopt};
  if (*memory <= 8 * GB) return Rejected{"reject.modelMismatch", std::nullopt};
  return Rejected{"reject.modelNotCarried", std::nullopt};
}

std::optional<Identification> identify_pi(const GuidedFacts& facts, const Prepared& p) {
  // Zero 2 is tested before Pi 5. A reported total above 1 GB is rejected as a mismatch naming the
  // Zero 2 W; an absent total still identifies it.
  if (p.kind == ModuleKind::pi_zero_2w || holds(p.dt, "raspberry pi zero 2")) {
    if (facts.mem_total_bytes && *facts.mem_total_bytes > 1 * GB) {
      return Rejected{"reject.modelMismatch", "raspberry-pi-zero-2w"};
    }
    return Identified{"raspberry-pi-zero-2w"};
  }
  if (p.kind == ModuleKind::pi5 || holds(p.dt, "raspberry pi 5")) return identify_pi5(facts, p);
  // Any other Raspberry Pi text, in either source, is rejected outright. None is returned only
  // when neither text mentions a Raspberry Pi, so that `identify` moves on.
  if (holds(p.dt, "raspberry pi") || holds(p.module, "raspberry pi")) {
    return Rejected{"reject.modelNotCarried", std::nullopt};
  }
  return std::nullopt;
}

// Needs a device-tree model. A row that calls for low RAM refuses only on low memory or a 4 GB
// Orin Nano module; otherwise the loop goes on to the next matching row.
std::optional<Identification> refused_model(const Prepared& p) {
  if (!p.has_dt) return std::nullopt;
  for (const RejectedMachine& row : rejected_registry()) {
    if (!holds_any(p.dt, row.dt_model_hints)) continue;
    if (p.kind == ModuleKind::orin_nano4 || !row.requires_low_ram || p.low_memory) {
      return Rejected{row.reason_key, row.id};
    }
  }
  return std::nullopt;
}

// Stops at the first registry machine whose hint is in the device-tree model; later machines are
// never tried. Low memory rejects it while still naming it. Unknown memory, together with a module
// kind the machine does not list, leaves the box unknown.
std::optional<Identification> supported_machine(const GuidedFacts& facts, const Prepared& p) {
  if (!p.has_dt) return std::nullopt;
  for (const Machine& m : registry()) {
    if (!holds_any(p.dt, m.dt_model_hints)) continue;
    if (p.low_memory) return Rejected{"reject.memoryBelowFloor", m.id};
    if (!facts.mem_total_bytes && !has_module(m.modules, p.kind)) return Unknown{};
    return Identified{m.id};
  }
  return std::nullopt;
}

CoreError unsupported(std::string reason_key, const std::optional<std::string>& model) {
  CoreError e = CoreError::make("EF-MODEL-UNSUPPORTED").with("reason_key", std::move(reason_key));
  if (model) e = std::move(e).with("model", *model);
  return e;
}

PreflightCheck check(std::string key, std::optional<CoreError> error) {
  const bool ok = !error.has_value();
  return PreflightCheck{std::move(key), ok, std::move(error)};
}

// An identification of some other machine becomes a mismatch naming the machine that was found. A
// rejected or unknown result maps as in `identification_error`, and a match gives no error.
std::optional<CoreError> identity_error(const Machine& machine, const GuidedFacts& facts) {
  Identification found = identify(facts);
  if (const auto* id = std::get_if<Identified>(&found); id && id->id != machine.id) {
    return unsupported("reject.modelMismatch", id->id);
  }
  return identification_error(found);
}

std::optional<CoreError> version_error(const GuidedFacts& facts) {
  // An absent major version compares unequal and fails, with "got" set to "unknown".
  if (facts.l4t_major == supported_l4t_major) return std::nullopt;
  return CoreError::make("EF-PREFLIGHT-VERSION")
      .with("need", std::to_string(supported_l4t_major) + ".x")
      .with("got", facts.l4t_major ? std::to_string(*facts.l4t_major) : "unknown");
}

std::optional<CoreError> floor_error(std::string code, std::uint64_t floor, std::optional<std::uint64_t> got) {
  // The floor itself passes; an absent amount always fails and reports "unknown".
  if (got && *got >= floor) return std::nullopt;
  return CoreError::make(std::move(code))
      .with("need_bytes", std::to_string(floor))
      .with("got_bytes", bytes_or_unknown(got));
}

std::optional<CoreError> network_error(const Machine& machine, const GuidedFacts& facts) {
  const bool gigabit = facts.gigabit_link == LinkState::yes;
  // A machine that requires gigabit accepts only a gigabit link reported as yes. Any other machine
  // also accepts a plain network that is up. An unknown link state counts as not ok.
  const bool ok = machine.requires_gigabit ? gigabit : (gigabit || facts.network_up == LinkState::yes);
  if (ok) return std::nullopt;
  return CoreError::make("EF-PREFLIGHT-NET");
}

}  // namespace

ModuleKind ModuleKind::parse(std::string_view raw) {
  const std::string t = text::to_lower(raw);
  // The order matters: "zero 2" and "pi 5" are tested before the Orin texts, and "agx orin" before
  // "orin nx" and "orin nano".
  if (holds(t, "zero 2")) return pi_zero_2w;
  if (holds(t, "raspberry pi 5") || holds(t, "pi 5")) return pi5;
  if (holds(t, "agx orin")) return agx_orin;
  if (holds(t, "orin nx")) {
    // "16" is tested before "8"; an Orin NX text with neither size stays unknown.
    if (holds(t, "16")) return orin_nx16;
    return holds(t, "8") ? orin_nx8 : unknown;
  }
  // An Orin Nano without a "4gb" or "4 gb" mark is taken as the 8 GB kind, even when no size is
  // written at all.
  if (holds(t, "orin nano")) return (holds(t, "4gb") || holds(t, "4 gb")) ? orin_nano4 : orin_nano8;
  return unknown;
}

std::optional<Identification> identify_pi(const GuidedFacts& facts) { return identify_pi(facts, prepare(facts)); }

Identification identify(const GuidedFacts& facts) {
  const Prepared p = prepare(facts);
  if (auto refused = refused_model(p)) return *refused;
  if (auto pi = identify_pi(facts, p)) return *pi;
  if (auto supported = supported_machine(facts, p)) return *supported;
  // The fallback rejects boxes that no step placed when they are low on memory or carry a 4 GB
  // Orin Nano module; for example, 4 GB of unmatched facts gives memoryBelowFloor with no model.
  if (p.kind == ModuleKind::orin_nano4 || p.low_memory) return Rejected{"reject.memoryBelowFloor", std::nullopt};
  return Unknown{};
}

// An identified box gives no error; a rejected one gives "EF-MODEL-UNSUPPORTED" with its reason
// and any model; an unknown one gives "EF-MODEL-UNKNOWN".
std::optional<CoreError> identification_error(const Identification& identification) {
  if (std::holds_alternative<Identified>(identification)) return std::nullopt;
  if (const auto* rejected = std::get_if<Rejected>(&identification)) {
    return unsupported(rejected->reason_key, rejected->model_id);
  }
  return CoreError::make("EF-MODEL-UNKNOWN");
}

PreflightReport preflight(const Machine& machine, const GuidedFacts& facts) {
  PreflightReport report{machine.id, {}, false};
  report.checks.push_back(check("identity", identity_error(machine, facts)));
  if (machine.platform == Platform::nvidia_jetson) report.checks.push_back(check("version", version_error(facts)));
  report.checks.push_back(
      check("memory", floor_error("EF-PREFLIGHT-MEMORY", machine.min_ram_bytes, facts.mem_total_bytes)));
  // The media floor replaces the storage floor when the machine sets one.
  const std::uint64_t storage_floor = machine.min_media_bytes.value_or(machine.min_storage_bytes);
  report.checks.push_back(check("storage", floor_error("EF-PREFLIGHT-STORAGE", storage_floor, facts.storage_bytes)));
  report.checks.push_back(check("network", network_error(machine, facts)));
  // At least four checks are always pushed, so all_ok is true only when each of them passed.
  report.all_ok = std::ranges::all_of(report.checks, &PreflightCheck::ok);
  return report;
}

std::vector<GuidedCheck> guided_checklist(const Machine& machine, bool script_path, const GuidedFacts& facts) {
  // Empty off the script path. Otherwise the third item repeats the whole preflight with the same
  // facts.
  if (!script_path) return {};
  const bool preflight_ok = preflight(machine, facts).all_ok;
  return {
      {"flow.step.guideLocalPage", facts.local_page_ok},
      {"flow.step.guideTriggerInstall", facts.install_triggered},
      {"flow.step.guidePreflight", preflight_ok},
  };
}

std::string bytes_or_unknown(std::optional<std::uint64_t> bytes) { return bytes ? std::to_string(*bytes) : "unknown"; }

}  // namespace tarnwick_core::machines
