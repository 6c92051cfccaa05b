#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace {

using namespace tarnwick_core::json;

TEST(StrictJson, RefusesWhatALenientReaderWouldLetThrough) {
  const char* bad[] = {
      R"({"a":1,"a":2})",        // key given twice
      R"({"x":{"a":1,"a":1}})",  // nested too
      R"({"a":1} x)",            // trailing content
      R"({"a":1)",               // malformed
      "\"\xff\"",                // invalid UTF-8
      "{\"a\":\"b\x01\"}",       // raw control character
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_strict(text)) << text;
  EXPECT_TRUE(parse_strict(" {\"a\":[{\"a\":1},{\"a\":2}]}\n "));  // same key in sibling objects is fine
}

TEST(StrictJson, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = parse_strict(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("nesting"), std::string::npos);
}

TEST(Fields, NumbersMustBeUnsignedWholeAndFitTheirWidth) {
  auto v = parse_strict(R"({"ok":255,"neg":-1,"frac":1.5,"wide":256,"huge":184467440737095516150,"s":"1"})");
  ASSERT_TRUE(v);
  auto f = Fields::of(*v, "struct T");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number<std::uint8_t>("ok").value(), 255);
  for (const char* key : {"neg", "frac", "wide", "huge", "s", "missing"}) {
    EXPECT_FALSE(f->number<std::uint8_t>(key)) << key;
  }
  EXPECT_EQ(f->number<std::uint64_t>("wide").value(), 256u);
  EXPECT_EQ(f->opt_number<std::uint64_t>("missing").value(), std::nullopt);
}

TEST(Writer, EscapesAsCompactStandardJson) {
  Ordered o = Ordered::object();
  o["z"] = std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f") + "é中";
  o["a"] = nullptr;
  EXPECT_EQ(write(o),
            "{\"z\":\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f"
            "é中\",\"a\":null}");
}

}  // namespace
