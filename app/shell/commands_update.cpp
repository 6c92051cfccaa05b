#include <utility>

#include "app/shell/cache_folder.h"
#include "app/shell/commands.h"
#include "app/shell/environment.h"
#include "app/shell/guarded.h"
#include "app/shell/reaper.h"
#include "app/shell/update_progress.h"
#include "core/update.h"

namespace tarnwick_app::commands {

namespace {

namespace update = tarnwick_core::update;

// What an installer download fetches: its address and digest (empty when the offer names no file).
std::string installer_source(const PendingUpdate& offer) {
  if (!offer.check.file_key) return {};
  auto file = offer.manifest.files.find(*offer.check.file_key);
  return file == offer.manifest.files.end() ? std::string() : file->second.url + " " + file->second.sha256;
}

}  // namespace

// A successful check replaces the pending update (or empties it when nothing is offered);
// a failed one leaves it alone.
Outcome update_check(const Call& call) {
  const std::string url = update_endpoint();
  auto found = guarded([&] { return update::check_with_manifest(url, program_version); }, "EF-UPD-MANIFEST");
  if (!found) return Answer(std::unexpected(found.error()));
  auto& [manifest, check] = *found;
  call.state.pending_update.with([&](std::optional<PendingUpdate>& pending) {
    if (check.available)
      pending = PendingUpdate{manifest, check};
    else
      pending.reset();
  });
  return Answer(update::to_json(check));
}

// The pending update is taken out while it installs and put back when the install fails, so that
// a retry resumes the download.
Outcome update_install(const Call& call) {
  auto taken = call.state.pending_update.with(
      [](std::optional<PendingUpdate>& pending) { return std::exchange(pending, std::nullopt); });
  if (!taken) return Answer(tarnwick_core::fail("EF-UPD-NOFILE", "no pending update; run update_check first"));
  auto put_back_and_answer = [&](const tarnwick_core::CoreError& error) {
    call.state.pending_update.with([&](std::optional<PendingUpdate>& pending) { pending = *taken; });
    return Answer(std::unexpected(error));
  };

  const auto cache = cache_dir();
  if (!cache) return put_back_and_answer(cache.error());
  const auto dir = *cache / "update";
  // One installer download into the folder at a time: the same file is shared, another one refused.
  auto path = call.state.downloads.run_once(dir, installer_source(*taken), [&] {
    return guarded(
        [&] { return update::download_update(taken->manifest, taken->check, dir, emit_update_progress(call.host)); },
        "EF-UPD-INSTALL");
  });
  if (!path) return put_back_and_answer(path.error());
  auto launched = update::launch_installer(*path);
  if (!launched) return put_back_and_answer(launched.error());
  reap_when_done(*launched);
  return Answer(tarnwick_core::json::Ordered("launched"));
}

}  // namespace tarnwick_app::commands
