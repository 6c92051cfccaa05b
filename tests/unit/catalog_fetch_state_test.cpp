/*
 * Calls commands::catalog_fetch in-process with an InlineHost and checks the AppState it leaves
 * behind. A rejected catalogue, whether stale, truncated or one byte over the limit, keeps the
 * stored catalogue and stamp, and the next accepted one replaces both.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "app/shell/commands.h"
#include "support/catalog_fixture.h"
#include "support/inline_host.h"
#include "support/temp_dir.h"

namespace {

using tarnwick_app::Answer;
using tarnwick_app::AppState;
using tarnwick_app::Call;
using tarnwick_test::catalog_json;

// Only an accepted catalogue replaces the stored one and its stamp.
TEST(CatalogFetchState, FailedFetchesKeepTheStoredCatalogueAndStamp) {
  tarnwick_test::TempDir dir;
  const auto file = dir / "catalog.json";
  // setenv changes the whole process, so the variable is removed again at the end.
  setenv("TARNWICK_CATALOG_JSON", file.c_str(), 1);
  AppState state;
  tarnwick_test::InlineHost host;
  const auto args = tarnwick_core::json::Value::object();
  auto fetch = [&](const std::string& text) {
    tarnwick_test::write_file(file, text);
    // std::get throws if catalog_fetch answers anything other than an Answer.
    return std::get<Answer>(tarnwick_app::commands::catalog_fetch(Call{state, host, args, "catalog_fetch"}));
  };

  ASSERT_TRUE(fetch(catalog_json("2026-05")));
  const auto stored = state.catalog.copy();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->generated_at, "2026-05");
  EXPECT_EQ(state.last_generated_at.copy(), "2026-05");

  // 1048577 spaces are one byte past the limit.
  for (const std::string& bad : {catalog_json("2026-04"), std::string("{"), std::string(1048577, ' ')}) {
    EXPECT_FALSE(fetch(bad));
    EXPECT_EQ(state.catalog.copy(), stored);
    EXPECT_EQ(state.last_generated_at.copy(), "2026-05");
  }
  ASSERT_TRUE(fetch(catalog_json("2026-06")));
  EXPECT_EQ(state.catalog.copy()->generated_at, "2026-06");
  EXPECT_EQ(state.last_generated_at.copy(), "2026-06");
  unsetenv("TARNWICK_CATALOG_JSON");
}

}  // namespace
