#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/locked.h"
#include "core/errors.h"
#include "core/media.h"
#include "core/protocol.h"
#include "core/wizard_record.h"

namespace tarnwick_app {

using SharedWizard = std::shared_ptr<Locked<tarnwick_core::wizard::Wizard>>;

// What one card write needs besides the disk.
struct WriteJob {
  std::filesystem::path archive;
  std::uint64_t expect_bytes = 0;
  std::string expect_sha256;
  std::vector<tarnwick_core::protocol::InjectFileMsg> files;
};

// One write session: ticket and socket, the helper through the administrator prompt, the write
// over its socket, and the session's traces removed whatever the outcome. Progress is recorded in
// the wizard as it comes; a refusal of the wizard never ends the write.
tarnwick_core::Result<void> run_helper_session(const tarnwick_core::media::MediaDevice& disk, const WriteJob& job,
                                               const SharedWizard& wizard);

}  // namespace tarnwick_app
