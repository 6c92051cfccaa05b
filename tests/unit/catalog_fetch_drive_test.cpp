/*
 * Drives the catalog_fetch command through a driver process whose TARNWICK_CATALOG_JSON names a
 * file, and checks each answer. The tests cover the size limit, unreadable and endless files,
 * encoding judged against size, malformed documents, and the stale-stamp floor that persists
 * across calls in one driver.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/catalog_fixture.h"
#include "support/drive_session.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;
using nlohmann::json;
using tarnwick_test::catalog_json;
using tarnwick_test::catalog_json_of_size;
using tarnwick_test::DriveSession;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

// The largest accepted catalogue in bytes; one byte more gives "catalog too large".
constexpr std::size_t limit = 1048576;

json catalog_bad(const std::string& detail) {
  return {{"err", {{"code", "EF-CATALOG-BAD"}, {"params", {{"detail", detail}}}}}};
}

// One driver whose catalogue file can be rewritten between calls.
struct FileFetch {
  TempDir dir;
  // Members start in declaration order: file needs dir, and drive needs file.
  std::filesystem::path file = dir / "catalog.json";
  DriveSession drive{DriveSession::Env{{{"TARNWICK_CATALOG_JSON", file.string()}}, {}}};

  std::string fetch(std::string_view content) {
    write_file(file, content);
    // The same driver answers every fetch, so the stale floor carries over between calls.
    return drive.call_line("catalog_fetch");
  }
};

TEST(CatalogFetchFile, SizeLimitIsExact) {
  FileFetch f;
  // The answer matches catalog_json("a"), so whatever brings the file up to the limit is not
  // written back.
  EXPECT_EQ(f.fetch(catalog_json_of_size("a", limit)), R"({"ok":)" + catalog_json("a") + "}");
  EXPECT_EQ(json::parse(f.fetch(catalog_json_of_size("a", limit + 1))), catalog_bad("catalog too large"));
  EXPECT_EQ(json::parse(f.fetch(catalog_json_of_size("a", 5 * limit))), catalog_bad("catalog too large"));
}

TEST(CatalogFetchFile, UnreadableFilesAreCatalogBadWithTheSystemText) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "No such file or directory"},
      {(dir / "missing.json").string(), "No such file or directory"},
      {dir.path().string(), "Is a directory"},
  };
  for (const auto& [path, detail] : cases) {
    DriveSession drive(DriveSession::Env{{{"TARNWICK_CATALOG_JSON", path}}, {}});
    EXPECT_EQ(drive.call("catalog_fetch"), catalog_bad(detail)) << path;
  }
}

TEST(CatalogFetchFile, EndlessFileIsTooLargeAtOnce) {
  // Reading stops right after the limit; a reader that waited for the end would never answer.
  DriveSession drive(DriveSession::Env{{{"TARNWICK_CATALOG_JSON", "/dev/zero"}}, {}});
  EXPECT_EQ(drive.call("catalog_fetch"), catalog_bad("catalog too large"));
}

TEST(CatalogFetchFile, EncodingIsJudgedBeforeSize) {
  FileFetch f;
  std::string bad = catalog_json_of_size("a", 2 * limit);
  // The bad byte lies well inside the limit, so it is reported instead of the size even though the
  // file is twice too large.
  bad[10] = '\xff';
  json reply = json::parse(f.fetch(bad));
  EXPECT_EQ(reply["err"]["code"], "EF-CATALOG-BAD");
  EXPECT_NE(reply["err"]["params"]["detail"], "catalog too large");

  // A character cut by the limit is not an encoding fault: the file is simply too large.
  std::string cut = catalog_json_of_size("a", limit);
  // The first limit bytes are the whole document and this three-byte character starts at offset
  // limit, so a reader that stops just past the limit sees only its first byte.
  cut += "\xe4\xb8\xad";
  EXPECT_EQ(json::parse(f.fetch(cut)), catalog_bad("catalog too large"));
}

TEST(CatalogFetchFile, HostileDocumentsAreCleanCatalogBad) {
  FileFetch f;
  // Nesting 200000 deep, a number that overflows a double, a schema past any 64-bit integer, text
  // after a NUL, a NUL inside a string, and a broken UTF-8 sequence.
  const std::string cases[] = {
      std::string(200000, '[') + std::string(200000, ']'),
      R"({"schema":1,"generated_at":"a","models":[{"id":"m","name_key":"k","min_media_bytes":1e999,"images":[]}]})",
      R"({"schema":99999999999999999999999,"generated_at":"a","models":[]})",
      "{\"schema\":1,\"generated_at\":\"a\",\"models\":[]}\0garbage"s,
      "{\"schema\":1,\"generated_at\":\"a\0\",\"models\":[]}"s,
      "{\"schema\":1,\"generated_at\":\"\xc3\x28\",\"models\":[]}",
  };
  for (const std::string& text : cases) {
    json reply = json::parse(f.fetch(text));
    EXPECT_EQ(reply["err"]["code"], "EF-CATALOG-BAD") << reply;
  }
  EXPECT_TRUE(json::parse(f.fetch(catalog_json("a"))).contains("ok"));  // the driver is still there
}

TEST(CatalogFetchFile, StaleCatalogueIsRefusedAndTheFloorStays) {
  FileFetch f;
  ASSERT_TRUE(json::parse(f.fetch(catalog_json("2026-05"))).contains("ok"));
  ASSERT_TRUE(json::parse(f.fetch(catalog_json("2026-05"))).contains("ok"));  // an equal stamp passes
  EXPECT_EQ(f.fetch(catalog_json("2026-04")),
            R"({"err":{"code":"EF-CATALOG-STALE","params":{"got":"2026-04","last":"2026-05"}}})");

  // A later stamp that fails its image checks does not raise the floor.
  std::string bad = catalog_json("2027");
  // "zip-single" is 10 characters long, so the format becomes "tar".
  bad.replace(bad.find("zip-single"), 10, "tar");
  EXPECT_EQ(json::parse(f.fetch(bad)), catalog_bad("unsupported format: tar"));
  // 2026-06 passes only because the floor is still 2026-05, not 2027; it then raises the floor,
  // which makes 2026-05 stale.
  EXPECT_TRUE(json::parse(f.fetch(catalog_json("2026-06"))).contains("ok"));
  EXPECT_EQ(json::parse(f.fetch(catalog_json("2026-05")))["err"]["code"], "EF-CATALOG-STALE");
}

}  // namespace
