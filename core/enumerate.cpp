#include "core/enumerate.h"

#include "core/enumerate_macos.h"

namespace tarnwick_core::enumerate {

// Every platform lists through the disk utility's interface; on Linux the build points it at our
// stand-in, which answers in the same property lists.
std::unique_ptr<MediaEnumerator> platform_enumerator(const std::filesystem::path& app_data_dir) {
  return std::make_unique<macos::MacosEnumerator>(app_data_dir);
}

}  // namespace tarnwick_core::enumerate
