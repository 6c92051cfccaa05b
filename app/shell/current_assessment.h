#pragma once

#include <string>
#include <vector>

#include "app/shell/app_state.h"
#include "core/errors.h"
#include "core/media.h"

namespace tarnwick_app {

// Lists the disks afresh and assesses them against the minimum size of the chosen catalogue model
// (else of the first model, else 0). No lock is held while the disks are listed.
tarnwick_core::Result<std::vector<tarnwick_core::media::Assessed>> current_assessment(AppState& state);

// The disk as a fresh assessment lists it, when it is still listed and selectable; else
// "media not selectable" (a card pulled out since the pages last listed it is refused like any other).
// Only that disk is read afresh: another disk that cannot be read meanwhile does not refuse it.
tarnwick_core::Result<tarnwick_core::media::MediaDevice> selectable_disk(AppState& state,
                                                                         const std::string& position_id);

}  // namespace tarnwick_app
