#pragma once

#include <cstdint>

#include "app/shell/host.h"
#include "core/download.h"

namespace tarnwick_app {

// downloaded * 100 / total, rounded down, the product held at the largest 64-bit value; 0 when total is 0.
std::uint64_t whole_percent(std::uint64_t downloaded, std::uint64_t total);

// The progress callback of one installer download: sends "update-progress" with {"downloaded","total"}
// whenever the whole percentage differs from the last one sent (so the first call always sends).
tarnwick_core::download::DownloadProgress emit_update_progress(Host& host);

}  // namespace tarnwick_app
