/*
 * Handles the wizard commands that pick a model or machine, clear the selection, move the guided
 * flow and set the inject preset. Most of them go through run_wizard_operation. The guided update
 * holds the wizard itself so that it can answer with a checklist beside the wizard state. Guided
 * checks are always judged against facts that are all unknown.
 */
#include "app/shell/commands.h"
#include "app/shell/wizard_command.h"
#include "core/identify.h"
#include "core/machines.h"
#include "core/wizard.h"

namespace tarnwick_app::commands {

namespace {

using tarnwick_core::CoreError;
using tarnwick_core::wizard::Wizard;
namespace machines = tarnwick_core::machines;
namespace json = tarnwick_core::json;

// The shell cannot learn anything about a box: every fact is unknown.
const machines::GuidedFacts no_facts{};

// Answers {wizard, branch, checklist}; branch is the branch's text, or JSON null when no branch is
// set.
json::Ordered guided_payload(const Wizard& wizard, const std::vector<machines::GuidedCheck>& checklist) {
  json::Ordered items = json::Ordered::array();
  for (const auto& item : checklist) items.push_back(machines::to_json(item));
  json::Ordered out = json::Ordered::object();
  out["wizard"] = wizard_answer(wizard);
  out["branch"] = wizard.guided_branch ? json::Ordered(std::string(machines::to_text(*wizard.guided_branch)))
                                       : json::Ordered(nullptr);
  out["checklist"] = std::move(items);
  return out;
}

// Empty when there is no branch, no model, or no registry row for the model. Otherwise it is the
// registry's checklist, with script_path true only on that branch.
std::vector<machines::GuidedCheck> checklist_of(const Wizard& wizard) {
  if (!wizard.guided_branch || !wizard.model_id) return {};
  const auto row = machines::find_machine(*wizard.model_id);
  if (!row) return {};
  const bool script_path = *wizard.guided_branch == machines::GuidedBranch::script_path;
  return machines::guided_checklist(*row, script_path, no_facts);
}

}  // namespace

Outcome wizard_select_model(const Call& call) {
  auto id = text_arg(call, "modelId");
  if (!id) return id.error();
  return run_wizard_operation(call, [&](Wizard& w) { return w.select_model(*id); });
}

Outcome wizard_select_machine(const Call& call) {
  auto id = text_arg(call, "machineId");
  if (!id) return id.error();
  // The machine must be in the registry and use the recovery_flash flow. Otherwise the answer is
  // EF-MODEL-UNKNOWN, or EF-MODEL-TIER naming the model, and the wizard is left untouched.
  const auto machine = machines::find_machine(*id);
  if (!machine) return Answer(std::unexpected(CoreError::make("EF-MODEL-UNKNOWN")));
  if (machine->flow.kind != machines::FlowKind::recovery_flash) {
    return Answer(std::unexpected(CoreError::make("EF-MODEL-TIER").with("model", machine->id)));
  }
  return run_wizard_operation(call, [&](Wizard& w) { return w.select_machine(*id); });
}

Outcome wizard_clear_selection(const Call& call) {
  return run_wizard_operation(call, [](Wizard& w) { return w.clear_selection(); });
}

Outcome wizard_guided_update(const Call& call) {
  // The update and the payload are made under one hold of the wizard, so the answer matches the
  // state just updated.
  return call.state.wizard->with([](Wizard& w) -> Outcome {
    if (auto done = w.update_guided(no_facts); !done) return Answer(std::unexpected(done.error()));
    return Answer(guided_payload(w, checklist_of(w)));
  });
}

Outcome wizard_complete_guided(const Call& call) {
  return run_wizard_operation(call, [](Wizard& w) { return w.complete_guided(); });
}

Outcome wizard_set_inject_preset(const Call& call) {
  auto preset = preset_arg(call, "preset");
  if (!preset) return preset.error();
  return run_wizard_operation(call, [&](Wizard& w) { return w.set_inject_preset(*preset); });
}

}  // namespace tarnwick_app::commands
