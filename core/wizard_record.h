#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/guided_branch.h"
#include "core/inject_preset.h"
#include "core/json.h"

namespace tarnwick_core::wizard {

enum class Step { model, media, download, write, guided, claim };
enum class WritePhase { awaiting_elevation, writing, verifying, injecting };

std::string_view to_text(Step step);
std::string_view to_text(WritePhase phase);

// The record of one setup run. Its transitions live with the wizard operations.
struct Wizard {
  Step step = Step::model;
  std::optional<std::string> model_id;
  std::optional<std::string> machine_id;
  std::optional<std::string> media_position_id;
  bool image_verified = false;
  bool write_active = false;
  bool write_done = false;
  std::optional<WritePhase> write_phase;
  std::uint64_t write_bytes = 0;
  std::uint64_t verify_bytes = 0;
  std::optional<machines::GuidedBranch> guided_branch;
  bool guided_done = false;
  std::uint8_t firmware_branch_rounds = 0;
  std::optional<inject::InjectPreset> inject_preset;

  bool operator==(const Wizard&) const = default;
};

// All fourteen members in declaration order; absent optionals as null.
json::Ordered to_json(const Wizard& wizard);

}  // namespace tarnwick_core::wizard
