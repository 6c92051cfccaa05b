#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "core/errors.h"

namespace tarnwick_app {

// The downloads running in this process, one per place (a destination file or folder), so that two
// writers never share a part file and its resume record.
class RunningDownloads {
 public:
  using Outcome = tarnwick_core::Result<std::filesystem::path>;

  // Runs `work` when nothing is being downloaded into `place`. Otherwise a call for the same
  // `source` waits for the running one and answers its outcome, and a call for another source is
  // refused with "EF-DL-IO".
  Outcome run_once(const std::filesystem::path& place, const std::string& source, const std::function<Outcome()>& work);

 private:
  // `work`'s outcome, a throw of any kind as "EF-DL-IO"; the entry for `key` goes in every case.
  Outcome run_holding_place(const std::filesystem::path& key, const std::function<Outcome()>& work);

  struct Running {
    std::string source;
    std::shared_future<Outcome> outcome;
  };

  std::mutex mutex_;
  std::map<std::filesystem::path, Running> running_;
};

}  // namespace tarnwick_app
