#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace tarnwick_core {

// The one error record of the program: a stable code and text parameters in key order.
struct CoreError {
  std::string code;
  std::map<std::string, std::string, std::less<>> params;

  // Stands in for the record's `new` constructor (a keyword in C++).
  static CoreError make(std::string code);

  // Sets one parameter; a later value for the same key replaces the earlier.
  CoreError with(std::string_view key, std::string value) &&;
  CoreError with(std::string_view key, std::string value) const &;

  bool operator==(const CoreError &) const = default;
};

template <class T>
using Result = std::expected<T, CoreError>;

// Shorthand for the common `code` plus "detail" error.
std::unexpected<CoreError> fail(std::string code, std::string detail);

// Inside a catch block: the text of the exception being handled ("std::bad_alloc", a system
// error's message), or "unknown exception".
std::string current_exception_text() noexcept;

}  // namespace tarnwick_core
