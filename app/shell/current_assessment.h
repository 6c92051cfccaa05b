#pragma once

#include <vector>

#include "app/shell/app_state.h"
#include "core/errors.h"
#include "core/media.h"

namespace tarnwick_app {

// Lists the disks afresh and assesses them against the minimum size of the chosen catalogue model
// (else of the first model, else 0). No lock is held while the disks are listed.
tarnwick_core::Result<std::vector<tarnwick_core::media::Assessed>> current_assessment(AppState& state);

}  // namespace tarnwick_app
