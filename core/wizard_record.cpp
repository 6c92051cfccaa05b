/*
 * Gives text names for Step and WritePhase and builds the JSON snapshot of a Wizard record, with
 * absent optionals as null and enums as their text names.
 */
#include "core/wizard_record.h"

namespace tarnwick_core::wizard {

std::string_view to_text(Step step) {
  switch (step) {
    case Step::model: return "model";
    case Step::media: return "media";
    case Step::download: return "download";
    case Step::write: return "write";
    case Step::guided: return "guided";
    case Step::claim: return "claim";
  }
  // Reached only for a value outside the listed enumerators, which then reads as the first name.
  return "model";
}

std::string_view to_text(WritePhase phase) {
  switch (phase) {
    case WritePhase::awaiting_elevation: return "awaiting_elevation";
    case WritePhase::writing: return "writing";
    case WritePhase::verifying: return "verifying";
    case WritePhase::injecting: return "injecting";
  }
  return "awaiting_elevation";
}

namespace {

// convert runs only when the optional holds a value.
template <class T, class F>
json::Ordered optional_or_null(const std::optional<T>& v, F convert) {
  return v ? json::Ordered(convert(*v)) : json::Ordered(nullptr);
}

}  // namespace

json::Ordered to_json(const Wizard& w) {
  auto text = [](const std::string& s) { return s; };
  auto enum_text = [](auto e) { return std::string(to_text(e)); };
  json::Ordered out = json::Ordered::object();
  out["step"] = std::string(to_text(w.step));
  out["model_id"] = optional_or_null(w.model_id, text);
  out["machine_id"] = optional_or_null(w.machine_id, text);
  out["media_position_id"] = optional_or_null(w.media_position_id, text);
  out["image_verified"] = w.image_verified;
  out["write_active"] = w.write_active;
  out["write_done"] = w.write_done;
  // write_phase stays null until begin_write first sets it.
  out["write_phase"] = optional_or_null(w.write_phase, enum_text);
  out["write_bytes"] = w.write_bytes;
  out["verify_bytes"] = w.verify_bytes;
  out["guided_branch"] =
      optional_or_null(w.guided_branch, [](machines::GuidedBranch b) { return std::string(machines::to_text(b)); });
  out["guided_done"] = w.guided_done;
  out["firmware_branch_rounds"] = static_cast<unsigned>(w.firmware_branch_rounds);
  // The preset goes in as the object inject::to_json builds, not as text.
  out["inject_preset"] =
      optional_or_null(w.inject_preset, [](const inject::InjectPreset& p) { return inject::to_json(p); });
  return out;
}

}  // namespace tarnwick_core::wizard
