#include "app/shell/current_assessment.h"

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

}  // namespace

tarnwick_core::Result<std::vector<tarnwick_core::media::Assessed>> current_assessment(AppState& state) {
  // The listing needs only the folder's place: a folder refused for storing must not hide the disks,
  // nor the disk that holds it.
  auto folder = cache_dir();
  if (!folder) folder = cache_folder_place();
  if (!folder) return std::unexpected(folder.error());
  auto devices = tarnwick_core::enumerate::platform_enumerator(*folder)->enumerate();
  if (!devices) return std::unexpected(devices.error());
  const auto model_id = state.wizard->with([](const tarnwick_core::wizard::Wizard& w) { return w.model_id; });
  const std::uint64_t min_bytes =
      state.catalog.with([&](const std::optional<Catalog>& catalog) { return min_media_bytes(catalog, model_id); });
  return tarnwick_core::media::assess(std::move(*devices), min_bytes);
}

tarnwick_core::Result<tarnwick_core::media::MediaDevice> selectable_disk(AppState& state,
                                                                         const std::string& position_id) {
  auto assessed = current_assessment(state);
  if (!assessed) return std::unexpected(assessed.error());
  for (const auto& entry : *assessed) {
    if (entry.device.position_id == position_id && entry.listed && entry.selectable) return entry.device;
  }
  return std::unexpected(tarnwick_core::wizard::state_err("media not selectable"));
}

}  // namespace tarnwick_app
