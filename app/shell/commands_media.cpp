#include <algorithm>

#include "app/shell/commands.h"
#include "app/shell/current_assessment.h"
#include "app/shell/wizard_command.h"
#include "core/wizard.h"

namespace tarnwick_app::commands {

namespace media = tarnwick_core::media;

Outcome media_list(const Call& call) {
  auto assessed = current_assessment(call.state);
  if (!assessed) return Answer(std::unexpected(assessed.error()));
  tarnwick_core::json::Ordered listed = tarnwick_core::json::Ordered::array();
  for (const auto& entry : *assessed) {
    if (entry.listed) listed.push_back(media::to_json(entry));
  }
  return Answer(std::move(listed));
}

// The disk must still be listed and selectable in a fresh assessment; a card pulled out since the
// pages last listed it is refused like any other.
Outcome wizard_select_media(const Call& call) {
  auto position_id = text_arg(call, "positionId");
  if (!position_id) return position_id.error();
  auto assessed = current_assessment(call.state);
  if (!assessed) return Answer(std::unexpected(assessed.error()));
  const bool choosable = std::ranges::any_of(*assessed, [&](const media::Assessed& entry) {
    return entry.device.position_id == *position_id && entry.listed && entry.selectable;
  });
  if (!choosable) return Answer(std::unexpected(tarnwick_core::wizard::state_err("media not selectable")));
  return run_wizard_operation(call, [&](tarnwick_core::wizard::Wizard& w) { return w.select_media(*position_id); });
}

}  // namespace tarnwick_app::commands
