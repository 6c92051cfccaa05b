// Build-time generator: packs the files of ui/ into a C++ source holding the brotli-compressed
// bytes, the path table, the script digests of the content policy and the window icon.
//
//   page_pack OUTPUT.cpp UI_ROOT ICON.png FILE...
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

bool read_file(const fs::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const Bytes& plain, Bytes& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = 16;  // empty input still needs its end marker
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(), plain.data(),
                             &size, out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

// "'sha256-" + base64 of the SHA-256 digest + "'", the form a content policy expects.
std::string policy_digest(const Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr);
  std::string base64(4 * ((digest_size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
  return "'sha256-" + base64 + "'";
}

bool is_script(const std::string& path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

bool is_html(const std::string& path) { return path.ends_with(".html") || path.ends_with(".htm"); }

void write_array(std::ostream& out, const std::string& name, const Bytes& bytes) {
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n    ";
    out << static_cast<unsigned>(bytes[i]) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Packed {
  std::string path;
  Bytes stored;
  std::size_t plain_size;
};

// The scripts a page loads, in its order, as paths of the set ("/app.js").
std::vector<std::string> loaded_scripts(const Bytes& html, const std::string& page_path) {
  const std::string text(html.begin(), html.end());
  const fs::path folder = fs::path(page_path).parent_path();
  std::vector<std::string> scripts;
  for (auto tag = text.find("<script"); tag != std::string::npos; tag = text.find("<script", tag + 1)) {
    const auto end = text.find('>', tag);
    const auto src = text.find("src=\"", tag);
    if (end == std::string::npos || src == std::string::npos || src > end) continue;
    const auto value_end = text.find('"', src + 5);
    if (value_end == std::string::npos || value_end > end) continue;
    scripts.push_back((folder / text.substr(src + 5, value_end - src - 5)).lexically_normal().generic_string());
  }
  return scripts;
}

// Script digests in the order the pages load their scripts, then the scripts no page loads, by path.
std::vector<std::string> ordered_digests(const std::vector<std::pair<std::string, std::string>>& scripts,
                                         const std::vector<std::string>& load_order) {
  std::vector<std::string> paths;
  for (const auto& path : load_order) {
    const bool known = std::any_of(scripts.begin(), scripts.end(), [&](const auto& s) { return s.first == path; });
    if (known && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  for (const auto& script : scripts) {
    if (std::find(paths.begin(), paths.end(), script.first) == paths.end()) paths.push_back(script.first);
  }
  std::vector<std::string> digests;
  for (const auto& path : paths) {
    digests.push_back(
        std::find_if(scripts.begin(), scripts.end(), [&](const auto& s) { return s.first == path; })->second);
  }
  return digests;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: page_pack OUTPUT.cpp UI_ROOT ICON.png FILE...\n";
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path root = argv[2];
  Bytes icon;
  if (!read_file(argv[3], icon)) {
    std::cerr << "page_pack: cannot read " << argv[3] << '\n';
    return 1;
  }

  std::vector<Packed> packed;
  std::vector<std::pair<std::string, std::string>> scripts;
  std::vector<std::string> load_order;
  std::vector<std::string> html_pages;
  for (int i = 4; i < argc; ++i) {
    const fs::path file = argv[i];
    Bytes plain;
    if (!read_file(file, plain)) {
      std::cerr << "page_pack: cannot read " << file << '\n';
      return 1;
    }
    const std::string path = "/" + fs::relative(file, root).generic_string();
    Packed page{path, {}, plain.size()};
    if (!compress(plain, page.stored)) {
      std::cerr << "page_pack: cannot compress " << file << '\n';
      return 1;
    }
    if (is_script(path)) scripts.emplace_back(path, policy_digest(plain));
    if (is_html(path)) {
      html_pages.push_back(path);
      for (auto& script : loaded_scripts(plain, path)) load_order.push_back(std::move(script));
    }
    packed.push_back(std::move(page));
  }

  const std::vector<std::string> script_digests = ordered_digests(scripts, load_order);
  std::ostringstream out;
  out << "// Generated by page_pack from ui/; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"app/host/page_set.h\"\n\n"
      << "namespace tarnwick_host {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < packed.size(); ++i) write_array(out, "page_" + std::to_string(i), packed[i].stored);
  write_array(out, "icon_png", icon);
  out << "\nconstexpr StoredPage stored_pages[] = {\n";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    out << "    {" << quoted(packed[i].path) << ", page_" << i << ", " << packed[i].plain_size << "},\n";
  }
  out << "};\n\nconstexpr std::string_view script_digests[] = {\n";
  for (const auto& digest : script_digests) out << "    " << quoted(digest) << ",\n";
  if (script_digests.empty()) out << "    \"\",\n";
  // Pages add no digests of their own: an inline script in the markup must stay blocked.
  out << "};\n\nconstexpr PageDigests page_digests[] = {\n";
  for (const auto& page : html_pages) out << "    {" << quoted(page) << ", {}},\n";
  if (html_pages.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n}  // namespace\n\n"
      << "const PageSet& compiled_pages() {\n"
      << "  static const PageSet set{stored_pages, std::span(script_digests, " << script_digests.size()
      << "), std::span(page_digests, " << html_pages.size() << ")};\n"
      << "  return set;\n}\n\n"
      << "std::span<const std::uint8_t> window_icon_png() { return icon_png; }\n\n"
      << "}  // namespace tarnwick_host\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
