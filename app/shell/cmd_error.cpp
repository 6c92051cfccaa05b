/*
 * Turns a CmdError into the ordered JSON object the pages receive, with code first and then params
 * holding each parameter as a string member.
 */
#include "app/shell/cmd_error.h"

namespace tarnwick_app {

tarnwick_core::json::Ordered to_json(const CmdError& error) {
  tarnwick_core::json::Ordered params = tarnwick_core::json::Ordered::object();
  for (const auto& [key, value] : error.params) params[key] = value;  // std::map iterates in key order
  tarnwick_core::json::Ordered out = tarnwick_core::json::Ordered::object();
  out["code"] = error.code;
  out["params"] = std::move(params);
  return out;
}

}  // namespace tarnwick_app
