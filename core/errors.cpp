/*
 * Builds the program's error records. make starts a record with no parameters, with sets one
 * parameter, and fail adds "detail" and wraps the record for a Result. current_exception_text
 * reads the exception currently being handled.
 */
#include "core/errors.h"

#include <exception>
#include <utility>

namespace tarnwick_core {

CoreError CoreError::make(std::string code) { return CoreError{std::move(code), {}}; }

CoreError CoreError::with(std::string_view key, std::string value) && {
  auto it = params.find(key);
  if (it != params.end()) {
    it->second = std::move(value);
  } else {
    params.emplace(std::string(key), std::move(value));
  }
  return std::move(*this);
}

// Works on a copy, so the original record is left unchanged.
CoreError CoreError::with(std::string_view key, std::string value) const& {
  CoreError copy = *this;
  return std::move(copy).with(key, std::move(value));
}

std::unexpected<CoreError> fail(std::string code, std::string detail) {
  return std::unexpected(CoreError::make(std::move(code)).with("detail", std::move(detail)));
}

std::string current_exception_text() noexcept {
  // The outer catch returns empty text if building the returned string itself throws, which keeps
  // the function noexcept.
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  } catch (...) {
    return {};
  }
}

}  // namespace tarnwick_core
