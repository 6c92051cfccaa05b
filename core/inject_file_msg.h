#pragma once

#include <string>

namespace tarnwick_core::protocol {

// One file for the card: a plain file name and its whole UTF-8 content.
struct InjectFileMsg {
  std::string name;
  std::string text;
  bool operator==(const InjectFileMsg&) const = default;
};

}  // namespace tarnwick_core::protocol
