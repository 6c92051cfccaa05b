#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "app/shell/cache_folder.h"
#include "app/shell/commands.h"
#include "app/shell/current_assessment.h"
#include "app/shell/guarded.h"
#include "app/shell/helper_session.h"
#include "app/shell/test_faults.h"
#include "app/shell/wizard_command.h"
#include "core/catalog.h"
#include "core/disk_identity.h"
#include "core/download.h"
#include "core/machines.h"
#include "core/pipeline.h"
#include "core/wizard.h"

namespace tarnwick_app::commands {

namespace {

using tarnwick_core::CoreError;
using tarnwick_core::Result;
using tarnwick_core::catalog::Catalog;
using tarnwick_core::catalog::ImageEntry;
using tarnwick_core::wizard::Wizard;

std::unexpected<CoreError> bare(const char* code) { return std::unexpected(CoreError::make(code)); }

// The selected model's image of `kind`, looked up in the catalogue.
Result<ImageEntry> image_for(const std::optional<Catalog>& catalog, const std::string& model_id,
                             std::string_view kind) {
  if (!catalog) return bare("EF-CATALOG-BAD");
  for (const auto& model : catalog->models) {
    if (model.id != model_id) continue;
    const ImageEntry* image = model.image_of_kind(kind);
    if (!image) return bare("EF-CATALOG-BAD");
    return *image;
  }
  return bare("EF-CATALOG-BAD");
}

// Where an image's archive lives: under its name in the cache folder and nowhere else, whatever
// its kind.
Result<std::filesystem::path> archive_path(const ImageEntry& image) {
  if (!tarnwick_core::catalog::plain_file_name(image.file)) {
    return tarnwick_core::fail("EF-CATALOG-BAD", "bad file field: " + image.file);
  }
  auto folder = cache_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / image.file;
}

// What the write takes from the wizard before anything slow happens.
struct WriteChoice {
  std::string model_id;
  std::string position_id;
  std::optional<tarnwick_core::media::DiskIdentity> identity;
  std::vector<tarnwick_core::protocol::InjectFileMsg> files;
};

Result<WriteChoice> write_choice(Wizard& w) {
  if (!w.model_id || !w.media_position_id) return bare("EF-WIZARD-STATE");
  WriteChoice choice{*w.model_id, *w.media_position_id, w.media_identity, {}};
  if (w.inject_preset) choice.files = w.inject_preset->files(choice.model_id);
  return choice;
}

Result<void> same_card(const WriteChoice& choice, const tarnwick_core::media::MediaDevice& disk) {
  namespace media = tarnwick_core::media;
  if (!choice.identity) {
    return tarnwick_core::fail("EF-HELPER-MISMATCH",
                               "card at " + choice.position_id + " was chosen without a record of it");
  }
  const std::string changes = media::identity_changes(*choice.identity, media::identity_of(disk));
  if (changes.empty()) return {};
  return tarnwick_core::fail("EF-HELPER-MISMATCH",
                             "card at " + choice.position_id + " is not the one chosen: " + changes);
}

// Ends the write in the wizard, as a failed one, when the command is left by a throw: a new write
// must be accepted afterwards.
class WriteEndsOnThrow {
 public:
  explicit WriteEndsOnThrow(SharedWizard wizard) : wizard_(std::move(wizard)) {}
  ~WriteEndsOnThrow() {
    if (std::uncaught_exceptions() <= uncaught_) return;
    wizard_->with([](Wizard& w) {
      w.write_active = false;
      w.write_phase.reset();
      w.write_done = false;
    });
  }
  WriteEndsOnThrow(const WriteEndsOnThrow&) = delete;
  WriteEndsOnThrow& operator=(const WriteEndsOnThrow&) = delete;

 private:
  SharedWizard wizard_;
  int uncaught_ = std::uncaught_exceptions();
};

Answer end_write(const SharedWizard& wizard, const Result<void>& outcome) {
  return wizard->with([&](Wizard& w) -> Answer {
    w.write_active = false;
    w.write_phase.reset();
    w.write_done = outcome.has_value();
    if (!outcome) return std::unexpected(outcome.error());
    w.step = tarnwick_core::wizard::Step::claim;
    return wizard_answer(w);
  });
}

}  // namespace

Outcome download_and_verify(const Call& call) {
  auto kind = text_arg(call, "kind");
  if (!kind) return kind.error();
  auto image = call.state.wizard->with([&](Wizard& w) -> Result<ImageEntry> {
    return call.state.catalog.with([&](const std::optional<Catalog>& catalog) -> Result<ImageEntry> {
      if (!catalog) return bare("EF-CATALOG-BAD");
      if (!w.model_id) return bare("EF-WIZARD-STATE");
      return image_for(catalog, *w.model_id, *kind);
    });
  });
  if (!image) return Answer(std::unexpected(image.error()));

  const auto stored = archive_path(*image);
  if (!stored) return Answer(std::unexpected(stored.error()));
  const std::filesystem::path& archive = *stored;
  namespace download = tarnwick_core::download;
  // A second call for the same archive while one runs shares its outcome instead of writing too.
  auto checked = call.state.downloads.run_once(
      archive, image->url + " " + image->sha256 + " " + image->uncompressed_sha256, [&]() -> RunningDownloads::Outcome {
        // An archive that an earlier call fetched and checked is not fetched again (Back, then Next).
        if (!download::holds_file(archive, image->size_bytes, image->sha256)) {
          if (auto room = download::check_space(archive.parent_path(), download::space_needed(image->size_bytes));
              !room) {
            return std::unexpected(room.error());
          }
          auto fetched = download::download_to(image->url, archive, image->size_bytes, image->sha256,
                                               [](std::uint64_t, std::uint64_t) {});
          if (!fetched) return std::unexpected(fetched.error());
        }
        auto verified =
            tarnwick_core::pipeline::verify_image_zip(archive, image->uncompressed_bytes, image->uncompressed_sha256);
        if (!verified) return std::unexpected(verified.error());
        return archive;
      });
  if (!checked) return Answer(std::unexpected(checked.error()));
  return run_wizard_operation(call, [](Wizard& w) { return w.mark_image_verified(); });
}

Outcome write_execute(const Call& call) {
  auto choice = call.state.wizard->with(write_choice);
  if (!choice) return Answer(std::unexpected(choice.error()));

  // The registry's word comes before any disk listing or prompt; a model without a row is not checked.
  if (const auto row = tarnwick_core::machines::find_machine(choice->model_id)) {
    if (auto allowed = tarnwick_core::machines::require_media_write(*row); !allowed) {
      return Answer(std::unexpected(allowed.error()));
    }
  }
  auto disk = selectable_disk(call.state, choice->position_id);
  if (!disk) return Answer(std::unexpected(disk.error()));
  // The system hands a position id on to the next disk: the one written must be the one confirmed.
  if (auto same = same_card(*choice, *disk); !same) return Answer(std::unexpected(same.error()));
  auto image = call.state.catalog.with(
      [&](const std::optional<Catalog>& catalog) { return image_for(catalog, choice->model_id, "os"); });
  if (!image) return Answer(std::unexpected(image.error()));

  auto archive = archive_path(*image);
  if (!archive) return Answer(std::unexpected(archive.error()));
  const WriteJob job{std::move(*archive), image->uncompressed_bytes, image->uncompressed_sha256,
                     std::move(choice->files)};
  SharedWizard wizard = call.state.wizard;
  if (auto begun = wizard->with([](Wizard& w) { return w.begin_write(); }); !begun) {
    return Answer(std::unexpected(begun.error()));
  }
  // The session either ends with an outcome or with an exception; both must end the write in the wizard.
  const WriteEndsOnThrow ends_on_throw(wizard);
  throw_if_asked("write_execute: session");
  return end_write(wizard, guarded([&] { return run_helper_session(*disk, job, wizard); }, "EF-HELPER-PROTOCOL"));
}

}  // namespace tarnwick_app::commands
