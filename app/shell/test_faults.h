#pragma once

#include <string_view>

namespace tarnwick_app {

// For tests of a test build only: when TARNWICK_TEST_THROW_IN names `command` (or a point inside
// one, such as "write_execute: session" once the write has begun, or "write_execute: helper session"
// once its ticket is written), throws std::bad_alloc, as running out of memory inside that command
// would.
void throw_if_asked(std::string_view command);

// For tests of a test build only: TARNWICK_TEST_SANITIZER_FAULT=leak loses a block of memory and
// =undefined overflows a signed integer, so that the sanitized suite can show that such a finding
// in a program the tests start fails them.
void make_sanitizer_fault_if_asked();

}  // namespace tarnwick_app
