#include "app/shell/test_faults.h"

#include <cstdlib>
#include <new>

#include "core/build_config.h"

namespace tarnwick_app {

void throw_if_asked(std::string_view command) {
  if constexpr (!tarnwick_core::build_config::test_build) return;
  const char* named = std::getenv("TARNWICK_TEST_THROW_IN");
  if (named && command == named) throw std::bad_alloc();
}

}  // namespace tarnwick_app
