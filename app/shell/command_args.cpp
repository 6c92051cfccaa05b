#include "app/shell/command.h"

namespace tarnwick_app {

std::expected<std::string, Refusal> text_arg(const Call& call, std::string_view key) {
  const std::string where = "invalid args `" + std::string(key) + "` for command `" + std::string(call.name) + "`: ";
  if (!call.args.is_object()) return std::unexpected(Refusal{where + "arguments are not an object"});
  auto it = call.args.find(key);
  if (it == call.args.end()) return std::unexpected(Refusal{where + "missing required key " + std::string(key)});
  if (!it->is_string()) {
    return std::unexpected(
        Refusal{where + "invalid type: " + tarnwick_core::json::kind_name(*it) + ", expected a string"});
  }
  return it->get<std::string>();
}

tarnwick_core::json::Ordered wizard_answer(const tarnwick_core::wizard::Wizard& wizard) {
  return tarnwick_core::wizard::to_json(wizard);
}

}  // namespace tarnwick_app
