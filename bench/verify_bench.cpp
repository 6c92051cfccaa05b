// Times one image check of an archive (the check download_and_verify makes) and prints the seconds.
// Usage: tarnwick_verify_bench ZIP SIZE SHA256
#include <chrono>
#include <cstdio>
#include <string>

#include "core/pipeline.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ZIP SIZE SHA256\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto checked = tarnwick_core::pipeline::verify_image_zip(argv[1], std::stoull(argv[2]), argv[3]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!checked) {
    std::fprintf(stderr, "check failed: %s\n", checked.error().code.c_str());
    for (const auto& [key, value] : checked.error().params)
      std::fprintf(stderr, "  %s: %s\n", key.c_str(), value.c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
