/*
 * Test hooks, read from the environment in test builds only: one throws std::bad_alloc in a named
 * command, the other provokes a leak or a signed overflow for the sanitizers. Other builds return
 * before reading anything.
 */
#include "app/shell/test_faults.h"

#include <cstdlib>
#include <limits>
#include <new>

#include "core/build_config.h"

namespace tarnwick_app {

void throw_if_asked(std::string_view command) {
  if constexpr (!tarnwick_core::build_config::test_build) return;
  const char* named = std::getenv("TARNWICK_TEST_THROW_IN");
  // The command must equal the variable's value exactly; when the variable is unset nothing is
  // thrown.
  if (named && command == named) throw std::bad_alloc();
}

void make_sanitizer_fault_if_asked() {
  if constexpr (!tarnwick_core::build_config::test_build) return;
  const char* fault = std::getenv("TARNWICK_TEST_SANITIZER_FAULT");
  if (!fault) return;
  const std::string_view asked = fault;
  if (asked == "leak") {
    // Held only in a volatile variable that is then cleared: allocated, and unreachable.
    void* volatile lost = std::malloc(64);
    lost = nullptr;
    static_cast<void>(lost);
  } else if (asked == "undefined") {
    // Volatile values keep the addition from being folded away, so the overflow happens at run
    // time.
    volatile int largest = std::numeric_limits<int>::max();
    volatile int past = largest + 1;
    static_cast<void>(past);
  }
}

}  // namespace tarnwick_app
