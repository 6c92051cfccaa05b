#pragma once

#include <cstddef>
#include <string>

namespace tarnwick_test {

// A valid catalogue document with one card-written model whose image lies on the download host.
std::string catalog_json(const std::string& generated_at);

// The same document padded with trailing spaces to exactly `size` bytes.
std::string catalog_json_of_size(const std::string& generated_at, std::size_t size);

}  // namespace tarnwick_test
