/*
 * Tests parse_catalog on catalogue text built with nlohmann::json: one valid document, with one
 * model and one os image, is varied one field at a time. The cases cover reading errors and
 * duplicate keys, the schema number, the stale floor compared as bytes, each image check in its
 * order, allowed hosts, which image kinds are checked, the media floor with its saturation, and
 * image_of_kind lookup. parse dumps the document, and bad_detail pulls out the EF-CATALOG-BAD
 * detail.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/build_config.h"
#include "core/catalog.h"

namespace {

using namespace std::string_literals;
using json = nlohmann::json;
using tarnwick_core::CoreError;
using tarnwick_core::Result;
namespace build_config = tarnwick_core::build_config;
namespace catalog = tarnwick_core::catalog;
using catalog::parse_catalog;

// Any 64 hex digits serve as a digest; all 'a' is valid hex.
const std::string digest(64, 'a');

json os_image() {
  return {{"kind", "os"},
          {"version", "6.2"},
          {"file", "image.zip"},
          {"url", std::string("https://") + build_config::download_host + "/images/image.zip"},
          {"format", "zip-single"},
          {"sha256", digest},
          {"size_bytes", 1000},
          {"uncompressed_bytes", 10000000000ULL},
          {"uncompressed_sha256", digest}};
}

json one_model(json images = json::array({os_image()})) {
  // 12147483648 is 10000000000 + 2147483648 (2GiB), exactly the floor for os_image's
  // uncompressed_bytes, so one more uncompressed byte fails the check.
  return {{"id", "orin-nano-super-devkit"},
          {"name_key", "model.orinNanoSuperDevkit"},
          {"min_media_bytes", 12147483648ULL},
          {"images", std::move(images)}};
}

json catalogue(json models = json::array({one_model()})) {
  return {{"schema", 1}, {"generated_at", "2026-05-01T00:00:00Z"}, {"models", std::move(models)}};
}

Result<catalog::Catalog> parse(const json& doc, std::optional<std::string> floor = std::nullopt) {
  // nlohmann dumps object keys in sorted order, so these documents list their keys alphabetically.
  return parse_catalog(doc.dump(), floor);
}

std::string bad_detail(const Result<catalog::Catalog>& r) {
  // Placeholders for an accepted result or a missing detail make a wrong outcome show up in the
  // comparison.
  if (r) return "<accepted>";
  EXPECT_EQ(r.error().code, "EF-CATALOG-BAD");
  return r.error().params.contains("detail") ? r.error().params.at("detail") : "<no detail>";
}

TEST(Catalog, ReadsAnyKeyOrderSkipsUnknownKeysAndWritesEveryKeyBack) {
  const std::string url = std::string("https://") + build_config::vendor_host;
  // The hand-written text puts keys out of order, adds unknown keys ("extra", "x") and uses
  // uppercase hex digits.
  const std::string text = R"({"extra":{"deep":[1,2]},"models":[{"images":[{"uncompressed_sha256":")" +
                           std::string(64, 'B') + R"(","sha256":")" + std::string(64, 'C') +
                           R"(","kind":"os","version":"1","file":"a.zip","url":")" + url +
                           R"(","format":"zip-single","size_bytes":5,"uncompressed_bytes":7,"note_key":null,"x":1}],)"
                           R"("id":"m","name_key":"k","min_media_bytes":3000000000}],"generated_at":"g","schema":0})";
  auto c = parse_catalog(text, std::nullopt);
  ASSERT_TRUE(c) << c.error().params["detail"];
  // Written back in a fixed key order, with unknown keys gone, missing jetpack, l4t and source
  // filled in as "" or null, and both digests in lowercase.
  EXPECT_EQ(
      tarnwick_core::json::write(catalog::to_json(*c)),
      R"({"schema":0,"generated_at":"g","models":[{"id":"m","name_key":"k","jetpack":"","l4t":"",)"
      R"("min_media_bytes":3000000000,"images":[{"kind":"os","version":"1","source":null,"file":"a.zip","url":")" +
          url + R"(","format":"zip-single","sha256":")" + std::string(64, 'c') +
          R"(","size_bytes":5,"uncompressed_bytes":7,"uncompressed_sha256":")" + std::string(64, 'b') +
          R"(","note_key":null}]}]})");
}

TEST(Catalog, ReadingErrorsAreCleanCatalogBad) {
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Among them are a repeated key, -1, 1.5, 2^32, overflowing numbers, a string schema, missing or
  // null required fields, an image that is not an object, invalid UTF-8, NUL bytes inside, after
  // and before the document, nesting 5000 deep, and a top-level array.
  const std::string cases[] = {
      "",
      "{",
      R"({"schema":1,"generated_at":"a","models":[]} x)",
      R"({"schema":1,"schema":1,"generated_at":"a","models":[]})",
      R"({"schema":-1,"generated_at":"a","models":[]})",
      R"({"schema":1.5,"generated_at":"a","models":[]})",
      R"({"schema":4294967296,"generated_at":"a","models":[]})",
      R"({"schema":1e400,"generated_at":"a","models":[]})",
      R"({"schema":123456789012345678901234567890,"generated_at":"a","models":[]})",
      R"({"schema":"1","generated_at":"a","models":[]})",
      R"({"schema":1,"models":[]})",
      R"({"schema":1,"generated_at":null,"models":[]})",
      R"({"schema":1,"generated_at":"a","models":{}})",
      R"({"schema":1,"generated_at":"a","models":[{"id":"m","name_key":"k","jetpack":null,"min_media_bytes":1,"images":[]}]})",
      R"({"schema":1,"generated_at":"a","models":[{"id":"m","name_key":"k","min_media_bytes":1,"images":[7]}]})",
      "{\"schema\":1,\"generated_at\":\"\xff\",\"models\":[]}",
      "{\"schema\":1,\"generated_at\":\"a\0\",\"models\":[]}"s,
      "{\"schema\":1,\"generated_at\":\"a\",\"models\":[]}\0"s,
      "\0{\"schema\":1,\"generated_at\":\"a\",\"models\":[]}"s,
      deep,
      "[]",
  };
  for (const std::string& text : cases) {
    auto r = parse_catalog(text, std::nullopt);
    // Only the first 80 characters are printed, since the nesting case is 10000 characters long.
    ASSERT_FALSE(r) << text.substr(0, 80);
    EXPECT_EQ(r.error().code, "EF-CATALOG-BAD") << text.substr(0, 80);
    EXPECT_FALSE(r.error().params.at("detail").empty());
  }
}

TEST(Catalog, RepeatedKeysRefusedInRecordsNotInSkippedValues) {
  json image = os_image();
  image["extra"] = json::object();
  json model = one_model(json::array({image}));
  model["extra"] = json::object();
  json doc = catalogue(json::array({model}));
  doc["extra"] = json::object();
  // Every record gets an unknown key whose value repeats a key; the reader skips such values.
  std::string text = doc.dump();
  for (std::size_t at = text.find(R"("extra":{})"); at != std::string::npos; at = text.find(R"("extra":{})", at + 1)) {
    // The replacement no longer holds "extra":{}, so searching again from at+1 finds only the next
    // record.
    text.replace(at, 10, R"("extra":{"a":[{"b":1,"b":2}],"a":0})");
  }
  auto c = parse_catalog(text, std::nullopt);
  ASSERT_TRUE(c) << c.error().params["detail"];

  const std::string image_twice = R"("kind":"os",)";
  for (const std::string& repeated : {R"({"schema":1,"generated_at":"a","generated_at":"b","models":[]})"s,
                                      doc.dump().replace(doc.dump().find(R"("id":)"), 0, R"("id":"x",)"),
                                      doc.dump().replace(doc.dump().find(image_twice), 0, image_twice)}) {
    EXPECT_TRUE(bad_detail(parse_catalog(repeated, std::nullopt)).starts_with("duplicate field")) << repeated;
  }
}

TEST(Catalog, SchemaAboveOneIsRefusedWithItsNumber) {
  for (int schema : {0, 1}) {
    json doc = catalogue();
    doc["schema"] = schema;
    EXPECT_TRUE(parse(doc)) << schema;
  }
  json doc = catalogue();
  doc["schema"] = 2;
  auto r = parse(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::make("EF-CATALOG-SCHEMA").with("schema", "2"));
}

TEST(Catalog, StaleFloorComparesStampsAsBytes) {
  json doc = catalogue();
  doc["generated_at"] = "2026-05";
  EXPECT_TRUE(parse(doc, "2026-05"));
  EXPECT_TRUE(parse(doc, "2026-04-30"));
  // Stamps compare as bytes: "2026-05" is a prefix of "2026-05-01", so it is smaller and stale; it
  // is larger than "2026-04-30" because '5' > '4' at offset 6.
  auto stale = parse(doc, "2026-05-01");  // a prefix is the smaller
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), CoreError::make("EF-CATALOG-STALE").with("got", "2026-05").with("last", "2026-05-01"));
  doc["generated_at"] = "";
  // An empty stamp with no floor is accepted.
  EXPECT_TRUE(parse(doc));
  // The floor is checked before the images.
  doc["models"][0]["images"][0]["format"] = "tar";
  // The stamp is now "", which is below the floor "a", so staleness is reported even though the
  // format is also bad.
  EXPECT_EQ(parse(doc, "a").error().code, "EF-CATALOG-STALE");
}

TEST(Catalog, EachImageCheckInItsOrder) {
  struct Case {
    const char* key;
    json value;
    std::string detail;
  };
  const std::string url = os_image()["url"];
  // Each case breaks one field of a valid document; the last raises uncompressed_bytes by one, so
  // 10000000001 + 2GiB exceeds min_media_bytes 12147483648.
  const Case cases[] = {
      {"format", "zip", "unsupported format: zip"},
      {"url", "http://x/a.zip", "url host not allowed: http://x/a.zip"},
      {"file", "", "bad file field: "},
      {"file", ".", "bad file field: ."},
      {"file", "..", "bad file field: .."},
      {"file", "a/b.zip", "bad file field: a/b.zip"},
      {"file", "a\\b.zip", "bad file field: a\\b.zip"},
      {"file", std::string("a.zip\0x", 7), "bad file field: " + std::string("a.zip\0x", 7)},
      {"sha256", std::string(63, 'a'), "bad sha256 field"},
      {"sha256", std::string(65, 'a'), "bad sha256 field"},
      {"uncompressed_sha256", std::string(63, 'a') + "g", "bad sha256 field"},
      {"uncompressed_bytes", 10000000001ULL, "min_media_bytes below technical floor (uncompressed + 2GiB)"},
  };
  for (const Case& c : cases) {
    json doc = catalogue();
    doc["models"][0]["images"][0][c.key] = c.value;
    EXPECT_EQ(bad_detail(parse(doc)), c.detail) << c.key << "=" << c.value;
  }
  // Two faults in one image: the earlier check speaks; across models, the first model's fault.
  json doc = catalogue(json::array({one_model(), one_model()}));
  doc["models"][0]["images"][0]["file"] = "";
  doc["models"][0]["images"][0]["sha256"] = "x";
  doc["models"][1]["images"][0]["format"] = "raw";
  EXPECT_EQ(bad_detail(parse(doc)), "bad file field: ");
}

TEST(Catalog, FileNamesOfDotsOtherThanDotAndDotDotPass) {
  json doc = catalogue();
  doc["models"][0]["images"][0]["file"] = "...";
  EXPECT_TRUE(parse(doc));
}

TEST(Catalog, HostMustMatchExactly) {
  const std::string accepted[] = {
      std::string("https://") + build_config::download_host,
      std::string("https://") + build_config::bucket_host + "/x/y.zip",
      std::string("https://") + build_config::vendor_host + "/",
  };
  for (const std::string& url : accepted) {
    json doc = catalogue();
    doc["models"][0]["images"][0]["url"] = url;
    EXPECT_TRUE(parse(doc)) << url;
  }
  const std::string host = build_config::download_host;
  std::string upper = host;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Refused: an explicit port, a trailing dot, user info, an uppercase scheme, plain http, a query
  // right after the host, a subdomain, a longer host, and the host inside the path.
  const std::string refused[] = {
      "https://" + host + ":443/a.zip", "https://" + host + "./a.zip", "https://user@" + host + "/a.zip",
      "HTTPS://" + host + "/a.zip",     "http://" + host + "/a.zip",   "https://" + host + "?/a.zip",
      "https://x." + host + "/a.zip",   "https://" + host + ".evil/a", "https://evil/" + host,
  };
  for (const std::string& url : refused) {
    json doc = catalogue();
    doc["models"][0]["images"][0]["url"] = url;
    EXPECT_EQ(bad_detail(parse(doc)), "url host not allowed: " + url);
  }
  // This case only applies when the host has letters; an uppercase host must be refused too.
  if (upper != host) {
    json doc = catalogue();
    doc["models"][0]["images"][0]["url"] = "https://" + upper + "/a.zip";
    EXPECT_FALSE(parse(doc));
  }
}

TEST(Catalog, OnlyOsAndFirmwareImagesAreChecked) {
  json junk = {{"version", "1"},   {"file", "../x"},  {"url", "http://anywhere/x"},       {"format", "tar"},
               {"sha256", "nope"}, {"size_bytes", 1}, {"uncompressed_bytes", 1ULL << 62}, {"uncompressed_sha256", ""}};
  // Kinds match case-sensitively: "OS", "", "delta" and "firmware" go unchecked however bad their
  // fields are, are kept in images, and are never found as "os".
  for (const char* kind : {"OS", "", "delta", "firmware"}) {
    json image = junk;
    image["kind"] = kind;
    auto c = parse(catalogue(json::array({one_model(json::array({image}))})));
    ASSERT_TRUE(c) << kind;
    EXPECT_EQ(c->models[0].images.size(), 1u);
    EXPECT_EQ(c->models[0].image_of_kind("os"), nullptr);
  }
  json firmware = os_image();
  // "firmware-update" is a checked kind, so its http URL is refused just like an os image's.
  firmware["kind"] = "firmware-update";
  firmware["url"] = "http://x/a.zip";
  EXPECT_EQ(bad_detail(parse(catalogue(json::array({one_model(json::array({firmware}))})))),
            "url host not allowed: http://x/a.zip");
}

TEST(Catalog, MediaFloorIsOnlyForOsAndSaturates) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  json firmware = os_image();
  firmware["kind"] = "firmware-update";
  json model = one_model(json::array({firmware}));
  // Without an os image no floor applies, so 1 byte passes.
  model["min_media_bytes"] = 1;
  EXPECT_TRUE(parse(catalogue(json::array({model}))));

  json image = os_image();
  image["uncompressed_bytes"] = max;
  model = one_model(json::array({image}));
  // The maximum uncompressed size plus 2GiB saturates at max instead of wrapping around, so max -
  // 1 falls below the floor and max itself meets it.
  model["min_media_bytes"] = max - 1;
  EXPECT_EQ(bad_detail(parse(catalogue(json::array({model})))),
            "min_media_bytes below technical floor (uncompressed + 2GiB)");
  model["min_media_bytes"] = max;
  EXPECT_TRUE(parse(catalogue(json::array({model}))));
}

TEST(Catalog, ImageOfKindAnswersTheFirstMatchInPlace) {
  json second = os_image();
  second["version"] = "7.0";
  json upper = os_image();
  upper["kind"] = "OS";
  // "OS" does not match "os", so the first match is images[1], not the later images[2].
  auto c = parse(catalogue(json::array({one_model(json::array({upper, os_image(), second}))})));
  ASSERT_TRUE(c);
  const catalog::Model& m = c->models[0];
  ASSERT_NE(m.image_of_kind("os"), nullptr);
  EXPECT_EQ(m.image_of_kind("os"), &m.images[1]);
  EXPECT_EQ(m.image_of_kind("firmware-update"), nullptr);
}

TEST(Catalog, EmptyListsAreAccepted) {
  EXPECT_TRUE(parse(catalogue(json::array())));
  EXPECT_TRUE(parse(catalogue(json::array({one_model(json::array())}))));
}

}  // namespace
