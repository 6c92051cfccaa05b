/*
 * Reads a catalogue document into models and their images, checks it, and writes it back out as
 * ordered JSON. Each record is read field by field, and the first failure is kept as text that
 * becomes an EF-CATALOG-BAD message. parse_catalog then lowers the digests, refuses newer schemas
 * and catalogues older than the last accepted one, and checks each os and firmware-update image.
 * Error texts from nested lists gather their path, such as "models[0]: images[2]: ...".
 */
#include "core/catalog.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/ascii.h"
#include "core/build_config.h"
#include "core/http.h"

namespace tarnwick_core::catalog {

namespace {

using Error = std::string;
// Reading errors are plain text here; parse_catalog wraps them as EF-CATALOG-BAD.
template <class T>
using Read = std::expected<T, Error>;

// Keeps the first reading error of a record; later reads still run but are not reported.
class FirstError {
 public:
  template <class T>
  void take(Read<T> read, T& slot) {
    // After the first error, later values are not stored, even when they were read successfully.
    if (error_) return;
    if (read) {
      slot = std::move(*read);
    } else {
      error_ = std::move(read.error());
    }
  }
  template <class T>
  Read<T> result(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  std::optional<Error> error_;
};

// May be absent (read as empty) but not null.
Read<std::string> text_or_empty(const json::Fields& f, std::string_view key) {
  // An absent key gives an empty string. A key that is present but not a string, null included,
  // gives a wrong-kind error.
  const json::Value* v = f.find(key);
  if (!v) return std::string{};
  if (!v->is_string()) return std::unexpected(json::Fields::wrong_kind(*v, key, "a string"));
  return v->get<std::string>();
}

template <class T, class ReadOne>
Read<std::vector<T>> read_list(const json::Fields& f, std::string_view key, ReadOne read_one) {
  auto array = f.array(key);
  if (!array) return std::unexpected(array.error());
  std::vector<T> out;
  out.reserve((*array)->size());
  for (const json::Value& element : **array) {
    auto item = read_one(element);
    if (!item) {
      // Every earlier element was pushed, so out.size() is the failing index: a failing third
      // image reads "images[2]: ...", and the model list prefixes that again.
      return std::unexpected(std::string(key) + "[" + std::to_string(out.size()) + "]: " + item.error());
    }
    out.push_back(std::move(*item));
  }
  return out;
}

Read<ImageEntry> read_image(const json::Value& value) {
  auto f = json::Fields::of(value, "struct ImageEntry");
  if (!f) return std::unexpected(f.error());
  ImageEntry e;
  FirstError first;
  first.take(f->text("kind"), e.kind);
  first.take(f->text("version"), e.version);
  // Only source and note_key may be absent; every other image field is required.
  first.take(f->opt_text("source"), e.source);
  first.take(f->text("file"), e.file);
  first.take(f->text("url"), e.url);
  first.take(f->text("format"), e.format);
  first.take(f->text("sha256"), e.sha256);
  first.take(f->number<std::uint64_t>("size_bytes"), e.size_bytes);
  first.take(f->number<std::uint64_t>("uncompressed_bytes"), e.uncompressed_bytes);
  first.take(f->text("uncompressed_sha256"), e.uncompressed_sha256);
  first.take(f->opt_text("note_key"), e.note_key);
  return first.result(std::move(e));
}

Read<Model> read_model(const json::Value& value) {
  auto f = json::Fields::of(value, "struct Model");
  if (!f) return std::unexpected(f.error());
  Model m;
  FirstError first;
  first.take(f->text("id"), m.id);
  first.take(f->text("name_key"), m.name_key);
  first.take(text_or_empty(*f, "jetpack"), m.jetpack);
  first.take(text_or_empty(*f, "l4t"), m.l4t);
  first.take(f->number<std::uint64_t>("min_media_bytes"), m.min_media_bytes);
  first.take(read_list<ImageEntry>(*f, "images", read_image), m.images);
  return first.result(std::move(m));
}

// The objects read as records; unknown keys' values are skipped without judging their keys.
const std::vector<json::Path> catalog_records = {{}, {"models", "[]"}, {"models", "[]", "images", "[]"}};

Read<Catalog> read_catalog(std::string_view text) {
  // catalog_records names the objects parsed as records: the root, each model and each image.
  auto value = json::parse_strict(text, catalog_records);
  if (!value) return std::unexpected(value.error());
  auto f = json::Fields::of(*value, "struct Catalog");
  if (!f) return std::unexpected(f.error());
  Catalog c;
  FirstError first;
  first.take(f->number<std::uint32_t>("schema"), c.schema);
  first.take(f->text("generated_at"), c.generated_at);
  first.take(read_list<Model>(*f, "models", read_model), c.models);
  return first.result(std::move(c));
}

// Digests compare byte for byte with the lower-case ones that downloads compute.
void lower_digests(Catalog& c) {
  for (Model& m : c.models) {
    for (ImageEntry& e : m.images) {
      e.sha256 = ascii::to_lower(e.sha256);
      e.uncompressed_sha256 = ascii::to_lower(e.uncompressed_sha256);
    }
  }
}

// For an os image of 10 GiB uncompressed, the model needs at least 12 GiB of media.
constexpr std::uint64_t media_headroom = 2147483648ULL;  // 2 GiB beyond the image

bool host_allowed(std::string_view url) {
  const auto host = http::https_host(url);
  const std::array<std::string_view, 3> allowed = {build_config::vendor_host, build_config::bucket_host,
                                                   build_config::download_host};
  // A URL for which https_host gives no host is refused, as is any host outside the three
  // configured ones.
  return host && std::ranges::find(allowed, *host) != allowed.end();
}

bool is_digest(std::string_view s) {
  // Only lower-case hex passes, which is why parse_catalog lowers the digests before checking
  // them.
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamping keeps a huge uncompressed size from wrapping below the floor and passing the media
  // check.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<void> check_image(const Model& model, const ImageEntry& e) {
  const std::string bad = "EF-CATALOG-BAD";
  // The first failing check gives the message; later checks are not tried.
  if (e.format != "zip-single") return fail(bad, "unsupported format: " + e.format);
  if (!host_allowed(e.url)) return fail(bad, "url host not allowed: " + e.url);
  if (!plain_file_name(e.file)) return fail(bad, "bad file field: " + e.file);
  if (!is_digest(e.sha256) || !is_digest(e.uncompressed_sha256)) return fail(bad, "bad sha256 field");
  // Only os images must fit the model's media with the headroom added.
  if (e.kind == "os" && model.min_media_bytes < saturating_add(e.uncompressed_bytes, media_headroom)) {
    return fail(bad, "min_media_bytes below technical floor (uncompressed + 2GiB)");
  }
  return {};
}

Result<void> check_images(const Catalog& c) {
  for (const Model& m : c.models) {
    for (const ImageEntry& e : m.images) {
      // Images of other kinds pass unchecked.
      if (e.kind != "os" && e.kind != "firmware-update") continue;
      if (auto ok = check_image(m, e); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

// The explicit length 3 makes the NUL part of the searched set; a plain literal would end at it.
bool plain_file_name(std::string_view file) {
  // A NUL would cut the path short at the system call, so the name must not hold one either.
  return !file.empty() && file != "." && file != ".." &&
         file.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

const ImageEntry* Model::image_of_kind(std::string_view kind) const {
  // Projecting on kind compares whole strings, so "os" does not match "os-extra".
  auto it = std::ranges::find(images, kind, &ImageEntry::kind);
  return it == images.end() ? nullptr : &*it;
}

Result<Catalog> parse_catalog(std::string_view text, const std::optional<std::string>& last_generated_at) {
  auto read = read_catalog(text);
  if (!read) return fail("EF-CATALOG-BAD", read.error());
  Catalog c = std::move(*read);
  // Lowering comes before the digest checks, so upper-case digests in the document are accepted.
  lower_digests(c);
  // Schemas 0 and 1 are read; anything larger is refused with its number.
  if (c.schema > 1) {
    return std::unexpected(CoreError::make("EF-CATALOG-SCHEMA").with("schema", std::to_string(c.schema)));
  }
  // Stamps compare as strings, byte by byte, and an equal stamp is accepted.
  if (last_generated_at && c.generated_at < *last_generated_at) {
    return std::unexpected(
        CoreError::make("EF-CATALOG-STALE").with("got", c.generated_at).with("last", *last_generated_at));
  }
  // Only the first failing image is reported.
  if (auto ok = check_images(c); !ok) return std::unexpected(ok.error());
  return c;
}

json::Ordered to_json(const ImageEntry& e) {
  json::Ordered out = json::Ordered::object();
  out["kind"] = e.kind;
  out["version"] = e.version;
  // Absent optionals are written as null, so every key is always present.
  out["source"] = json::or_null(e.source);
  out["file"] = e.file;
  out["url"] = e.url;
  out["format"] = e.format;
  out["sha256"] = e.sha256;
  out["size_bytes"] = e.size_bytes;
  out["uncompressed_bytes"] = e.uncompressed_bytes;
  out["uncompressed_sha256"] = e.uncompressed_sha256;
  out["note_key"] = json::or_null(e.note_key);
  return out;
}

json::Ordered to_json(const Model& m) {
  json::Ordered images = json::Ordered::array();
  for (const ImageEntry& e : m.images) images.push_back(to_json(e));
  json::Ordered out = json::Ordered::object();
  out["id"] = m.id;
  out["name_key"] = m.name_key;
  out["jetpack"] = m.jetpack;
  out["l4t"] = m.l4t;
  out["min_media_bytes"] = m.min_media_bytes;
  out["images"] = std::move(images);
  return out;
}

json::Ordered to_json(const Catalog& c) {
  json::Ordered models = json::Ordered::array();
  for (const Model& m : c.models) models.push_back(to_json(m));
  json::Ordered out = json::Ordered::object();
  out["schema"] = c.schema;
  out["generated_at"] = c.generated_at;
  out["models"] = std::move(models);
  return out;
}

}  // namespace tarnwick_core::catalog
