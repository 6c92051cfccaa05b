/*
 * Covers the update decision path without downloading anything. parse_semver reads version text
 * into a Version, parse_manifest reads a manifest's JSON, validate_file checks one file's URL,
 * digest and size, and evaluate_keys compares the manifest with the running version and picks a
 * file for the platform keys. fetch_manifest and check_with_manifest get the manifest over HTTP.
 * Manifest texts come from manifest_text, which puts one darwin-aarch64-dmg file on the build's
 * download host unless a test passes its own files map. Errors are compared whole or by the start
 * of their detail parameter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/build_config.h"
#include "core/update.h"
#include "support/http_test_server.h"

namespace {

namespace update = tarnwick_core::update;
using namespace std::chrono_literals;
using tarnwick_core::CoreError;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using update::Version;

// 64 hex characters, the only digest length validate_file accepts.
const std::string digest(64, 'a');

std::string file_url(const std::string& name) {
  return std::string("https://") + tarnwick_core::build_config::download_host + "/downloads/" + name;
}

// A manifest text with one darwin file; `extra` goes in as further top-level members.
std::string manifest_text(const std::string& version, const std::string& extra = "", const std::string& files = "") {
  // extra is appended straight after the files value, so it must start with a comma; a non-empty
  // files argument replaces this default map.
  const std::string default_files =
      R"({"darwin-aarch64-dmg":{"url":")" + file_url("T.dmg") + R"(","sha256":")" + digest + R"(","size":1000}})";
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"d","files":)" +
         (files.empty() ? default_files : files) + extra + "}";
}

update::UpdateManifest manifest(const std::string& version, const std::string& extra = "") {
  auto m = update::parse_manifest(manifest_text(version, extra));
  EXPECT_TRUE(m) << m.error().params["detail"];
  return *m;
}

std::string detail_of(const CoreError& e) { return e.params.contains("detail") ? e.params.at("detail") : ""; }

TEST(SemverTest, Grammar) {
  struct Case {
    std::string text;
    std::optional<Version> want;
  };
  // Surrounding whitespace, including U+3000 and a tab, is trimmed and any run of lowercase v
  // prefixes is dropped. Missing minor and patch parts become 0, leading zeros are read as
  // numbers, and a pre-release or build suffix is ignored. Each part must fit in 64 bits, so
  // 18446744073709551615 passes and one more fails. A capital V, a sign, a letter, an empty part
  // or a fourth part is refused.
  const std::vector<Case> cases = {
      {"1.2.3", Version{1, 2, 3}},
      {"1", Version{1, 0, 0}},
      {"1.2", Version{1, 2, 0}},
      {" \u3000v1.2\t", Version{1, 2, 0}},
      {"vv2", Version{2, 0, 0}},
      {"01.002.3", Version{1, 2, 3}},
      {"1.2.3-beta.4", Version{1, 2, 3}},
      {"1.2.3+build.9", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{18446744073709551615u, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..2", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"1.a.3", std::nullopt},
      {"+1.2", std::nullopt},
      {"1.-2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update::parse_semver(c.text), c.want) << "'" << c.text << "'";
  // Parts compare as numbers, so minor 10 beats minor 9 where text order would not.
  EXPECT_GT(*update::parse_semver("1.10.0"), *update::parse_semver("1.9.9"));
}

TEST(ManifestTest, ReaderRules) {
  // Member order does not matter, and unknown members, even inside a file record, are ignored. The
  // reader does not check url or digest form: "u" and "ABCdef" pass, with the digest lowercased.
  auto m = update::parse_manifest(
      R"({"files":{"k":{"size":5,"url":"u","sha256":"ABCdef","more":1}},"version":"1.0","unknown":{"x":[1]},)"
      R"("min_version":null,"rollback":{"to":"0.9"}})");
  ASSERT_TRUE(m) << detail_of(m.error());
  EXPECT_EQ(m->files.at("k"), (update::ManifestFile{"u", "abcdef", 5}));
  // A null min_version reads as absent, and a missing notes member stays empty rather than
  // failing.
  EXPECT_EQ(m->min_version, std::nullopt);
  EXPECT_EQ(m->notes, std::nullopt);
  ASSERT_TRUE(m->rollback);

  struct Case {
    std::string text;
    std::string detail_start;
  };
  // Each is refused as EF-UPD-MANIFEST: a repeated top-level member, no files, a null version, a
  // negative size, text after the object, a version or min_version that is not semver, an empty
  // files map, and 1,048,577 bytes, one more than 1 MiB.
  const std::vector<Case> refused = {
      {manifest_text("1.0", R"(,"version":"2.0")"), "manifest parse failed: "},
      {R"({"version":"1.0"})", "manifest parse failed: "},
      {R"({"version":null,"files":{}})", "manifest parse failed: "},
      {manifest_text("1.0", "", R"({"k":{"url":"u","sha256":"s","size":-1}})"), "manifest parse failed: "},
      {manifest_text("1.0") + " x", "manifest parse failed: "},
      {manifest_text("1.x"), "manifest version not semver: 1.x"},
      {manifest_text("0.1.0", R"(,"min_version":"abc")"), "manifest min_version not semver: abc"},
      {manifest_text("1.0", "", "{}"), "manifest has no files"},
      {std::string(1'048'577, ' '), "manifest too large"},
  };
  for (const auto& c : refused) {
    auto r = update::parse_manifest(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_EQ(r.error().code, "EF-UPD-MANIFEST");
    EXPECT_TRUE(detail_of(r.error()).starts_with(c.detail_start)) << detail_of(r.error());
  }
}

TEST(ManifestTest, RepeatedKeysRefusedOnlyInRecords) {
  const std::string later = R"({"url":")" + file_url("later.dmg") + R"(","sha256":")" + digest + R"(","size":2})";
  const std::string files =
      R"({"darwin-aarch64-dmg":{"url":"u","sha256":"s","size":1},"darwin-aarch64-dmg":)" + later + "}";
  // Repeats inside the files map, rollback or unknown members keep the last value. The first
  // darwin entry, with url "u", gives way to later.dmg with size 2, and rollback "to" ends as 0.8.
  auto m = update::parse_manifest(
      manifest_text("1.0", R"(,"rollback":{"to":"0.9","to":"0.8","x":[{"a":1,"a":2}]},"other":{"k":1,"k":2})", files));
  ASSERT_TRUE(m) << detail_of(m.error());
  EXPECT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files.at("darwin-aarch64-dmg"), (update::ManifestFile{file_url("later.dmg"), digest, 2}));
  EXPECT_EQ(m->rollback->at("to"), "0.8");

  // The manifest itself and each file stay records.
  for (const std::string& text : {manifest_text("1.0", R"(,"notes":"again")"),
                                  manifest_text("1.0", "", R"({"k":{"url":"u","sha256":"s","size":1,"size":2}})")}) {
    auto r = update::parse_manifest(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(detail_of(r.error()).starts_with("manifest parse failed: duplicate field")) << detail_of(r.error());
  }
}

TEST(DecisionTest, VersionsMinVersionAndFiles) {
  struct Case {
    std::string version;
    std::string extra;
    bool available;
    bool forced;
  };
  // The running version is 0.3.0, and a file is offered only for a strictly newer manifest.
  // 0.3.0-rc1 and 0.3 read as 0.3.0, so they are not newer. v0.4.0 is accepted, yet latest_version
  // keeps the text as written. forced needs an offered update and a min_version above 0.3.0: 0.3.1
  // forces 0.4.0 but not a same-version manifest.
  const std::vector<Case> cases = {
      {"0.3.0", "", false, false},
      {"0.3.0-rc1", "", false, false},
      {"0.3", "", false, false},
      {"0.2.9", "", false, false},
      {"v0.4.0", "", true, false},
      {"0.4.0", R"(,"min_version":"0.3.0")", true, false},
      {"0.4.0", R"(,"min_version":"0.3.1")", true, true},
      {"0.3.0", R"(,"min_version":"0.3.1")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + c.extra);
    auto check = update::evaluate_keys(manifest(c.version, c.extra), "0.3.0", update::platform_keys());
    ASSERT_TRUE(check) << detail_of(check.error());
    EXPECT_EQ(check->available, c.available);
    EXPECT_EQ(check->forced, c.forced);
    EXPECT_EQ(check->latest_version, c.version);
    EXPECT_EQ(check->notes, "n");
    EXPECT_EQ(check->pub_date, "d");
    // Key and size are set only when an update is offered; 1000 is the default file's size.
    EXPECT_EQ(check->file_key, c.available ? std::optional<std::string>("darwin-aarch64-dmg") : std::nullopt);
    EXPECT_EQ(check->size_bytes, c.available ? std::optional<std::uint64_t>(1000) : std::nullopt);
  }
  // to_json writes members in this fixed order and writes an absent key and size as null.
  EXPECT_EQ(tarnwick_core::json::write(
                update::to_json(*update::evaluate_keys(manifest("0.3.0"), "0.3.0", update::platform_keys()))),
            R"({"available":false,"current_version":"0.3.0","latest_version":"0.3.0","notes":"n","pub_date":"d",)"
            R"("forced":false,"file_key":null,"size_bytes":null})");
}

TEST(DecisionTest, Refusals) {
  const std::vector<std::string> no_keys;
  auto other_platform =
      update::parse_manifest(manifest_text("0.4.0", "", R"({"windows-x86_64-msi":{"url":"u","sha256":"s","size":1}})"));
  ASSERT_TRUE(other_platform);
  // The digest is 64 a's plus a b, 65 characters, so validate_file refuses it.
  const std::string bad_file =
      R"({"darwin-aarch64-dmg":{"url":")" + file_url("T.dmg") + R"(","sha256":")" + digest + R"(b","size":1}})";
  // A faulty file is only looked at when the version is newer.
  auto faulty_old = update::parse_manifest(manifest_text("0.3.0", "", bad_file));
  ASSERT_TRUE(faulty_old);
  EXPECT_TRUE(update::evaluate_keys(*faulty_old, "0.3.0", update::platform_keys()));

  struct Case {
    tarnwick_core::Result<update::UpdateCheck> got;
    std::string code;
    std::string detail_start;
  };
  // The cases are a current version that is not semver, an empty key list, a manifest with only
  // another platform's file, and a newer version whose file fails validate_file. The NOFILE detail
  // lists the keys looked for.
  const std::vector<Case> cases = {
      {update::evaluate_keys(manifest("0.4.0"), "x", update::platform_keys()), "EF-UPD-MANIFEST",
       "current version not semver: x"},
      {update::evaluate_keys(manifest("0.4.0"), "0.3.0", no_keys), "EF-UPD-PLATFORM",
       "no installer artifact for this platform (os="},
      {update::evaluate_keys(*other_platform, "0.3.0", update::platform_keys()), "EF-UPD-NOFILE",
       "manifest 0.4.0 has none of the platform files: darwin-aarch64-dmg"},
      {update::evaluate_keys(*update::parse_manifest(manifest_text("0.4.0", "", bad_file)), "0.3.0",
                             update::platform_keys()),
       "EF-UPD-MANIFEST", "file darwin-aarch64-dmg: sha256 malformed"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.detail_start;
    EXPECT_EQ(c.got.error().code, c.code);
    EXPECT_TRUE(detail_of(c.got.error()).starts_with(c.detail_start)) << detail_of(c.got.error());
  }
}

TEST(ValidateFileTest, AddressDigestAndSize) {
  const std::string host = tarnwick_core::build_config::download_host;
  const std::string bucket = tarnwick_core::build_config::bucket_host;
  // The download host must match, and the bucket host is allowed as well, even with no path;
  // upper-case hex is accepted.
  EXPECT_TRUE(update::validate_file("k", {"https://" + host + "/a/T.dmg", digest, 1}));
  EXPECT_TRUE(update::validate_file("k", {"https://" + bucket, std::string(64, 'F'), 1}));
  struct Case {
    std::string url;
    std::string sha;
    std::uint64_t size;
    CoreError want;
  };
  auto host_refused = [](const std::string& url) {
    return CoreError::make("EF-UPD-URL").with("detail", "file k: url host not allowed: " + url);
  };
  const std::vector<Case> cases = {
      {"http://" + host + "/T.dmg", digest, 1, CoreError::make("EF-UPD-URL").with("detail", "file k: url not https")},
      {"HTTPS://" + host + "/T.dmg", digest, 1, CoreError::make("EF-UPD-URL").with("detail", "file k: url not https")},
      {"https://" + host + ":8443/T.dmg", digest, 1, host_refused("https://" + host + ":8443/T.dmg")},
      {"https://user@" + host + "/T.dmg", digest, 1, host_refused("https://user@" + host + "/T.dmg")},
      {"https://" + host + "./T.dmg", digest, 1, host_refused("https://" + host + "./T.dmg")},
      {"https://" + host + "?/T.dmg", digest, 1, host_refused("https://" + host + "?/T.dmg")},
      {"https://evil.example/T.dmg", digest, 1, host_refused("https://evil.example/T.dmg")},
      {"https://" + host + "/T.dmg", std::string(63, 'a'), 1,
       CoreError::make("EF-UPD-MANIFEST").with("detail", "file k: sha256 malformed")},
      {"https://" + host + "/T.dmg", std::string(65, 'a'), 1,
       CoreError::make("EF-UPD-MANIFEST").with("detail", "file k: sha256 malformed")},
      {"https://" + host + "/T.dmg", std::string(63, 'a') + "g", 1,
       CoreError::make("EF-UPD-MANIFEST").with("detail", "file k: sha256 malformed")},
      {"https://" + host + "/T.dmg", digest, 0, CoreError::make("EF-UPD-MANIFEST").with("detail", "file k: size is 0")},
  };
  for (const auto& c : cases) {
    auto r = update::validate_file("k", {c.url, c.sha, c.size});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(FetchManifestTest, StatusLengthAndBody) {
  const std::string good = manifest_text("0.4.0");
  HttpTestServer server([&](Exchange& ex) {
    const std::string& target = ex.request().target;
    if (target == "/ok") {
      ex.reply(200, good);
    } else if (target == "/moved") {
      ex.reply(302, "", {{"Location", "/ok"}});
    } else if (target == "/declared-too-large") {
      // Declares one byte over the 1 MiB limit and then sends nothing, so the refusal can come
      // only from the declared length.
      ex.head(200, 1'048'577);
      ex.stall(10s);
    } else if (target == "/endless") {
      // With no declared length, 64 KiB blocks go out until a send fails, so the reader must cut
      // the body off by counting bytes as they arrive.
      ex.head(200, std::nullopt);
      const std::string block(65536, ' ');
      while (ex.send(block)) {
      }
    } else if (target == "/latin1") {
      // Byte 0xE9 on its own is not valid UTF-8.
      ex.reply(200, "{\"version\":\"caf\xe9\"}");
    } else {
      ex.reply(404, "");
    }
  });
  auto ok = update::fetch_manifest(server.url("/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "0.4.0");

  struct Case {
    std::string path;
    CoreError want;
  };
  // Redirects are not followed: a 302 is reported with its status like any other non-200 reply.
  const std::vector<Case> cases = {
      {"/moved", update::manifest_err("manifest http status 302").with("status", "302")},
      {"/missing", update::manifest_err("manifest http status 404").with("status", "404")},
      {"/declared-too-large", update::manifest_err("manifest too large")},
      {"/endless", update::manifest_err("manifest too large")},
  };
  for (const auto& c : cases) {
    auto r = update::fetch_manifest(server.url(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.want);
  }
  auto latin1 = update::fetch_manifest(server.url("/latin1"));
  ASSERT_FALSE(latin1);
  EXPECT_TRUE(detail_of(latin1.error()).starts_with("manifest not utf8: ")) << detail_of(latin1.error());

  auto bad_url = update::fetch_manifest("::not a url");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().code, "EF-UPD-MANIFEST");
  EXPECT_FALSE(detail_of(bad_url.error()).empty());

  // The temporary server is destroyed at the end of this statement, leaving a port nothing listens
  // on; the refused connection surfaces as EF-NET-OFFLINE.
  std::uint16_t closed_port = HttpTestServer([](Exchange&) {}).port();
  auto offline = update::check_with_manifest("http://127.0.0.1:" + std::to_string(closed_port) + "/m", "0.3.0");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code, "EF-NET-OFFLINE");
}

}  // namespace
