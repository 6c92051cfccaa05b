/*
 * Turns download byte counts into whole percentages, and sends an update event only when that
 * percentage changes, through a callback that keeps the last percentage it sent.
 */
#include "app/shell/update_progress.h"

#include <limits>
#include <optional>

#include "core/json.h"

namespace tarnwick_app {

std::uint64_t whole_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Capping at the largest value keeps the product from wrapping: 50 of 200 bytes gives 5000 / 200
  // = 25.
  const std::uint64_t scaled = downloaded > most / 100 ? most : downloaded * 100;
  return scaled / total;
}

tarnwick_core::download::DownloadProgress emit_update_progress(Host& host) {
  // The callback holds `host` by reference, so the host must outlive it.
  return [&host, last = std::optional<std::uint64_t>()](std::uint64_t downloaded, std::uint64_t total) mutable {
    const std::uint64_t percent = whole_percent(downloaded, total);
    if (last == percent) return;
    last = percent;
    tarnwick_core::json::Ordered payload = tarnwick_core::json::Ordered::object();
    payload["downloaded"] = downloaded;
    payload["total"] = total;
    host.emit("update-progress", tarnwick_core::json::write(payload));
  };
}

}  // namespace tarnwick_app
