/*
 * Carries out the Wizard transitions of one setup run. Each operation checks its preconditions and
 * refuses with EF-WIZARD-STATE and a detail before changing anything, and an active write blocks
 * every selection change. The usual order is model, media, download, write; a model whose registry
 * flow is recovery_flash goes to guided instead and, once its checklist is done, to claim.
 */
#include "core/wizard.h"

#include <algorithm>

#include "core/identify.h"
#include "core/inject.h"
#include "core/machines.h"

namespace tarnwick_core::wizard {

namespace {

// update_guided takes the script branch only when the reported L4T major equals this exactly.
constexpr std::uint32_t script_path_l4t_major = 36;

Result<void> refuse(std::string detail) { return std::unexpected(state_err(std::move(detail))); }

}  // namespace

CoreError state_err(std::string detail) { return CoreError::make("EF-WIZARD-STATE").with("detail", std::move(detail)); }

Result<void> Wizard::select_model(const std::string& id) {
  if (write_active) return refuse("write active");
  const auto row = machines::find_machine(id);
  // An id missing from the registry is still accepted and treated as non-guided, so it goes to the
  // media step.
  const bool guided = row && row->flow.kind == machines::FlowKind::recovery_flash;
  // Every later choice is dropped, since it was made for the previous model.
  model_id = id;
  machine_id.reset();
  media_position_id.reset();
  media_identity.reset();
  guided_branch.reset();
  inject_preset.reset();
  image_verified = false;
  guided_done = false;
  step = guided ? Step::guided : Step::media;
  return {};
}

// Choosing a machine is clearing the selection and then naming the machine.
Result<void> Wizard::select_machine(const std::string& id) {
  if (auto cleared = clear_selection(); !cleared) return cleared;
  machine_id = id;
  return {};
}

// Returns the run to the model step with nothing chosen; the write counters and phase are not
// touched.
Result<void> Wizard::clear_selection() {
  if (write_active) return refuse("write active");
  model_id.reset();
  machine_id.reset();
  media_position_id.reset();
  media_identity.reset();
  inject_preset.reset();
  image_verified = false;
  step = Step::model;
  return {};
}

Result<void> Wizard::select_media(const std::string& position_id, std::optional<media::DiskIdentity> identity) {
  if (!model_id) return refuse("no model selected");
  if (write_active) return refuse("write active");
  media_position_id = position_id;
  media_identity = std::move(identity);
  step = Step::download;
  return {};
}

Result<void> Wizard::mark_image_verified() {
  if (!media_position_id) return refuse("no media selected");
  image_verified = true;
  step = Step::write;
  return {};
}

Result<void> Wizard::begin_write() {
  // The image check comes before the active-write check, so a run failing both gets the IL-12
  // refusal.
  if (!image_verified) return refuse("image not verified (IL-12)");
  if (write_active) return refuse("write already active (IL-11)");
  write_active = true;
  write_phase = WritePhase::awaiting_elevation;
  write_bytes = 0;
  verify_bytes = 0;
  return {};
}

Result<void> Wizard::record_write_progress(WritePhase phase, std::uint64_t count) {
  // Counts replace the stored value rather than adding to it; injecting only moves the phase.
  // awaiting_elevation is refused because only begin_write sets it.
  if (!write_active) return refuse("write not active");
  if (phase == WritePhase::awaiting_elevation) return refuse("elevation phase takes no progress");
  if (phase == WritePhase::writing) write_bytes = count;
  if (phase == WritePhase::verifying) verify_bytes = count;
  write_phase = phase;
  return {};
}

Result<void> Wizard::update_guided(const machines::GuidedFacts& facts) {
  if (step != Step::guided) return refuse("not in guided step");
  if (!model_id) return refuse("no model selected");
  const auto row = machines::find_machine(*model_id);
  if (!row) return refuse("guided model not in registry");
  // A preflashed board on a model with tier_b is done at once; a reported L4T major gives the
  // script branch only with script_path and major 36, done when every checklist item is; anything
  // else clears the branch. Example: l4t_major 35 leaves no branch and guided_done false.
  if (facts.preflashed && row->tiers.tier_b) {
    guided_branch = machines::GuidedBranch::pre_flashed;
    guided_done = true;
  } else if (facts.l4t_major) {
    const bool script = row->tiers.script_path && *facts.l4t_major == script_path_l4t_major;
    const auto checklist =
        script ? machines::guided_checklist(*row, true, facts) : std::vector<machines::GuidedCheck>{};
    guided_branch = script ? std::optional(machines::GuidedBranch::script_path) : std::nullopt;
    guided_done = script && std::ranges::all_of(checklist, &machines::GuidedCheck::done);
  } else {
    guided_branch.reset();
    guided_done = false;
  }
  return {};
}

Result<void> Wizard::complete_guided() {
  if (step != Step::guided) return refuse("not in guided step");
  if (!guided_done) return refuse("guided checklist incomplete");
  step = Step::claim;
  return {};
}

Result<void> Wizard::set_inject_preset(const std::optional<inject::InjectPreset>& preset) {
  if (write_active) return refuse("write active");
  // Clearing needs no model, but a preset to set is validated against the selected model, and an
  // empty one is stored as none.
  if (!preset) {
    inject_preset.reset();
    return {};
  }
  if (!model_id) return refuse("no model selected");
  if (auto ok = preset->validate(*model_id); !ok) return ok;
  inject_preset = preset->is_empty() ? std::nullopt : preset;
  return {};
}

}  // namespace tarnwick_core::wizard
