/*
 * Checks the page set built into the host against the ui folder of the source tree, and against a
 * small set assembled by hand. The compiled set must hold one page for each regular file under ui.
 * Each page is served under its path relative to ui, with the bytes found on disk. index.html must
 * carry a content security policy that lists the sha256 digest of each script. The hand-made set
 * stores brotli output with a stated plain size, so serve_page can be seen to reject storage that
 * does not decode to that size, and to add a page's own digests only to that page.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/host/page_set.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarnwick_host::PageDigests;
using tarnwick_host::PageSet;
using tarnwick_host::StoredPage;

// All served paths are taken relative to this folder.
const fs::path ui_root = fs::path(TARNWICK_SOURCE_DIR) / "ui";

// Collects every regular file under ui at any depth, skipping directories. The list is sorted so
// that its order does not depend on the order in which the directory is listed.
std::vector<fs::path> ui_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(ui_root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Gives the path a file is served under: ui/css/main.css gives /css/main.css. generic_string keeps
// forward slashes.
std::string served_path(const fs::path& file) { return "/" + fs::relative(file, ui_root).generic_string(); }

std::string policy_digest(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // Base64 of n bytes takes 4*ceil(n/3) characters, so a 32-byte SHA-256 digest gives 4*11 = 44
  // characters.
  std::string base64(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(size));
  return "'sha256-" + base64 + "'";
}

std::vector<std::uint8_t> brotli(const std::string& plain) {
  // The buffer is sized to the encoder's worst case. size goes in as that capacity and comes back
  // as the number of bytes written, and out is then trimmed to it.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data());
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(CompiledPages, EveryUiFileIsServedAsItIsOnDisk) {
  const PageSet& set = tarnwick_host::compiled_pages();
  const auto files = ui_files();
  ASSERT_FALSE(files.empty());
  // Comparing counts also fails a page that has no file behind it, which the loop below would
  // never visit.
  EXPECT_EQ(set.pages.size(), files.size());
  for (const auto& file : files) {
    const std::string path = served_path(file);
    auto page = tarnwick_host::serve_page(set, path);
    ASSERT_TRUE(page) << path << ": " << page.error();
    EXPECT_EQ(text_of(page->bytes), tarnwick_test::read_file(file)) << path;
  }
}

TEST(CompiledPages, HtmlCarriesThePolicyWithTheDigestOfEveryScript) {
  // The scripts in the order the page loads them, then any others by path.
  std::vector<fs::path> scripts{ui_root / "i18n.js", ui_root / "app.js"};
  // Scripts already listed are skipped, so each digest appears once and the page's load order is
  // kept.
  for (const auto& file : ui_files()) {
    const auto ext = file.extension();
    if ((ext == ".js" || ext == ".mjs") && std::find(scripts.begin(), scripts.end(), file) == scripts.end())
      scripts.push_back(file);
  }
  // The expected policy is this fixed prefix, followed by one digest for each script in the order
  // above.
  std::string expected = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
  for (const auto& file : scripts) expected += " " + policy_digest(tarnwick_test::read_file(file));
  auto index = tarnwick_host::serve_page(tarnwick_host::compiled_pages(), "/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_EQ(index->content_security_policy, expected);
  auto script = tarnwick_host::serve_page(tarnwick_host::compiled_pages(), "/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  // Only the HTML page carries a policy; a script is served with an empty one.
  EXPECT_EQ(script->content_security_policy, "");
}

TEST(CompiledPages, PathsAreMatchedExactly) {
  // The root path, and each near variant of /index.html, must find nothing: a missing slash, a
  // case change, a query, a trailing or doubled slash, dot segments, or a wrong extension. None of
  // these is normalised.
  for (const char* path : {"/", "", "index.html", "/INDEX.html", "/index.html?x=1", "/index.html/", "//index.html",
                           "/./index.html", "/../ui/index.html", "/index.htm"}) {
    EXPECT_FALSE(tarnwick_host::serve_page(tarnwick_host::compiled_pages(), path)) << path;
  }
}

// A hand-made set: digests of one page stay on that page; storage that does not decode to its size fails.
TEST(PageSetServing, PageDigestsApplyToTheirPageAndBadStorageFails) {
  const std::string html = "<p>x</p>";
  const auto good = brotli(html);
  // Dropping the last two bytes leaves a stream that does not decode to the eight bytes of html.
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 2);
  const std::array<std::string_view, 2> shared{"'sha256-A='", "'sha256-B='"};
  const std::array<std::string_view, 1> own{"'sha256-C='"};
  // /short.html states one byte more than its stream yields, so it must fail even though its bytes
  // decode.
  const std::array<StoredPage, 4> pages{{
      {"/a.html", good, html.size()},
      {"/b.html", good, html.size()},
      {"/short.html", good, html.size() + 1},
      {"/truncated.html", truncated, html.size()},
  }};
  // Only /a.html has digests of its own, and they are added after the shared ones.
  const std::array<PageDigests, 1> page_digests{{{"/a.html", own}}};
  const PageSet set{pages, shared, page_digests};

  const std::string base = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
  EXPECT_EQ(tarnwick_host::serve_page(set, "/a.html")->content_security_policy,
            base + " 'sha256-A=' 'sha256-B=' 'sha256-C='");
  EXPECT_EQ(tarnwick_host::serve_page(set, "/b.html")->content_security_policy, base + " 'sha256-A=' 'sha256-B='");
  EXPECT_EQ(text_of(tarnwick_host::serve_page(set, "/b.html")->bytes), html);
  EXPECT_FALSE(tarnwick_host::serve_page(set, "/short.html"));
  EXPECT_FALSE(tarnwick_host::serve_page(set, "/truncated.html"));
}

}  // namespace
