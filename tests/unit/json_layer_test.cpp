/*
 * Tests the strict JSON layer: what parse_strict refuses, which paths refuse duplicate keys, the
 * Fields accessor for unsigned whole numbers, and the compact writer. One test runs the catalogue,
 * manifest, control-message and ticket readers over the same leading bytes, to show that each
 * refuses a byte-order mark but accepts plain whitespace.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/json.h"
#include "core/protocol.h"
#include "core/ticket.h"
#include "core/update.h"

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

// 100000 nested brackets must come back as an error whose text mentions nesting.
TEST(StrictJson, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = parse_strict(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("nesting"), std::string::npos);
}

TEST(StrictJson, RepeatedKeysRefusedOnlyAtRecordPlaces) {
  // With a path list, duplicates are refused only in objects at those paths from the root: the
  // root, each element of list and each value of map. Elsewhere the later value wins, as the read
  // of 2 shows.
  const std::vector<Path> records = {{}, {"list", "[]"}, {"map", "*"}};
  const char* accepted[] = {
      R"({"map":{"k":{"a":1},"k":{"a":2}}})",       // a map keyed by data: the later entry wins
      R"({"other":{"a":1,"a":[{"b":1,"b":2}]}})",   // not a record place, nor anything inside it
      R"({"list":[{"a":{"x":1,"x":2}}]})",          // a record's member that is no record itself
      R"({"map":{"k":{"list":[{"a":1,"a":2}]}}})",  // a record path only counts from the top
  };
  for (const char* text : accepted) EXPECT_TRUE(parse_strict(text, records)) << text;
  EXPECT_EQ(parse_strict(accepted[0], records)->at("map").at("k").at("a"), 2);
  const char* refused[] = {
      R"({"a":1,"a":2})",
      R"({"list":[{},{"a":1,"a":2}]})",
      R"({"map":{"k":{"a":1,"a":2}}})",
  };
  for (const char* text : refused) {
    auto v = parse_strict(text, records);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), "duplicate field `a`");
  }
}

// Only space, tab, line feed and carriage return may come before a document, for every reader.
TEST(StrictJson, ByteOrderMarkIsRefusedByEveryReader) {
  // The ticket is written through to_json, so it is valid input and only the prefix differs
  // between accepted and refused runs.
  tarnwick_core::protocol::Ticket ticket;
  ticket.ticket_id = "tw-0123456789abcdef0123456789abcdef";
  ticket.token_hash = std::string(64, 'a');
  ticket.device = {"sdb", "/dev/rsdb", "Card", std::nullopt, 32'000'000'000, "usb"};
  const std::string ticket_text = write(tarnwick_core::protocol::to_json(ticket));
  const std::string manifest_text = R"({"version":"1.0","files":{"k":{"url":"u","sha256":"s","size":1}}})";
  struct Reader {
    const char* name;
    std::string text;
    std::function<bool(std::string_view)> accepts;
  };
  const std::vector<Reader> readers = {
      {"catalogue", R"({"schema":1,"generated_at":"a","models":[]})",
       [](std::string_view t) { return tarnwick_core::catalog::parse_catalog(t, std::nullopt).has_value(); }},
      {"manifest", manifest_text,
       [](std::string_view t) { return tarnwick_core::update::parse_manifest(t).has_value(); }},
      {"control message", R"({"msg":"ready"})",
       [](std::string_view t) { return tarnwick_core::protocol::parse_control(t).has_value(); }},
      {"ticket", ticket_text, [](std::string_view t) { return tarnwick_core::protocol::parse_ticket(t).has_value(); }},
  };
  for (const Reader& r : readers) {
    EXPECT_TRUE(r.accepts(" \t\r\n" + r.text)) << r.name;
    EXPECT_FALSE(r.accepts("\xEF\xBB\xBF" + r.text)) << r.name;
    EXPECT_FALSE(r.accepts(" \xEF\xBB\xBF" + r.text)) << r.name;
  }
  EXPECT_EQ(parse_strict("\xEF\xBB\xBF{}").error(), "byte-order mark before the value");
}

// number<T> takes only a whole, non-negative JSON number that fits T. 255 fits uint8_t but 256
// needs uint64_t; -1, 1.5, a string, an absent key and a value beyond 64 bits all fail. opt_number
// gives an empty value for a missing key instead of failing.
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
