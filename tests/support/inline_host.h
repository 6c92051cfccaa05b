#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/shell/host.h"

namespace tarnwick_test {

// A host for command tests: tasks run at once on the caller's thread, events go nowhere.
class InlineHost final : public tarnwick_app::Host {
 public:
  void run_task(std::function<void()> work) override { work(); }
  void emit(std::string_view, std::string) override {}
};

}  // namespace tarnwick_test
