/*
 * Reads JSON strictly and gives typed access to object members. parse_strict first refuses a NUL
 * byte or a leading byte-order mark, then runs the library parser with a DuplicateKeyGuard
 * callback. The guard keeps a stack of the open objects and arrays and throws to stop the parse
 * when nesting is too deep or a record object repeats a key. Both its exceptions and the library's
 * become the error string. Fields wraps one parsed object, and its accessors build messages
 * through kind_name and wrong_kind. write produces compact text.
 */
#include "core/json.h"

#include <set>
#include <stdexcept>
#include <vector>

namespace tarnwick_core::json {

namespace {

// Thrown from inside the parser callback to stop the parse, and caught apart from the library's
// own exceptions.
struct StrictnessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One open object or array while parsing: how it was reached from its parent, whether a key given
// twice in it is an error, and the keys seen so far.
struct OpenValue {
  std::string step;  // the parent's key, or "[]" inside an array; empty for the document
  bool is_array = false;
  // Whether a repeated key in this object is an error; it stays false for arrays.
  bool record = false;
  std::set<std::string> keys;
  // The key seen most recently, which becomes the step of any child opened next.
  std::string last_key;
};

// An element of an array matches only "[]"; a member of an object matches "*" or its exact key.
bool step_matches(const std::string& pattern, const OpenValue& parent, const std::string& step) {
  if (parent.is_array) return pattern == "[]";
  return pattern == "*" || pattern == step;
}

// Tracks every open object so a key given twice in a record is caught while parsing.
class DuplicateKeyGuard {
 public:
  // Null: every object is a record.
  explicit DuplicateKeyGuard(std::span<const Path>* records) : records_(records) {}

  // Every event returns true, so no value is dropped; the depth check runs before any bookkeeping.
  bool operator()(int depth, Value::parse_event_t event, Value& parsed) {
    if (depth > max_depth) throw StrictnessError("nesting deeper than " + std::to_string(max_depth) + " levels");
    switch (event) {
      case Value::parse_event_t::object_start: open(false); break;
      case Value::parse_event_t::array_start: open(true); break;
      case Value::parse_event_t::object_end:
      case Value::parse_event_t::array_end:
        // The guard against an empty stack keeps an unmatched end event from popping nothing.
        if (!open_.empty()) open_.pop_back();
        break;
      case Value::parse_event_t::key: key(parsed.get_ref<const std::string&>()); break;
      default: break;
    }
    return true;
  }

 private:
  // The step is read from the parent before the push, because afterwards back() is the new value;
  // record is set after the push, because is_record reads the new top.
  void open(bool is_array) {
    OpenValue value;
    value.is_array = is_array;
    if (!open_.empty()) value.step = open_.back().is_array ? "[]" : open_.back().last_key;
    open_.push_back(std::move(value));
    if (!is_array) open_.back().record = is_record();
  }

  void key(const std::string& name) {
    if (open_.empty()) return;
    OpenValue& object = open_.back();
    // insert reports false for a key already seen; outside records no error is raised, and the
    // later value replaces the earlier.
    if (object.record && !object.keys.insert(name).second) throw StrictnessError("duplicate field `" + name + "`");
    object.last_key = name;
  }

  // Whether the object just opened (the top of open_) stands at one of the record paths.
  bool is_record() const {
    if (!records_) return true;
    // The depth counts steps from the document, so a top-level object has depth 0 and matches only
    // the empty path.
    const std::size_t depth = open_.size() - 1;
    for (const Path& path : *records_) {
      if (path.size() != depth) continue;
      bool same = true;
      // For the path {"devices","[]"} in {"devices":[{…}]}, the stack is doc, array (step
      // "devices"), object (step "[]"). Step 0 compares "devices" under an object parent, and step
      // 1 compares "[]" under an array parent, so the path matches.
      for (std::size_t i = 0; i < depth && same; ++i) same = step_matches(path[i], open_[i], open_[i + 1].step);
      if (same) return true;
    }
    return false;
  }

  std::span<const Path>* records_;
  std::vector<OpenValue> open_;
};

std::expected<Value, std::string> parse_with(std::string_view text, std::span<const Path>* records) {
  // The parser takes a NUL byte for the end of input, which would let trailing bytes through.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("NUL byte at offset " + std::to_string(nul));
  }
  // The parser would skip a byte-order mark; only white space may come before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before the value"));
  try {
    DuplicateKeyGuard guard(records);
    // std::ref makes the parser call this guard instead of a copy, so its stack persists across
    // events; comments in the text are parse errors.
    return Value::parse(text.begin(), text.end(), std::ref(guard), /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const StrictnessError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const Value::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) { return parse_with(text, nullptr); }

// The pointer to the parameter lives only for this call, which is as long as the guard needs it.
std::expected<Value, std::string> parse_strict(std::string_view text, std::span<const Path> records) {
  return parse_with(text, &records);
}

// No indentation, non-ASCII left as UTF-8, and invalid UTF-8 replaced rather than thrown.
std::string write(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

// Both integer kinds share one name, so error messages do not tell signed from unsigned.
std::string kind_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    case Value::value_t::number_float: return "a floating-point number";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    default: return "an unsupported value";
  }
}

// Fields keeps only a pointer, so `value` must outlive it.
std::expected<Fields, std::string> Fields::of(const Value& value, std::string_view what) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + kind_name(value) + ", expected " + std::string(what));
  }
  return Fields(value);
}

const Value* Fields::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

const Value* Fields::present(std::string_view key) const {
  const Value* v = find(key);
  return (v && !v->is_null()) ? v : nullptr;
}

// A JSON null is reported as the wrong kind ("…: null, expected a value"), not as a missing field.
std::expected<const Value*, std::string> Fields::required(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
  if (v->is_null()) return std::unexpected(wrong_kind(*v, key, "a value"));
  return v;
}

std::string Fields::wrong_kind(const Value& v, std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: " + kind_name(v) + ", expected " + std::string(expected);
}

std::string Fields::bad_number(std::string_view key, std::string_view why) {
  return "invalid number for `" + std::string(key) + "`: " + std::string(why);
}

std::expected<std::string, std::string> Fields::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong_kind(**v, key, "a string"));
  return (*v)->get<std::string>();
}

// An absent member and a null both give an empty optional; any other non-string is an error.
std::expected<std::optional<std::string>, std::string> Fields::opt_text(std::string_view key) const {
  const Value* v = present(key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_kind(*v, key, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<bool, std::string> Fields::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrong_kind(**v, key, "a boolean"));
  return (*v)->get<bool>();
}

std::expected<std::optional<bool>, std::string> Fields::opt_boolean(std::string_view key) const {
  const Value* v = present(key);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(wrong_kind(*v, key, "a boolean"));
  return std::optional<bool>{v->get<bool>()};
}

// The pointer refers into the parsed document and is valid only while that document lives.
std::expected<const Value*, std::string> Fields::object(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_object()) return std::unexpected(wrong_kind(**v, key, "an object"));
  return *v;
}

std::expected<const Value*, std::string> Fields::array(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(wrong_kind(**v, key, "an array"));
  return *v;
}

}  // namespace tarnwick_core::json
