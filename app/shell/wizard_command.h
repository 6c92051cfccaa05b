#pragma once

#include <utility>

#include "app/shell/command.h"

namespace tarnwick_app {

// The shared shape of the wizard commands: one operation under the wizard lock, answered with a
// snapshot taken in the same holding, or with the operation's refusal (which changed nothing).
template <class Operation>
Outcome run_wizard_operation(const Call& call, Operation&& operation) {
  return call.state.wizard->with([&](tarnwick_core::wizard::Wizard& wizard) -> Outcome {
    if (auto done = std::forward<Operation>(operation)(wizard); !done) return Answer(std::unexpected(done.error()));
    return Answer(wizard_answer(wizard));
  });
}

}  // namespace tarnwick_app
