#pragma once

#include <cstdio>
#include <string_view>
#include <utility>

#include "core/errors.h"

namespace tarnwick_app {

inline void tell_contained(std::string_view what) noexcept {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
               tarnwick_core::current_exception_text().c_str());
}

// Runs `work` where nothing may throw past: a thread's top or a toolkit callback. A throw that
// still gets here is told on standard error after `what` and goes no further, so it cannot end the
// program. The outer catch takes what the handler itself lets out: an exception object whose
// destructor throws when the handler ends.
template <class Work>
void run_contained(std::string_view what, Work&& work) noexcept {
  try {
    try {
      std::forward<Work>(work)();
    } catch (...) {
      tell_contained(what);
    }
  } catch (...) {
    tell_contained(what);
  }
}

}  // namespace tarnwick_app
