#include "app/shell/current_assessment.h"

#include <memory>
#include <optional>
#include <string>

#include "app/shell/cache_folder.h"
#include "core/catalog.h"
#include "core/enumerate.h"
#include "core/wizard.h"

namespace tarnwick_app {

namespace {

using tarnwick_core::catalog::Catalog;

std::uint64_t min_media_bytes(const std::optional<Catalog>& catalog, const std::optional<std::string>& model_id) {
  if (!catalog || catalog->models.empty()) return 0;
  for (const auto& model : catalog->models) {
    if (model_id && model.id == *model_id) return model.min_media_bytes;
  }
  return catalog->models.front().min_media_bytes;
}

// The platform's listing, told the cache folder's disk. The listing needs only the folder's place: a
// folder refused for storing must not hide the disks, nor the disk that holds it.
tarnwick_core::Result<std::unique_ptr<tarnwick_core::enumerate::MediaEnumerator>> enumerator() {
  auto folder = cache_dir();
  if (!folder) folder = cache_folder_place();
  if (!folder) return std::unexpected(folder.error());
  return tarnwick_core::enumerate::platform_enumerator(*folder);
}

std::uint64_t current_min_bytes(AppState& state) {
  const auto model_id = state.wizard->with([](const tarnwick_core::wizard::Wizard& w) { return w.model_id; });
  return state.catalog.with([&](const std::optional<Catalog>& catalog) { return min_media_bytes(catalog, model_id); });
}

}  // namespace

tarnwick_core::Result<std::vector<tarnwick_core::media::Assessed>> current_assessment(AppState& state) {
  auto listing = enumerator();
  if (!listing) return std::unexpected(listing.error());
  auto devices = (*listing)->enumerate();
  if (!devices) return std::unexpected(devices.error());
  return tarnwick_core::media::assess(std::move(*devices), current_min_bytes(state));
}

tarnwick_core::Result<tarnwick_core::media::MediaDevice> selectable_disk(AppState& state,
                                                                         const std::string& position_id) {
  auto listing = enumerator();
  if (!listing) return std::unexpected(listing.error());
  // Only this disk is read: another disk taken away meanwhile does not refuse it.
  auto device = (*listing)->find(position_id);
  if (!device) return std::unexpected(device.error());
  if (*device) {
    auto assessed = tarnwick_core::media::assess({std::move(**device)}, current_min_bytes(state));
    if (assessed.front().listed && assessed.front().selectable) return std::move(assessed.front().device);
  }
  return std::unexpected(tarnwick_core::wizard::state_err("media not selectable"));
}

}  // namespace tarnwick_app
