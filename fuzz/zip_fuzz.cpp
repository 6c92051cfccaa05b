// libFuzzer target for the image archive check: any file gives success or a clean image error.
// The expected size and digest are those of the seeds' one entry, so that a mutated archive can
// still pass and reach every step of the check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/pipeline.h"

namespace {

// "tarnwick\n" repeated 64 times: 576 bytes.
constexpr std::uint64_t entry_bytes = 576;
const std::string entry_sha256 = "d95829e08b07eecc4d76fcf16149ba4790f17fc9a415ccb28b0ff9b7d93435cd";

// In the work folder, where scripts/fuzz runs the target, and removed after each input.
const std::filesystem::path& scratch() {
  static const std::filesystem::path path =
      std::filesystem::current_path() / ("zip-fuzz-" + std::to_string(getpid()) + ".zip");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(scratch().c_str(), "wb");
  if (!file) return 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (!written) {
    std::filesystem::remove(scratch());
    return 0;
  }
  auto checked = tarnwick_core::pipeline::verify_image_zip(scratch(), entry_bytes, entry_sha256);
  std::filesystem::remove(scratch());
  if (!checked) {
    const auto& code = checked.error().code;
    if (code != "EF-IMAGE-FORMAT" && code != "EF-IMAGE-HASH" && code != "EF-DL-IO") __builtin_trap();
  }
  return 0;
}
