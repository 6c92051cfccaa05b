#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/disk_identity.h"
#include "core/errors.h"
#include "core/guided_branch.h"
#include "core/inject_preset.h"
#include "core/json.h"

namespace tarnwick_core::machines {
struct GuidedFacts;
}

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
  // The chosen card's model, serial and capacity, so that a write can tell it from another disk
  // that took its position id. Kept out of the snapshot.
  std::optional<media::DiskIdentity> media_identity;

  // The operations of one run. Each checks everything before its first change, so a refusal
  // leaves the record exactly as it was.
  Result<void> select_model(const std::string& model_id);
  Result<void> select_machine(const std::string& machine_id);
  Result<void> clear_selection();
  Result<void> select_media(const std::string& position_id, std::optional<media::DiskIdentity> identity = std::nullopt);
  Result<void> mark_image_verified();
  Result<void> begin_write();
  Result<void> record_write_progress(WritePhase phase, std::uint64_t count);
  Result<void> update_guided(const machines::GuidedFacts& facts);
  Result<void> complete_guided();
  Result<void> set_inject_preset(const std::optional<inject::InjectPreset>& preset);

  bool operator==(const Wizard&) const = default;
};

// The fourteen members before `media_identity`, in declaration order; absent optionals as null.
json::Ordered to_json(const Wizard& wizard);

}  // namespace tarnwick_core::wizard
