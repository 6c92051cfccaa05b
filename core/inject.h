#pragma once

#include <string>

#include "core/errors.h"
#include "core/inject_preset.h"

// Checks of the setup preset and the card files made from it (the members of InjectPreset).
namespace tarnwick_core::inject {

// "EF-INJECT-INVALID" with the given "detail".
CoreError invalid(std::string detail);

}  // namespace tarnwick_core::inject
