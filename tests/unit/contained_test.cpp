/*
 * Checks that run_contained catches whatever its work throws, writes the caught text after the
 * given place name to stderr and returns, so no throw ends the test program.
 */
#include "app/shell/contained.h"

#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Its what() gives a null pointer; the expected output shows run_contained then prints nothing
// after the place name.
struct NullText : std::exception {
  const char* what() const noexcept override { return nullptr; }
};

// Its text is fine; it is its end that throws, as the handler that caught it finishes.
struct ThrowsAsItEnds {
  ~ThrowsAsItEnds() noexcept(false) { throw std::runtime_error("thrown at its end"); }
};

struct Case {
  const char* name;
  std::function<void()> work;
  const char* told;
  // The runtime cannot free an exception object whose destructor threw.
  bool object_stays = false;
};

// Under AddressSanitizer the leak checker is switched off for cases whose exception object the
// runtime keeps, so that kept object is not reported as a leak at exit.
void run_in_test(const Case& c) {
#ifdef __SANITIZE_ADDRESS__
  if (c.object_stays) {
    __lsan::ScopedDisabler kept_by_the_runtime;
    tarnwick_app::run_contained("in a test", c.work);
    return;
  }
#endif
  tarnwick_app::run_contained("in a test", c.work);
}

TEST(RunContained, NoThrowEndsTheProgramAndEachIsToldAfterItsPlace) {
  const Case cases[] = {
      {"standard", [] { throw std::runtime_error("disk gone"); }, "in a test: disk gone\n"},
      {"not standard", [] { throw 42; }, "in a test: unknown exception\n"},
      {"text is null", [] { throw NullText{}; }, "in a test: \n"},
      {"throws at its end", [] { throw ThrowsAsItEnds{}; },
       "in a test: unknown exception\nin a test: thrown at its end\n", true},
      {"nothing thrown", [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stderr is captured around each call alone, so each expected text must match the whole
    // output, including the empty string for work that throws nothing.
    testing::internal::CaptureStderr();
    run_in_test(c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.told);
  }
}

}  // namespace
