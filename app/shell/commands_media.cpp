/*
 * Serves the media page by listing the disks that a fresh assessment marks as listed. It records a
 * picked disk in the wizard, with its identity, only once that disk is still selectable.
 */
#include "app/shell/commands.h"
#include "app/shell/current_assessment.h"
#include "app/shell/wizard_command.h"
#include "core/disk_identity.h"
#include "core/wizard.h"

namespace tarnwick_app::commands {

namespace media = tarnwick_core::media;

Outcome media_list(const Call& call) {
  auto assessed = current_assessment(call.state);
  if (!assessed) return Answer(std::unexpected(assessed.error()));
  tarnwick_core::json::Ordered listed = tarnwick_core::json::Ordered::array();
  for (const auto& entry : *assessed) {
    // Disks that were assessed but not listed are left out of the answer.
    if (entry.listed) listed.push_back(media::to_json(entry));
  }
  return Answer(std::move(listed));
}

Outcome wizard_select_media(const Call& call) {
  auto position_id = text_arg(call, "positionId");
  // A missing or bad argument returns its error straight as the outcome.
  if (!position_id) return position_id.error();
  // The disk is read again here, so a card pulled out since the list was shown is refused before
  // the wizard changes.
  auto disk = selectable_disk(call.state, *position_id);
  if (!disk) return Answer(std::unexpected(disk.error()));
  // The write checks that the card at this position is still the one confirmed here.
  return run_wizard_operation(
      call, [&](tarnwick_core::wizard::Wizard& w) { return w.select_media(*position_id, media::identity_of(*disk)); });
}

}  // namespace tarnwick_app::commands
