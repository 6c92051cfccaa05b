#pragma once

#include <string_view>

namespace tarnwick_core::machines {

// The two guided set-up branches.
enum class GuidedBranch { pre_flashed, script_path };

constexpr std::string_view to_text(GuidedBranch b) {
  return b == GuidedBranch::pre_flashed ? "pre_flashed" : "script_path";
}

}  // namespace tarnwick_core::machines
