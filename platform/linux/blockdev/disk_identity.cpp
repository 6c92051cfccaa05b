/*
 * Reads a block device's vendor, model and serial from the kernel's files under a given sysfs
 * root, trims padding blanks and makes them valid UTF-8, and joins vendor and model into the
 * listed media name; a file that cannot be read gives an empty text.
 */
#include "platform/linux/blockdev/disk_identity.h"

#include <fstream>
#include <iterator>

#include "core/debug_text.h"

namespace tarnwick_linux {

namespace {

namespace fs = std::filesystem;

// Vendors pad their names with blanks.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return tarnwick_core::debug_text::utf8_lossy(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  // A missing or unreadable file leaves the stream failed, so the line stays empty and so does the
  // field.
  std::getline(in, line);
  return trimmed(line);
}

// The unit serial number page: a four-byte header, then the serial.
std::string serial_page(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string page(std::istreambuf_iterator<char>(in), {});
  if (page.size() <= 4) return "";
  std::string serial = page.substr(4);
  // Strips trailing NUL and blank padding; when the serial is all padding, find_last_not_of gives
  // npos, npos + 1 wraps to 0, and everything is erased.
  serial.erase(serial.find_last_not_of(std::string_view("\0 ", 2)) + 1);
  return trimmed(serial);
}

}  // namespace

DiskIdentity read_disk_identity(std::string_view name, const fs::path& sys) {
  const fs::path device = sys / "class" / "block" / std::string(name) / "device";
  DiskIdentity id;
  id.vendor = first_line(device / "vendor");
  id.model = first_line(device / "model");
  // Memory cards in a built-in reader carry their product name instead.
  if (id.model.empty()) id.model = first_line(device / "name");
  id.serial = first_line(device / "serial");
  if (id.serial.empty()) id.serial = serial_page(device / "vpd_pg80");
  return id;
}

std::string media_name(std::string_view vendor, std::string_view model) {
  // Example: vendor "Generic" with model "Generic Card" gives "Generic Card", with model "Reader"
  // gives "Generic Reader", and with an empty model gives "Generic".
  if (vendor.empty() || model.starts_with(vendor)) return std::string(model);
  return model.empty() ? std::string(vendor) : std::string(vendor) + " " + std::string(model);
}

}  // namespace tarnwick_linux
