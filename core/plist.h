#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"

// Reader of the XML property lists that the disk utility prints; made for that output only.
namespace tarnwick_core::enumerate::plist {

struct Plist;
struct DictEntry;
using Dict = std::vector<DictEntry>;  // document order; repeated keys kept
using Array = std::vector<Plist>;

struct Plist {
  std::variant<Dict, Array, std::string, std::int64_t, double, bool> value;

  const Dict* dict() const;
  const Array* array() const;
  const std::string* string() const;
  const bool* boolean() const;
  // An integer, or a real cut toward zero (saturating; not-a-number gives 0); none for other kinds.
  std::optional<std::int64_t> number() const;

  bool operator==(const Plist&) const;
};

struct DictEntry {
  std::string key;
  Plist value;

  bool operator==(const DictEntry&) const = default;
};

// The value of the first pair whose key equals `key` byte for byte; later repeats are ignored.
const Plist* find(const Dict& dict, std::string_view key);

struct Tok {
  enum class Kind { Open, Close, SelfClose, Text };
  Kind kind;
  std::string text;

  bool operator==(const Tok&) const = default;
};

// Nesting the reader accepts, so a hostile document cannot exhaust the stack.
inline constexpr std::size_t max_depth = 128;

// The whole text as tokens; the only failure is "unterminated tag".
Result<std::vector<Tok>> tokenize(std::string_view text);

class Parser {
 public:
  explicit Parser(std::vector<Tok> tokens) : tokens_(std::move(tokens)) {}

  // The token at the read position, advancing past it; nullptr at the end.
  const Tok* next();
  // Consumes the next token whatever it is; succeeds only for a Close named `name`.
  Result<void> expect_close(std::string_view name);
  Result<Plist> value();

  bool at_end() const { return pos_ >= tokens_.size(); }

 private:
  const Tok* peek() const { return at_end() ? nullptr : &tokens_[pos_]; }
  Result<Plist> value_at_depth(std::size_t depth);
  Result<Plist> open_element(const std::string& name, std::size_t depth);
  Result<Plist> dict(std::size_t depth);
  Result<Plist> array(std::size_t depth);
  Result<Plist> string();
  Result<Plist> integer();
  Result<Plist> real();
  Result<Plist> data();
  Result<Plist> date();
  Result<std::string> number_text(std::string_view name);

  std::vector<Tok> tokens_;
  std::size_t pos_ = 0;
};

// One value over the whole text; tokens left after it are an error.
Result<Plist> parse(std::string_view text);

// Replaces the five predefined entities, "&amp;" last, so a text is decoded exactly once.
std::string unescape(std::string_view text);

// "EF-CATALOG-BAD" with "detail" = "plist: " + message.
CoreError err(std::string_view message);

}  // namespace tarnwick_core::enumerate::plist
