/*
 * Lists the machine registry for the pages as one object: "supported" from the registry and
 * "rejected" from the rejected registry, each in registry order.
 */
#include "app/shell/commands.h"
#include "core/machines.h"

namespace tarnwick_app::commands {

Outcome machines_list(const Call&) {
  namespace machines = tarnwick_core::machines;
  using tarnwick_core::json::Ordered;
  Ordered supported = Ordered::array();
  for (const auto& m : machines::registry()) supported.push_back(machines::to_json(m));
  Ordered rejected = Ordered::array();
  for (const auto& r : machines::rejected_registry()) rejected.push_back(machines::to_json(r));
  Ordered out = Ordered::object();
  out["supported"] = std::move(supported);
  out["rejected"] = std::move(rejected);
  return Answer(std::move(out));
}

}  // namespace tarnwick_app::commands
