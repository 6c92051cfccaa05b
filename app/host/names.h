#pragma once

#include <algorithm>
#include <string_view>

namespace tarnwick_host {

// Window labels and event names: letters, digits, '-', '/', ':' and '_', at least one.
inline bool is_platform_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace tarnwick_host
