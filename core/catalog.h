#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

// The device catalogue: which models can be set up by writing a card, and where their images lie.
namespace tarnwick_core::catalog {

struct ImageEntry {
  std::string kind;
  std::string version;
  std::optional<std::string> source;
  std::string file;
  std::string url;
  std::string format;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::uint64_t uncompressed_bytes = 0;
  std::string uncompressed_sha256;
  std::optional<std::string> note_key;

  bool operator==(const ImageEntry&) const = default;
};

struct Model {
  std::string id;
  std::string name_key;
  std::string jetpack;
  std::string l4t;
  std::uint64_t min_media_bytes = 0;
  std::vector<ImageEntry> images;

  // The first image whose kind equals `kind` byte for byte; nullptr when there is none.
  const ImageEntry* image_of_kind(std::string_view kind) const;

  bool operator==(const Model&) const = default;
};

struct Catalog {
  std::uint32_t schema = 0;
  std::string generated_at;
  std::vector<Model> models;

  bool operator==(const Catalog&) const = default;
};

// Reads and checks a catalogue document. `last_generated_at` is the stamp of the last accepted
// catalogue; a catalogue older than it is refused as stale.
// A name that stays inside the folder it is joined to: not empty, not "." or "..", and without
// "/", "\\" or NUL.
bool plain_file_name(std::string_view file);

Result<Catalog> parse_catalog(std::string_view text, const std::optional<std::string>& last_generated_at);

// Every key in declaration order; absent `source` and `note_key` as null.
json::Ordered to_json(const ImageEntry& image);
json::Ordered to_json(const Model& model);
json::Ordered to_json(const Catalog& catalog);

}  // namespace tarnwick_core::catalog
