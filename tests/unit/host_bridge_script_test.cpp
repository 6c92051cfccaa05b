#include <gtest/gtest.h>

#include <string>

#include "app/host/bridge_script.h"

namespace {

constexpr const char* separators = "a\xE2\x80\xA8z\xE2\x80\xA9";

// Answers and events reach the page as scripts: neither holds a raw line or paragraph separator,
// which older script readers take for the end of a line inside a string.
TEST(BridgeScript, AnswersAndEventsEscapeTheLineSeparators) {
  const std::string page(32, 'a');
  EXPECT_EQ(tarnwick_host::answer_delivery_script(page, 7, std::string(R"({"ok":")") + separators + R"("})"),
            "window.__TARNWICK_ANSWER__(\"" + page + R"(",7,"{\"ok\":\"a\u2028z\u2029\"}");)");
  EXPECT_EQ(tarnwick_host::event_delivery_script(separators, std::string(R"({"note":")") + separators + R"("})"),
            R"(window.__TARNWICK_DELIVER__("a\u2028z\u2029",{"note":"a\u2028z\u2029"});)");
}

}  // namespace
