#pragma once

#include <cstdio>
#include <string_view>
#include <utility>

#include "core/errors.h"

namespace tarnwick_app {

// Runs `work` where nothing may throw past: a thread's top or a toolkit callback. A throw that
// still gets here is told on standard error after `what` and goes no further, so it cannot end the
// program.
template <class Work>
void run_contained(std::string_view what, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 tarnwick_core::current_exception_text().c_str());
  }
}

}  // namespace tarnwick_app
