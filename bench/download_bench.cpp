// Times one download_to of a URL into a file and prints the seconds it took.
// Usage: tarnwick_download_bench URL DEST SIZE SHA256
#include <chrono>
#include <cstdio>
#include <string>

#include "core/download.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL DEST SIZE SHA256\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto done = tarnwick_core::download::download_to(argv[1], argv[2], std::stoull(argv[3]), argv[4], {});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!done) {
    std::fprintf(stderr, "download failed: %s\n", done.error().code.c_str());
    for (const auto& [key, value] : done.error().params) std::fprintf(stderr, "  %s: %s\n", key.c_str(), value.c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
