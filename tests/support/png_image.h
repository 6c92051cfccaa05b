#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick_test {

// A decoded PNG image, such as a WebDriver screenshot, as 8-bit RGBA rows.
struct PngImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  // Pixels of a box whose colour differs from the box's top-left pixel's by more than `tolerance`
  // in a channel: none for an empty box, many where text is drawn. The whole image by default.
  std::size_t pixels_unlike_corner(int x = 0, int y = 0, int w = -1, int h = -1, int tolerance = 24) const;
  // Pixels of a box whose colour differs from the same pixel of `other` by more than `tolerance` in a
  // channel; every pixel of the box counts when the images differ in size.
  std::size_t pixels_unlike(const PngImage& other, int x, int y, int w, int h, int tolerance = 24) const;
};

// Decodes base64 PNG text; an empty image when it does not decode. With `keep_as` set, the PNG
// is also written to that file (folders made as needed), for people to look at.
PngImage decode_png_base64(const std::string& base64, const std::filesystem::path& keep_as = {});

// Where tests keep pictures for people to look at: artifacts/ in the build folder.
std::filesystem::path artifacts_dir();

}  // namespace tarnwick_test
