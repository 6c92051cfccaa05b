#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text rules shared across the program: Unicode trimming, blankness and case folding.
namespace tarnwick_core::text {

bool is_valid_utf8(std::string_view s);

// Byte offset where the first ill-formed UTF-8 sequence starts; none for valid text.
std::optional<std::size_t> invalid_utf8_at(std::string_view s);

// Removes characters with the Unicode White_Space property from both ends.
std::string trim(std::string_view s);
// The same at the start only; a view into `s`.
std::string_view trim_start(std::string_view s);

// Absent-or-empty after trimming is checked by callers; this is the "empty after trimming" half.
bool is_blank(std::string_view s);

// Full Unicode lower-case mapping (not a per-byte ASCII table).
std::string to_lower(std::string_view s);

}  // namespace tarnwick_core::text
