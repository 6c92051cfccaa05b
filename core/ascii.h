#pragma once

#include <string>
#include <string_view>

// Case rules for machine words (hex digits, tool keywords), where only ASCII letters fold.
namespace tarnwick_core::ascii {

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tarnwick_core::ascii
