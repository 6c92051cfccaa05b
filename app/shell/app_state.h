#pragma once

#include <memory>

#include "app/shell/locked.h"
#include "core/wizard_record.h"

namespace tarnwick_app {

inline constexpr const char* program_version = "0.3.0";

// The application state for the whole run; each member has its own lock.
struct AppState {
  // Shared: a running write's progress callbacks hold it as well.
  std::shared_ptr<Locked<tarnwick_core::wizard::Wizard>> wizard =
      std::make_shared<Locked<tarnwick_core::wizard::Wizard>>();
};

}  // namespace tarnwick_app
