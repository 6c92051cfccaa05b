/*
 * Pins the behaviour of the plist reader. parse turns XML property-list text into Plist values
 * (strings, booleans, integers, reals, dicts, arrays), or into an EF-CATALOG-BAD error whose
 * detail starts with "plist: ". Accepted inputs are compared against whole expected trees and
 * refused ones against exact messages. Further tests cover the token stream around comments, the
 * nesting bound, and how number() converts values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/plist.h"

namespace {

using namespace tarnwick_core::enumerate::plist;

// Shorthands for the string and integer leaves of the expected trees.
Plist str(const char* s) { return Plist{std::string(s)}; }
Plist num(std::int64_t n) { return Plist{n}; }

// Covers each element kind the reader meets, under an XML declaration, DOCTYPE and plist wrapper
// that add nothing to the result.
constexpr const char* disk_utility_document = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>DeviceIdentifier</key>
	<string>disk4</string>
	<key>Internal</key>
	<false/>
	<key>Size</key>
	<integer>63864569856</integer>
	<key>Partitions</key>
	<array>
		<dict>
			<key>Content</key>
			<string>Windows_FAT_32</string>
		</dict>
	</array>
	<key>Free</key>
	<real>0.5</real>
	<key>Blob</key>
	<data>
	AAECAw==
	</data>
	<key>When</key>
	<date>2024-05-01T10:00:00Z</date>
</dict>
</plist>
)";

struct Good {
  const char* text;
  Plist expected;
};

TEST(Plist, ReadsValues) {
  // A data body comes back as an empty string and a date as its text. Entities are decoded once,
  // so &amp;lt; yields &lt;, and only the five named ones are decoded, while &#60; and &nbsp; stay
  // as written. String text is trimmed. Integers accept spaces and a plus sign across the full
  // int64 range, and reals overflow to infinity. Duplicate keys are kept in order, and a nested
  // plist element is transparent.
  const std::vector<Good> cases = {
      {disk_utility_document, Plist{Dict{{"DeviceIdentifier", str("disk4")},
                                         {"Internal", Plist{false}},
                                         {"Size", num(63864569856)},
                                         {"Partitions", Plist{Array{Plist{Dict{{"Content", str("Windows_FAT_32")}}}}}},
                                         {"Free", Plist{0.5}},
                                         {"Blob", str("")},
                                         {"When", str("2024-05-01T10:00:00Z")}}}},
      {"<string>  &amp;lt;  </string>", str("&lt;")},
      {"<string>&lt;a&gt; &quot;b&quot; &apos;c&apos; &#60; &nbsp;</string>", str("<a> \"b\" 'c' &#60; &nbsp;")},
      {"<string></string>", str("")},
      {"<string/>", str("")},
      {"<string> \t\n </string>", str("")},
      {"<true />", Plist{true}},
      {"<false/>", Plist{false}},
      {"<dict/>", Plist{Dict{}}},
      {"<array/>", Plist{Array{}}},
      {"<integer> 42 </integer>", num(42)},
      {"<integer>+7</integer>", num(7)},
      {"<integer>-9223372036854775808</integer>", num(std::numeric_limits<std::int64_t>::min())},
      {"<integer>9223372036854775807</integer>", num(std::numeric_limits<std::int64_t>::max())},
      {"<real>.5</real>", Plist{0.5}},
      {"<real>2.</real>", Plist{2.0}},
      {"<real>-1.5E+2</real>", Plist{-150.0}},
      {"<real>1e999</real>", Plist{HUGE_VAL}},
      {"<real>-INFINITY</real>", Plist{-HUGE_VAL}},
      {"<data></data>", str("")},
      {"<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>",
       Plist{Dict{{"a", num(1)}, {"a", num(2)}}}},
      {"<array><plist><true/></plist></array>", Plist{Array{Plist{true}}}},
      {"<dict><key>a&amp;b</key><string>x</string></dict>", Plist{Dict{{"a&b", str("x")}}}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().params.at("detail");
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

struct Bad {
  std::string text;
  std::string message;
};

TEST(Plist, RefusesWithExactMessages) {
  // Self-closing is refused for data and date, and with attributes; true must be self-closing.
  // Integers refuse decimals, hex, and values one past either int64 end. Reals refuse a bare
  // exponent or dot, hex floats and nan(...). Input that stops early fails in whichever rule was
  // reading.
  const std::vector<Bad> cases = {
      {"<true></true>", "unexpected tag <true>"},
      {"<data/>", "unexpected self-close <data/>"},
      {"<date/>", "unexpected self-close <date/>"},
      {R"(<string a="1"/>)", R"(unexpected self-close <string a="1"/>)"},
      {"<integer>4.0</integer>", "integer: bad number"},
      {"<integer>9223372036854775808</integer>", "integer: bad number"},
      {"<integer>-9223372036854775809</integer>", "integer: bad number"},
      {"<integer>+</integer>", "integer: bad number"},
      {"<integer>0x10</integer>", "integer: bad number"},
      {"<integer></integer>", "integer: no text"},
      {"<integer>", "integer: no text"},
      {"<integer>1</real>", "expected </integer>"},
      {"<real></real>", "real: no text"},
      {"<real>1e</real>", "real: bad number"},
      {"<real>.</real>", "real: bad number"},
      {"<real>0x1p3</real>", "real: bad number"},
      {"<real>nan(1)</real>", "real: bad number"},
      {"<dict><key>a</key></dict>", "value: unexpected token"},
      {"<dict><key></key><string>x</string></dict>", "key without text"},
      {"<dict><key>", "key without text"},
      {"<dict><key>a</string>", "expected </key>"},
      {"<dict><string>a</string></dict>", "dict: expected key or </dict>"},
      {"<dict>", "dict: expected key or </dict>"},
      {"<array><string>a</string>", "array: eof"},
      {"<string><true/></string>", "string: bad content"},
      {"<string>", "string: bad content"},
      {"<string>a</strong>", "expected </string>"},
      {"<plist><true/></dict>", "expected </plist>"},
      {"", "value: unexpected token"},
      {"just text", "value: unexpected token"},
      {"</dict>", "value: unexpected token"},
      {"<true/><false/>", "trailing tokens after root value"},
      {"<true/>tail", "trailing tokens after root value"},
      {"<true", "unterminated tag"},
      {"<dict><key>a</key><bogus>", "unexpected tag <bogus>"},
      {"<dict><key>a</key><", "unterminated tag"},  // tokenizing fails before any grammar rule
      {"<>", "unexpected tag <>"},
      {"<plist><!-- a > b --><true/></plist>", "value: unexpected token"},  // the comment ends at its ">"
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Every refusal shares this code, so only the detail tells them apart.
    EXPECT_EQ(got.error().code, "EF-CATALOG-BAD") << c.text;
    EXPECT_EQ(got.error().params.at("detail"), "plist: " + c.message) << c.text;
  }
}

TEST(Plist, TokenizesCommentTailAsText) {
  // The comment ends at its first ">", so what follows becomes a text token, trimmed of
  // surrounding space.
  auto toks = tokenize("<!-- a > b --><true/>");
  ASSERT_TRUE(toks.has_value());
  EXPECT_EQ(*toks, (std::vector<Tok>{{Tok::Kind::Text, "b -->"}, {Tok::Kind::SelfClose, "true"}}));
}

TEST(Plist, BoundsNestingDepth) {
  auto nested = [](std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += "<array>";
    for (std::size_t i = 0; i < levels; ++i) s += "</array>";
    return s;
  };
  // Exactly max_depth levels still parse; one more is refused, with the bound shown as 128.
  EXPECT_TRUE(parse(nested(max_depth)).has_value());
  auto deep = parse(nested(max_depth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().params.at("detail"), "plist: nesting deeper than 128 levels");
  // A far deeper input is refused as well.
  EXPECT_FALSE(parse(nested(100000)).has_value());
}

TEST(Plist, NumbersCutRealsTowardZeroAndSaturate) {
  // number() cuts reals toward zero, clamps them to the int64 range, maps NaN to 0, and gives
  // nothing for strings.
  EXPECT_EQ(Plist{-3.9}.number(), -3);
  EXPECT_EQ(Plist{1e30}.number(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Plist{-1e30}.number(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Plist{std::nan("")}.number(), 0);
  EXPECT_EQ(num(-5).number(), -5);
  EXPECT_EQ(str("5").number(), std::nullopt);
}

}  // namespace
