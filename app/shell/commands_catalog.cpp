#include "app/shell/catalog_source.h"
#include "app/shell/commands.h"
#include "core/catalog.h"

namespace tarnwick_app::commands {

// No lock is held while the text is read or fetched; the floor is copied, then both members are
// replaced together (the stamp first) only when the catalogue is accepted.
Outcome catalog_fetch(const Call& call) {
  namespace catalog = tarnwick_core::catalog;
  auto text = catalog_text();
  if (!text) return Answer(std::unexpected(text.error()));
  const std::optional<std::string> floor = call.state.last_generated_at.copy();
  auto accepted = catalog::parse_catalog(*text, floor);
  if (!accepted) return Answer(std::unexpected(accepted.error()));
  call.state.last_generated_at.with([&](std::optional<std::string>& stamp) { stamp = accepted->generated_at; });
  call.state.catalog.with([&](std::optional<catalog::Catalog>& stored) { stored = *accepted; });
  return Answer(catalog::to_json(*accepted));
}

}  // namespace tarnwick_app::commands
