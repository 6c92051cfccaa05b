/*
 * Tests InjectPreset's validate, is_empty and files for one model. validate reports the first
 * failing rule as an EF-INJECT-INVALID error with a single detail param. The helpers network,
 * claim and api each build a preset with one section set, and later tests combine sections by
 * copying one optional member into another.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/inject.h"

namespace {

using namespace tarnwick_core::inject;
using tarnwick_core::protocol::InjectFileMsg;
using Text = std::optional<std::string>;

constexpr const char* pi = "raspberry-pi-5-8gb";

InjectPreset network(Text ssid, Text psk, Text country) {
  NetworkPreset n;
  n.wifi_ssid = std::move(ssid);
  n.wifi_psk = std::move(psk);
  n.country = std::move(country);
  InjectPreset p;
  p.network = n;
  return p;
}

InjectPreset claim(Text org, Text code) {
  ClaimPreset c;
  c.organization_id = std::move(org);
  c.confirm_code = std::move(code);
  InjectPreset p;
  p.claim = c;
  return p;
}

InjectPreset api(std::string base) {
  InjectPreset p;
  p.api_base = std::move(base);
  return p;
}

// Turns a validate result into "ok" or its detail text, asserting on the way that a failure uses
// the one code and exactly one param.
std::string verdict(const InjectPreset& p, std::string_view model = pi) {
  auto r = p.validate(model);
  if (r) return "ok";
  EXPECT_EQ(r.error().code, "EF-INJECT-INVALID");
  EXPECT_EQ(r.error().params.size(), 1u);
  return r.error().params.at("detail");
}

TEST(InjectValidate, FirstFailingCheckDecides) {
  const std::string ssid_required = "network.wifi_ssid required";
  const std::string bad_country = "network.country must match ^[A-Z]{2}$";
  const std::string both = "claim requires both organization_id and confirm_code";
  const std::string six = "claim.confirm_code must be 6 digits";
  const std::string https = "api_base must be https (localhost excepted)";
  const std::pair<InjectPreset, std::string> cases[] = {
      {InjectPreset{}, "ok"},
      {network(std::nullopt, "secret", std::nullopt), ssid_required},
      {network(std::nullopt, std::nullopt, "US"), ssid_required},
      {network(" \t", std::nullopt, std::nullopt), "ok"},
      {network(std::nullopt, std::nullopt, "  "), bad_country},
      {network(std::nullopt, std::nullopt, ""), "ok"},
      {network("Home", std::nullopt, "us"), bad_country},
      {network("Home", std::nullopt, "USA"), bad_country},
      {network("Home", std::nullopt, "U"), bad_country},
      {network("Home", std::nullopt, "DE"), "ok"},
      {network(std::string(32, 'x'), std::nullopt, std::nullopt), "ok"},
      {network(std::string(33, 'x'), std::nullopt, std::nullopt), "network.wifi_ssid longer than 32 chars"},
      {network(
           [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += "é";
             return s;
           }(),
           std::nullopt, std::nullopt),
       "ok"},
      {network(std::string(33, 'x'), std::nullopt, "zz"), "network.wifi_ssid longer than 32 chars"},
      {api("HTTPS://x"), https},
      {api("http://10.0.0.5"), https},
      {api("/"), https},
      {api("https://"), "ok"},
      {api("  http://localhost:8080/ "), "ok"},
      {api("http://127.0.0.10"), "ok"},
      {api(" \n"), "ok"},
      {claim("org", "  "), both},
      {claim(std::nullopt, "123456"), both},
      {claim(" ", std::nullopt), "ok"},
      {claim("org", "12345"), six},
      {claim("org", " 123456"), six},
      {claim("org", "１２３４５６"), six},
      {claim("org", "123456"), "ok"},
  };
  for (const auto& [preset, expected] : cases) {
    // Prints the preset as JSON on failure so the failing row can be told apart.
    EXPECT_EQ(verdict(preset), expected) << tarnwick_core::json::write(to_json(preset));
  }
  // The model comes first, even for an empty preset and before any other fault.
  for (const char* other : {"orin-nano-super-devkit", "", "RASPBERRY-PI-5-8GB"}) {
    // The model match is exact: the uppercase spelling of the Pi id is refused like the empty one.
    EXPECT_EQ(verdict(InjectPreset{}, other), "inject preset applies to Pi models only");
    EXPECT_EQ(verdict(api("ftp://x"), other), "inject preset applies to Pi models only");
  }
  // Network before server address before claim.
  InjectPreset all = network(std::nullopt, "p", std::nullopt);
  all.api_base = "ftp://x";
  all.claim = claim("o", std::nullopt).claim;
  EXPECT_EQ(verdict(all), ssid_required);
  all.network.reset();
  EXPECT_EQ(verdict(all), https);
  all.api_base.reset();
  EXPECT_EQ(verdict(all), both);
}

// Text made only of whitespace, including U+3000, counts as blank; one non-blank field anywhere
// makes the preset non-empty.
TEST(InjectEmpty, EveryTextBlank) {
  EXPECT_TRUE(InjectPreset{}.is_empty());
  InjectPreset blanks = network(" ", "", "\t");
  blanks.api_base = " ";
  blanks.claim = claim("", " ").claim;
  blanks.identity = IdentityPreset{};
  blanks.identity->serial = "\u3000";
  EXPECT_TRUE(blanks.is_empty());
  blanks.identity->mac = "aa:bb";
  EXPECT_FALSE(blanks.is_empty());
}

TEST(InjectFiles, ExactBytesInAlphabeticalKeyOrder) {
  InjectPreset p = network("Home \"5G\"\\ ", "p\b\t\n\f\r\x01\x1f/é", " ");
  p.identity = IdentityPreset{};
  p.identity->serial = "SN-1";
  p.identity->mac = "  ";
  p.api_base = " http://localhost:8080// ";
  p.claim = claim(" org ", "123456").claim;
  const std::vector<InjectFileMsg> expected = {
      {"identity.json", R"({"model":"raspberry-pi-5-8gb","serial":"SN-1"})"},
      {"network.json", R"({"wifi_psk":"p\b\t\n\f\r\u0001\u001f/é","wifi_ssid":"Home \"5G\"\\ "})"},
      {"api_base.txt", "http://localhost:8080\n"},
      {"claim.json", R"({"confirm_code":"123456","organization_id":" org "})"},
  };
  EXPECT_EQ(p.files(pi), expected);
}

TEST(InjectFiles, IdentityAlwaysFirstAndOthersOnlyWhenSet) {
  // identity.json, holding at least the model, is written even for an empty preset.
  EXPECT_EQ(InjectPreset{}.files("m"), (std::vector<InjectFileMsg>{{"identity.json", R"({"model":"m"})"}}));
  InjectPreset p = claim(" ", "");
  p.network = NetworkPreset{};
  p.api_base = "https://";
  // A blank claim and an empty network section write no file, and api_base "/" reduces to a bare
  // newline.
  EXPECT_EQ(p.files("m"),
            (std::vector<InjectFileMsg>{{"identity.json", R"({"model":"m"})"}, {"api_base.txt", "https://\n"}}));
  EXPECT_EQ(api("/").files("m").back(), (InjectFileMsg{"api_base.txt", "\n"}));
  IdentityPreset id;
  id.mac = "aa";
  id.serial = "zz";
  InjectPreset with_id;
  with_id.identity = id;
  EXPECT_EQ(with_id.files("m")[0].text, R"({"mac":"aa","model":"m","serial":"zz"})");
}

TEST(InjectInvalid, MakesTheErrorRecord) {
  // invalid(detail) builds the same record that validate reports.
  EXPECT_EQ(invalid("x"), tarnwick_core::CoreError::make("EF-INJECT-INVALID").with("detail", "x"));
}

}  // namespace
