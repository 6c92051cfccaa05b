#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/media.h"

// The platform's listing of candidate whole disks.
namespace tarnwick_core::enumerate {

class MediaEnumerator {
 public:
  virtual ~MediaEnumerator() = default;
  // Lists the whole disks afresh; nothing is kept between calls.
  virtual Result<std::vector<media::MediaDevice>> enumerate() = 0;
  // The one whole disk at `position_id`, listed afresh and described as enumerate describes it; none
  // when it is not listed. It reads the listing, the disks of "/" and of the app's data, and each
  // listed disk up to that one: those before it only for the system disks they add, so one of them
  // that cannot be described now (taken away since the listing) is skipped; none after it is read.
  virtual Result<std::optional<media::MediaDevice>> find(const std::string& position_id) = 0;
};

// The platform's enumerator; the disk holding `app_data_dir` is reported as holding the app's data.
std::unique_ptr<MediaEnumerator> platform_enumerator(const std::filesystem::path& app_data_dir);

}  // namespace tarnwick_core::enumerate
