#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one strict JSON reading layer and compact writer shared by every record the program reads or writes.
namespace tarnwick_core::json {

using Value = nlohmann::json;            // what the strict reader yields
using Ordered = nlohmann::ordered_json;  // what writers build: keys stay in insertion order

// Deepest nesting accepted, so hostile documents cannot exhaust memory or the stack.
inline constexpr int max_depth = 256;

// A place in a document, from the top: an object key by name, "*" for any key, "[]" for any
// element of an array. The empty path is the document itself.
using Path = std::vector<std::string>;

// One whole document: malformed JSON, a byte-order mark, nesting deeper than max_depth and
// anything but white space after the document are errors. A key given twice is an error in every
// object. The message names what went wrong.
std::expected<Value, std::string> parse_strict(std::string_view text);

// The same, but a key given twice is an error only in the objects found at one of `records`;
// elsewhere the later value replaces the earlier. Values a reader skips or keeps whole (unknown
// keys, free-form members) and maps keyed by data are therefore read without judging their keys.
std::expected<Value, std::string> parse_strict(std::string_view text, std::span<const Path> records);

// Compact text: no white space, standard escaping, non-ASCII as UTF-8, solidus not escaped.
std::string write(const Ordered& value);

// An optional member as writers put it: the value, or null when absent.
template <class T>
Ordered or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// Name of a JSON value's kind, as used in reading errors ("a string", "an object", ...).
std::string kind_name(const Value& value);

// Reads the members of one JSON object by key; unknown keys are simply never asked for.
class Fields {
 public:
  static std::expected<Fields, std::string> of(const Value& value, std::string_view what);

  // The member, or nullptr when missing; a JSON null is returned as it is.
  const Value* find(std::string_view key) const;
  // The member when present and not null.
  const Value* present(std::string_view key) const;

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> opt_boolean(std::string_view key) const;
  std::expected<const Value*, std::string> object(std::string_view key) const;
  std::expected<const Value*, std::string> array(std::string_view key) const;

  template <class U>
  std::expected<U, std::string> number(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    return as_unsigned<U>(**v, key);
  }

  template <class U>
  std::expected<std::optional<U>, std::string> opt_number(std::string_view key) const {
    const Value* v = present(key);
    if (!v) return std::optional<U>{};
    auto n = as_unsigned<U>(*v, key);
    if (!n) return std::unexpected(n.error());
    return std::optional<U>{*n};
  }

  std::expected<const Value*, std::string> required(std::string_view key) const;

  // An unsigned integer that fits U; negative, fractional and too-wide numbers are refused.
  template <class U>
  static std::expected<U, std::string> as_unsigned(const Value& v, std::string_view key) {
    std::uint64_t raw = 0;
    if (v.is_number_unsigned()) {
      raw = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      if (v.get<std::int64_t>() < 0) return std::unexpected(bad_number(key, "negative"));
      raw = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      return std::unexpected(bad_number(key, "fractional or too large"));
    } else {
      return std::unexpected(wrong_kind(v, key, "an unsigned integer"));
    }
    if (raw > std::numeric_limits<U>::max()) return std::unexpected(bad_number(key, "too large"));
    return static_cast<U>(raw);
  }

  static std::string wrong_kind(const Value& v, std::string_view key, std::string_view expected);

 private:
  explicit Fields(const Value& object) : object_(&object) {}
  static std::string bad_number(std::string_view key, std::string_view why);
  const Value* object_;
};

}  // namespace tarnwick_core::json
