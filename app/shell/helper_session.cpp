#include "app/shell/helper_session.h"

#include <optional>

#include "app/shell/cache_folder.h"
#include "app/shell/contained.h"
#include "app/shell/environment.h"
#include "app/shell/reaper.h"
#include "app/shell/test_faults.h"
#include "core/launch.h"
#include "core/pipeline.h"

namespace tarnwick_app {

namespace {

namespace launch = tarnwick_core::launch;
using tarnwick_core::wizard::Wizard;
using tarnwick_core::wizard::WritePhase;

// Each callback holds the wizard for one record and lets a refusal pass.
auto progress_recorder(SharedWizard wizard, WritePhase phase) {
  return [wizard = std::move(wizard), phase](std::uint64_t count) {
    wizard->with([&](Wizard& w) { (void)w.record_write_progress(phase, count); });
  };
}

tarnwick_core::Result<void> launch_and_write(const launch::SessionSetup& session, const WriteJob& job,
                                             const SharedWizard& wizard) {
  auto child = launch::launch_helper(launch::helper_exe_path(), session.ticket_path);
  if (!child) return std::unexpected(child.error());
  // The runner is not ended or waited for here, only collected whenever it ends; its pipe closes
  // with the handle at the end of this scope.
  struct CollectRunner {
    launch::HelperChild& runner;
    // Out of threads, the runner lingers until the program ends; a throw here would end it.
    ~CollectRunner() {
      run_contained("collecting the script runner", [this] {
        if (!runner.poll_exit()) reap_when_done(runner.pid());
      });
    }
  } collect{*child};
  auto client = launch::connect_session(session, *child, launch::connect_timeout, helper_silence_limit());
  if (!client) return std::unexpected(client.error());
  auto on_inject = [record = progress_recorder(wizard, WritePhase::injecting)] { record(0); };
  auto written =
      tarnwick_core::pipeline::run_write(job.archive, job.expect_bytes, job.expect_sha256, session.token, *client,
                                         progress_recorder(wizard, WritePhase::writing),
                                         progress_recorder(wizard, WritePhase::verifying), job.files, on_inject);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

tarnwick_core::Result<void> run_helper_session(const tarnwick_core::media::MediaDevice& disk, const WriteJob& job,
                                               const SharedWizard& wizard) {
  const auto cache = cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto session = launch::issue_session(*cache, disk, tarnwick_core::protocol::TicketMode::device, job.expect_bytes,
                                       job.expect_sha256);
  if (!session) return std::unexpected(session.error());
  // The ticket and the socket folder go however the session is left, a throw included.
  struct RemoveTraces {
    const launch::SessionSetup& session;
    // What a failed removal leaves, the next session's sweep takes.
    ~RemoveTraces() {
      run_contained("removing the write session's traces", [this] { session.cleanup(); });
    }
  } remove_traces{*session};
  throw_if_asked("write_execute: helper session");
  return launch_and_write(*session, job, wizard);
}

}  // namespace tarnwick_app
