#include "core/enumerate.h"

#include "core/disk_sequence.h"
#include "core/enumerate_macos.h"

namespace tarnwick_core::enumerate {

namespace {

// Adds the kernel's disk sequence number to each listed disk. The numbers are read before the
// listing: a card swapped in meanwhile then shows a newer number at write time than the one kept,
// never an older one.
class SequencedEnumerator final : public MediaEnumerator {
 public:
  explicit SequencedEnumerator(std::unique_ptr<MediaEnumerator> listing) : listing_(std::move(listing)) {}

  Result<std::vector<media::MediaDevice>> enumerate() override {
    const auto sequences = media::read_disk_sequences();
    auto devices = listing_->enumerate();
    if (!devices) return devices;
    for (auto& device : *devices) add_sequence(sequences, device);
    return devices;
  }

  Result<std::optional<media::MediaDevice>> find(const std::string& position_id) override {
    const auto sequences = media::read_disk_sequences();
    auto device = listing_->find(position_id);
    if (device && *device) add_sequence(sequences, **device);
    return device;
  }

 private:
  static void add_sequence(const std::map<std::string, std::uint64_t>& sequences, media::MediaDevice& device) {
    const auto found = sequences.find(device.position_id);
    if (found != sequences.end()) device.diskseq = found->second;
  }

  std::unique_ptr<MediaEnumerator> listing_;
};

}  // namespace

// Every platform lists through the disk utility's interface; on Linux the build points it at our
// stand-in, which answers in the same property lists, and the kernel adds each disk's sequence number.
std::unique_ptr<MediaEnumerator> platform_enumerator(const std::filesystem::path& app_data_dir) {
  auto listing = std::make_unique<macos::MacosEnumerator>(app_data_dir);
#ifdef __linux__
  return std::make_unique<SequencedEnumerator>(std::move(listing));
#else
  return listing;
#endif
}

}  // namespace tarnwick_core::enumerate
