#include "app/shell/running_downloads.h"

#include <exception>
#include <optional>
#include <utility>

namespace tarnwick_app {

RunningDownloads::Outcome RunningDownloads::run_once(const std::filesystem::path& place, const std::string& source,
                                                     const std::function<Outcome()>& work) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(place, ec);
  const std::filesystem::path key = (ec ? place : absolute).lexically_normal();
  std::promise<Outcome> promise;
  std::optional<std::shared_future<Outcome>> other;
  {
    std::lock_guard guard(mutex_);
    if (auto it = running_.find(key); it != running_.end()) {
      if (it->second.source != source)
        return tarnwick_core::fail("EF-DL-IO", "another download into " + key.string() + " is running");
      other = it->second.outcome;
    } else {
      running_.emplace(key, Running{source, promise.get_future().share()});
    }
  }
  if (other) return other->get();

  Outcome outcome = [&]() -> Outcome {
    try {
      return work();
    } catch (const std::exception& e) {
      return tarnwick_core::fail("EF-DL-IO", e.what());
    }
  }();
  {
    std::lock_guard guard(mutex_);
    running_.erase(key);
  }
  promise.set_value(outcome);
  return outcome;
}

}  // namespace tarnwick_app
