#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/guided_branch.h"
#include "core/json.h"

// The machine registry compiled into the program: the supported boxes and the refused models.
namespace tarnwick_core::machines {

// Compute modules a box may carry.
struct ModuleKind {
  enum Value : std::uint8_t { orin_nano4, orin_nano8, orin_nx8, orin_nx16, agx_orin, pi5, pi_zero_2w, unknown };

  constexpr ModuleKind(Value v) : value(v) {}  // NOLINT: plain values stand for the kind
  // Reads a module or device-tree text; lower-cases with full Unicode case mapping first.
  static ModuleKind parse(std::string_view text);

  Value value;
  bool operator==(const ModuleKind&) const = default;
};

enum class Platform { nvidia_jetson, raspberry_pi };
enum class BootClass { removable_media, internal_nvme_recovery };
enum class SupportStatus { certified, defined_pending_acceptance };
enum class FlowKind { media_write, recovery_flash };
enum class PackageValidation { sha256_pinned };

std::string_view to_text(ModuleKind kind);
std::string_view to_text(Platform platform);
std::string_view to_text(BootClass boot);
std::string_view to_text(SupportStatus status);
std::string_view to_text(FlowKind kind);
std::string_view to_text(PackageValidation validation);

struct Tiers {
  bool tier_a = false;       // set up in this program by writing a card
  bool tier_b = false;       // can be delivered with the system already installed
  bool script_path = false;  // can be set up by the install script on the box
  bool operator==(const Tiers&) const = default;
};

struct PackageDef {
  std::string vendor_key;
  PackageValidation validation = PackageValidation::sha256_pinned;
  bool operator==(const PackageDef&) const = default;
};

struct FlowDef {
  FlowKind kind = FlowKind::media_write;
  std::optional<PackageDef> package;
  std::vector<std::string> step_keys;
  bool operator==(const FlowDef&) const = default;
};

struct Acceptance {
  std::optional<std::uint64_t> mem_total_bytes;
  std::optional<std::string> accepted_on;
  std::optional<std::string> accepted_by;
  std::optional<std::string> evidence;
  bool operator==(const Acceptance&) const = default;
};

struct Machine {
  std::string id;
  std::string name_key;
  std::string vendor;
  std::string module_label;
  std::vector<ModuleKind> modules;
  std::vector<std::uint64_t> ram_options;
  std::uint64_t min_ram_bytes = 0;
  std::uint64_t min_storage_bytes = 0;
  Platform platform = Platform::nvidia_jetson;
  std::optional<std::uint64_t> min_media_bytes;
  bool requires_gigabit = false;
  BootClass boot_class = BootClass::removable_media;
  std::string boot_key;
  Tiers tiers;
  SupportStatus status = SupportStatus::certified;
  std::optional<Acceptance> acceptance;
  FlowDef flow;
  std::vector<std::string> dt_model_hints;
  std::optional<std::string> note_key;
  bool operator==(const Machine&) const = default;
};

struct RejectedMachine {
  std::string id;
  std::string name_key;
  std::vector<ModuleKind> modules;
  std::uint64_t ram_bytes = 0;
  std::string reason_key;
  std::vector<std::string> dt_model_hints;
  bool requires_low_ram = false;
  bool operator==(const RejectedMachine&) const = default;
};

// One item of a guided checklist.
struct GuidedCheck {
  std::string key;
  bool done = false;
  bool operator==(const GuidedCheck&) const = default;
};

// The nine supported machines, in registry order; a new list on every call.
std::vector<Machine> registry();
// The three recognised and refused models, in order; a new list on every call.
std::vector<RejectedMachine> rejected_registry();

// A copy of the first row whose id equals `id` byte for byte.
std::optional<Machine> find_machine(std::string_view id);

// A card write needs the set-up-in-this-program tier and the card-write flow.
Result<void> require_media_write(const Machine& machine);

// The row of a Raspberry Pi board; the rows differ only in these values.
Machine pi_machine(std::string id, std::string name_key, std::string module_label, ModuleKind module,
                   std::uint64_t ram_bytes, bool requires_gigabit, std::string dt_model_hint);

json::Ordered to_json(const Machine& machine);
json::Ordered to_json(const RejectedMachine& rejected);
json::Ordered to_json(const GuidedCheck& check);

}  // namespace tarnwick_core::machines
