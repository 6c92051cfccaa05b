/*
 * Keeps one download per destination in a map from a normalised path to its source and a shared
 * future of its outcome. The first caller for a place registers itself and runs the work. A later
 * caller for the same source waits on that future, and a caller for another source is refused.
 */
#include "app/shell/running_downloads.h"

#include <optional>
#include <utility>

#include "app/shell/guarded.h"

namespace tarnwick_app {

RunningDownloads::Outcome RunningDownloads::run_once(const std::filesystem::path& place, const std::string& source,
                                                     const std::function<Outcome()>& work) {
  std::error_code ec;
  // When the path cannot be made absolute, the given path is normalised as it stands, so "dl/./x"
  // and "dl/x" still share one key.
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
  // The wait happens after the lock is released, so the running work can still erase its entry
  // meanwhile.
  if (other) return other->get();

  // The entry is erased before set_value runs. A caller arriving in between starts fresh work,
  // while earlier waiters still receive this outcome.
  Outcome outcome = run_holding_place(key, work);
  promise.set_value(outcome);
  return outcome;
}

RunningDownloads::Outcome RunningDownloads::run_holding_place(const std::filesystem::path& key,
                                                              const std::function<Outcome()>& work) {
  // However the work is left, the place is free afterwards: a later call runs anew rather than
  // waiting on an outcome that never comes.
  struct FreePlace {
    RunningDownloads& downloads;
    const std::filesystem::path& key;
    ~FreePlace() {
      std::lock_guard guard(downloads.mutex_);
      downloads.running_.erase(key);
    }
  } free_place{*this, key};
  return guarded(work, "EF-DL-IO");
}

}  // namespace tarnwick_app
