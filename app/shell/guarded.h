#pragma once

#include <exception>

#include "core/errors.h"

namespace tarnwick_app {

// Blocking work that ends without a result (it threw) becomes `code` with the reason as detail,
// so a command always answers.
template <class Work>
auto guarded(Work&& work, const char* code) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    return tarnwick_core::fail(code, tarnwick_core::current_exception_text());
  }
}

}  // namespace tarnwick_app
