#include "core/json.h"

#include <set>
#include <stdexcept>
#include <vector>

namespace tarnwick_core::json {

namespace {

struct StrictnessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Tracks the keys of every open object so a key given twice is caught while parsing.
class DuplicateKeyGuard {
 public:
  bool operator()(int depth, Value::parse_event_t event, Value& parsed) {
    if (depth > max_depth) throw StrictnessError("nesting deeper than " + std::to_string(max_depth) + " levels");
    switch (event) {
      case Value::parse_event_t::object_start: open_.emplace_back(); break;
      case Value::parse_event_t::object_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case Value::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_.empty() && !open_.back().insert(key).second) {
          throw StrictnessError("duplicate field `" + key + "`");
        }
        break;
      }
      default: break;
    }
    return true;
  }

 private:
  std::vector<std::set<std::string>> open_;
};

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
  // The parser takes a NUL byte for the end of input, which would let trailing bytes through.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("NUL byte at offset " + std::to_string(nul));
  }
  try {
    DuplicateKeyGuard guard;
    return Value::parse(text.begin(), text.end(), std::ref(guard), /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const StrictnessError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const Value::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string write(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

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
