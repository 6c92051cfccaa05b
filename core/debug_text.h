#pragma once

#include <string>
#include <string_view>
#include <vector>

// Texts as they appear inside diagnostics.
namespace tarnwick_core::debug_text {

// The text in double quotes with quotes, backslashes and non-printable characters escaped
// (\", \\, \n, \r, \t, \0, else \u{hex}).
std::string quoted(std::string_view utf8);

// ["info", "-plist", "disk4"]: each item quoted, separated by a comma and a blank.
std::string quoted_list(const std::vector<std::string>& items);

// Valid UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnwick_core::debug_text
