#pragma once

#include <string>

#include "core/errors.h"
#include "core/wizard_record.h"

// The transitions of one setup run are the members of Wizard; this module also makes their refusals.
namespace tarnwick_core::wizard {

// "EF-WIZARD-STATE" with the given "detail".
CoreError state_err(std::string detail);

}  // namespace tarnwick_core::wizard
