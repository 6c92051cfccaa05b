/*
 * Decodes base64 PNG screenshots into tightly packed RGBA rows with gdk-pixbuf. It counts the
 * pixels of a box that differ from a reference colour, which is either the box's top-left pixel or
 * the same pixel of another image. Both counters compare red, green and blue only, count a pixel
 * at most once, and find pixel (px, py) at (py * width + px) * 4.
 */
#include "support/png_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace tarnwick_test {

std::size_t PngImage::pixels_unlike_corner(int x, int y, int w, int h, int tolerance) const {
  // A negative size reaches the image's edge, and a box running past the edge is clipped: with x =
  // 90 and w = 20 on a 100-pixel-wide image, columns 90 to 99 are covered.
  const int right = w < 0 ? width : std::min(width, x + w);
  const int bottom = h < 0 ? height : std::min(height, y + h);
  if (x < 0 || y < 0 || x >= right || y >= bottom) return 0;
  const auto at = [&](int px, int py) { return (std::size_t(py) * width + px) * 4; };
  const std::size_t corner = at(x, y);
  std::size_t unlike = 0;
  for (int py = y; py < bottom; ++py) {
    for (int px = x; px < right; ++px) {
      const std::size_t p = at(px, py);
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(rgba[p + c]) - int(rgba[corner + c])) > tolerance) {
          ++unlike;
          break;
        }
      }
    }
  }
  return unlike;
}

std::size_t PngImage::pixels_unlike(const PngImage& other, int x, int y, int w, int h, int tolerance) const {
  // Images of different sizes count every box pixel, with a negative size taken as 0, so w = 10
  // and h = -1 give 0.
  if (other.width != width || other.height != height) return std::size_t(std::max(w, 0)) * std::max(h, 0);
  const int right = std::min(width, x + w);
  const int bottom = std::min(height, y + h);
  std::size_t unlike = 0;
  for (int py = std::max(y, 0); py < bottom; ++py) {
    for (int px = std::max(x, 0); px < right; ++px) {
      const std::size_t p = (std::size_t(py) * width + px) * 4;
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(rgba[p + c]) - int(other.rgba[p + c])) > tolerance) {
          ++unlike;
          break;
        }
      }
    }
  }
  return unlike;
}

PngImage decode_png_base64(const std::string& base64, const std::filesystem::path& keep_as) {
  gsize size = 0;
  guchar* png = g_base64_decode(base64.c_str(), &size);
  // The file is written before decoding, so data that does not decode is kept as well.
  if (!keep_as.empty()) {
    std::filesystem::create_directories(keep_as.parent_path());
    std::ofstream(keep_as, std::ios::binary).write(reinterpret_cast<const char*>(png), std::streamsize(size));
  }
  PngImage image;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (gdk_pixbuf_loader_write(loader, png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // Adding alpha makes every pixel four bytes. Rows are copied one at a time because the row
    // stride may include padding past width * 4.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    image.width = gdk_pixbuf_get_width(with_alpha);
    image.height = gdk_pixbuf_get_height(with_alpha);
    const int stride = gdk_pixbuf_get_rowstride(with_alpha);
    const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
    for (int y = 0; y < image.height; ++y)
      image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
    g_object_unref(with_alpha);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  g_free(png);
  return image;
}

std::filesystem::path artifacts_dir() { return TARNWICK_ARTIFACTS_DIR; }

}  // namespace tarnwick_test
