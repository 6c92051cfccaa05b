/*
 * Retrieves and judges the update manifest. fetch_manifest makes one GET with no redirects and
 * fixed waits, reads at most 1 MiB, rejects invalid UTF-8 and hands the text to parse_manifest,
 * which reads strict JSON into an UpdateManifest and checks both version fields and that files is
 * non-empty. evaluate_keys compares the running version with the manifest's and, when the manifest
 * is newer, picks the first platform key present and validates that file. check_with_manifest_keys
 * chains the two and returns both results.
 */
#include <algorithm>
#include <charconv>

#include "core/ascii.h"
#include "core/build_config.h"
#include "core/http.h"
#include "core/text.h"
#include "core/update.h"

namespace tarnwick_core::update {

namespace {

// 1 MiB, enforced against a declared length, while streaming the body, and on text given straight
// to parse_manifest.
constexpr std::size_t manifest_limit = 1'048'576;

// The manifest and each of its files are records; `files` itself is a map where a platform key
// given twice takes the later entry.
const std::vector<json::Path> manifest_records = {{}, {"files", "*"}};

#if defined(__APPLE__)
// These names appear only in the EF-UPD-PLATFORM message.
constexpr const char* os_name = "macos";
#else
constexpr const char* os_name = "linux";
#endif
#if defined(__aarch64__)
constexpr const char* arch_name = "aarch64";
#elif defined(__x86_64__)
constexpr const char* arch_name = "x86_64";
#else
constexpr const char* arch_name = "unknown";
#endif

// Accepts only a non-empty run of ASCII digits; leading zeros are fine ("007" is 7), and a value
// above 2^64 - 1 makes from_chars report result_out_of_range, giving none.
std::optional<std::uint64_t> decimal(std::string_view part) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::expected<ManifestFile, std::string> read_file_entry(const json::Value& value, const std::string& key) {
  // The "files.<key>" label names the entry in any error the field readers report; url, sha256 and
  // size are all required.
  auto fields = json::Fields::of(value, "files." + key);
  if (!fields) return std::unexpected(fields.error());
  auto url = fields->text("url");
  if (!url) return std::unexpected(url.error());
  auto sha256 = fields->text("sha256");
  if (!sha256) return std::unexpected(sha256.error());
  auto size = fields->number<std::uint64_t>("size");
  if (!size) return std::unexpected(size.error());
  return ManifestFile{*url, ascii::to_lower(*sha256), *size};
}

std::expected<UpdateManifest, std::string> read_manifest(const json::Value& value) {
  auto fields = json::Fields::of(value, "manifest");
  if (!fields) return std::unexpected(fields.error());
  UpdateManifest manifest;
  auto version = fields->text("version");
  if (!version) return std::unexpected(version.error());
  manifest.version = *version;
  // Each optional text field is written through a pointer to its slot; an error from opt_text
  // stops the whole read.
  for (auto [key, slot] : {std::pair{"pub_date", &manifest.pub_date}, std::pair{"notes", &manifest.notes},
                           std::pair{"min_version", &manifest.min_version}}) {
    auto text = fields->opt_text(key);
    if (!text) return std::unexpected(text.error());
    *slot = *text;
  }
  auto files = fields->object("files");
  if (!files) return std::unexpected(files.error());
  for (const auto& [key, entry] : (*files)->items()) {
    auto file = read_file_entry(entry, key);
    if (!file) return std::unexpected(file.error());
    manifest.files[key] = *file;
  }
  // rollback is stored as the raw JSON value whenever the key is present, unchecked.
  if (const json::Value* rollback = fields->present("rollback")) manifest.rollback = *rollback;
  return manifest;
}

std::string join(std::span<const std::string> keys, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += separator;
    out += keys[i];
  }
  return out;
}

Result<std::string> read_body(http::Response& response) {
  // The declared length is checked before anything is read, so an announced oversize body is
  // refused at once; otherwise buffers are read until a read of 0 bytes marks the end.
  if (auto declared = response.content_length(); declared && *declared > manifest_limit)
    return std::unexpected(manifest_err("manifest too large"));
  std::string body;
  std::vector<std::uint8_t> buffer(http::max_read);
  for (;;) {
    auto n = response.read(buffer);
    if (!n) return std::unexpected(manifest_err(n.error().message));
    if (*n == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // One byte past the limit settles it; the rest is never read.
    if (body.size() > manifest_limit) return std::unexpected(manifest_err("manifest too large"));
  }
}

}  // namespace

CoreError manifest_err(std::string detail) {
  return CoreError::make("EF-UPD-MANIFEST").with("detail", std::move(detail));
}

json::Ordered to_json(const UpdateCheck& check) {
  json::Ordered out = json::Ordered::object();
  out["available"] = check.available;
  out["current_version"] = check.current_version;
  out["latest_version"] = check.latest_version;
  out["notes"] = json::or_null(check.notes);
  out["pub_date"] = json::or_null(check.pub_date);
  out["forced"] = check.forced;
  out["file_key"] = json::or_null(check.file_key);
  out["size_bytes"] = json::or_null(check.size_bytes);
  return out;
}

const std::vector<std::string>& platform_keys() {
  static const std::vector<std::string> keys = {"darwin-aarch64-dmg"};
  return keys;
}

std::vector<std::string> allowed_hosts() { return {build_config::download_host, build_config::bucket_host}; }

std::optional<Version> parse_semver(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::string_view rest = trimmed;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const std::size_t dot = rest.find('.');
    auto number = decimal(rest.substr(0, dot));
    if (!number || numbers.size() == 3) return std::nullopt;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  numbers.resize(3, 0);
  return Version{numbers[0], numbers[1], numbers[2]};
}

Result<UpdateManifest> parse_manifest(std::string_view text) {
  if (text.size() > manifest_limit) return std::unexpected(manifest_err("manifest too large"));
  auto value = json::parse_strict(text, manifest_records);
  if (!value) return std::unexpected(manifest_err("manifest parse failed: " + value.error()));
  auto manifest = read_manifest(*value);
  if (!manifest) return std::unexpected(manifest_err("manifest parse failed: " + manifest.error()));
  // Both version fields are checked here, so a malformed manifest fails at parse time, before any
  // decision.
  if (!parse_semver(manifest->version))
    return std::unexpected(manifest_err("manifest version not semver: " + manifest->version));
  if (manifest->min_version && !parse_semver(*manifest->min_version))
    return std::unexpected(manifest_err("manifest min_version not semver: " + *manifest->min_version));
  if (manifest->files.empty()) return std::unexpected(manifest_err("manifest has no files"));
  return std::move(*manifest);
}

Result<UpdateManifest> fetch_manifest(const std::string& url) {
  http::Policy policy;
  // No redirect is followed, so the manifest must come from the given address itself; the
  // connection is capped at 10 seconds and each other wait at 30.
  policy.max_redirects = 0;
  policy.connect_limit = std::chrono::seconds(10);
  policy.head_wait = std::chrono::seconds(30);
  policy.read_wait = std::chrono::seconds(30);
  policy.whole_body_wait = std::chrono::seconds(30);
  auto response = http::get(url, policy);
  if (!response) {
    const auto& failure = response.error();
    // Being offline gets its own code, EF-NET-OFFLINE, rather than a manifest fault.
    if (failure.is_offline()) return fail("EF-NET-OFFLINE", failure.message);
    if (failure.kind == http::FailureKind::client_build)
      return std::unexpected(manifest_err("http client build failed: " + failure.message));
    return std::unexpected(manifest_err(failure.message));
  }
  // Any status but 200, other 2xx codes included, fails; the status is also attached as its own
  // "status" field.
  if (const int status = (*response)->status(); status != 200)
    return std::unexpected(
        manifest_err("manifest http status " + std::to_string(status)).with("status", std::to_string(status)));
  auto body = read_body(**response);
  if (!body) return std::unexpected(body.error());
  // UTF-8 is checked on the raw bytes before JSON parsing, so the error can give the offset of the
  // first bad sequence.
  if (auto bad = text::invalid_utf8_at(*body))
    return std::unexpected(manifest_err("manifest not utf8: invalid utf-8 sequence at byte " + std::to_string(*bad)));
  return parse_manifest(*body);
}

// The URL must be https with a host equal to one of allowed_hosts, the SHA-256 exactly 64 hex
// digits of either case, and the size non-zero. Scheme and host faults are EF-UPD-URL, the others
// EF-UPD-MANIFEST.
Result<void> validate_file(std::string_view key, const ManifestFile& file) {
  const std::string name(key);
  const auto host = http::https_host(file.url);
  if (!host) return fail("EF-UPD-URL", "file " + name + ": url not https");
  const auto hosts = allowed_hosts();
  if (std::find(hosts.begin(), hosts.end(), *host) == hosts.end())
    return fail("EF-UPD-URL", "file " + name + ": url host not allowed: " + file.url);
  const bool hex64 = file.sha256.size() == 64 && std::all_of(file.sha256.begin(), file.sha256.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
  if (!hex64) return std::unexpected(manifest_err("file " + name + ": sha256 malformed"));
  if (file.size == 0) return std::unexpected(manifest_err("file " + name + ": size is 0"));
  return {};
}

Result<UpdateCheck> evaluate_keys(const UpdateManifest& manifest, std::string_view current,
                                  std::span<const std::string> keys) {
  // Both versions are parsed again, since this takes any manifest and any current text.
  auto running = parse_semver(current);
  if (!running) return std::unexpected(manifest_err("current version not semver: " + std::string(current)));
  auto latest = parse_semver(manifest.version);
  if (!latest) return std::unexpected(manifest_err("manifest version not semver: " + manifest.version));

  UpdateCheck check;
  check.current_version = std::string(current);
  check.latest_version = manifest.version;
  check.notes = manifest.notes;
  check.pub_date = manifest.pub_date;
  // When the manifest is not newer, the check returns with available false and notes filled,
  // without looking at keys or files. Example: running "1.4.0" and manifest "v1.4" compare equal,
  // so no update.
  if (*latest <= *running) return check;

  if (keys.empty())
    return fail("EF-UPD-PLATFORM",
                std::string("no installer artifact for this platform (os=") + os_name + ", arch=" + arch_name + ")");
  // Keys are tried in preference order; an absent key is skipped, but the first present one is
  // final, and a failed validation ends the search instead of falling through to the next key.
  for (const auto& key : keys) {
    auto entry = manifest.files.find(key);
    if (entry == manifest.files.end()) continue;
    if (auto valid = validate_file(key, entry->second); !valid) return std::unexpected(valid.error());
    if (manifest.min_version) {
      auto floor = parse_semver(*manifest.min_version);
      if (!floor) return std::unexpected(manifest_err("manifest min_version not semver: " + *manifest.min_version));
      // Example: running 1.4.0 with min_version 1.4.1 gives forced true; running 1.4.1 gives
      // false.
      check.forced = *running < *floor;
    }
    check.available = true;
    check.file_key = key;
    check.size_bytes = entry->second.size;
    return check;
  }
  return fail("EF-UPD-NOFILE", "manifest " + manifest.version + " has none of the platform files: " + join(keys, ", "));
}

Result<std::pair<UpdateManifest, UpdateCheck>> check_with_manifest_keys(const std::string& url,
                                                                        std::string_view current,
                                                                        std::span<const std::string> keys) {
  auto manifest = fetch_manifest(url);
  if (!manifest) return std::unexpected(manifest.error());
  auto check = evaluate_keys(*manifest, current, keys);
  if (!check) return std::unexpected(check.error());
  return std::pair{std::move(*manifest), std::move(*check)};
}

Result<std::pair<UpdateManifest, UpdateCheck>> check_with_manifest(const std::string& url, std::string_view current) {
  return check_with_manifest_keys(url, current, platform_keys());
}

}  // namespace tarnwick_core::update
