/*
 * Checks the host's semantic version reader, which accepts only three plain decimal parts, and the
 * app context built from the compiled pages, which names the start URL and decides which URIs are
 * the app's own pages.
 */
#include <gtest/gtest.h>

#include "app/host/app_context.h"

namespace {

TEST(AppContext, VersionReadsAsASemanticVersion) {
  auto version = tarnwick_host::read_semantic_version("0.3.0");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 0u);
  EXPECT_EQ(version->minor, 3u);
  EXPECT_EQ(version->patch, 0u);
  // Each of these fails: too few or too many parts, a leading zero, an empty part, letters, a
  // trailing space or a sign.
  for (const char* bad : {"", "0.3", "0.3.0.1", "00.3.0", "0.03.0", "a.b.c", "0.3.", ".3.0", "0.3.0 ", "-1.0.0"}) {
    EXPECT_FALSE(tarnwick_host::read_semantic_version(bad)) << bad;
  }
}

TEST(AppContext, OnlyHtmlPagesOfTheSetUnderTheOwnOriginCountAsOwn) {
  auto context = tarnwick_host::build_app_context(tarnwick_host::compiled_pages(), {});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->start_url(), "tarnwick://localhost/index.html");
  for (const char* uri : {"tarnwick://localhost/index.html", "tarnwick://localhost/index.html?a=1#top",
                          "tarnwick://localhost/index.html#"}) {
    EXPECT_TRUE(context->is_own_page(uri)) << uri;
  }
  // Scheme, host and path must match exactly and case matters, while the query and fragment
  // accepted above are ignored.
  for (const char* uri : {"tarnwick://localhost.example/index.html", "tarnwick://localhostx/", "tarnwick://localhost",
                          "https://localhost/index.html", "about:blank", "", "tarnwick://localhost/nope.html",
                          "tarnwick://localhost/", "tarnwick://localhost/app.js", "tarnwick://localhost//index.html",
                          "tarnwick://localhost/index.htm", "tarnwick://localhost/Index.html"}) {
    EXPECT_FALSE(context->is_own_page(uri)) << uri;
  }
}

}  // namespace
