#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/shell/locked.h"
#include "app/shell/running_downloads.h"
#include "core/catalog.h"
#include "core/update.h"
#include "core/wizard_record.h"

namespace tarnwick_app {

inline constexpr const char* program_version = "0.3.0";

struct PendingUpdate {
  tarnwick_core::update::UpdateManifest manifest;
  tarnwick_core::update::UpdateCheck check;
};

// The application state for the whole run; each member has its own lock.
struct AppState {
  // Shared: a running write's progress callbacks hold it as well.
  std::shared_ptr<Locked<tarnwick_core::wizard::Wizard>> wizard =
      std::make_shared<Locked<tarnwick_core::wizard::Wizard>>();
  // The last catalogue accepted by catalog_fetch.
  Locked<std::optional<tarnwick_core::catalog::Catalog>> catalog;
  // Its generated_at stamp: the floor below which a fetched catalogue is refused as stale.
  Locked<std::optional<std::string>> last_generated_at;
  // The offer of the last successful update_check, with its manifest; taken out while it installs.
  Locked<std::optional<PendingUpdate>> pending_update;
  // Image and installer downloads under way, one per destination.
  RunningDownloads downloads;
};

}  // namespace tarnwick_app
