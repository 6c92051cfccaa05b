#pragma once

namespace tarnwick_test {

// Under scripts/test-sanitized (TARNWICK_TEST_SANITIZER_REPORTS names a folder), every test program
// gives the processes it starts, and theirs in turn, a report folder of its own through the
// sanitizers' log_path; a report found there after a test fails that test with the report's text.
// This file is built into every test program, so that the watch is registered in each.
bool collecting_sanitizer_reports();

}  // namespace tarnwick_test
