#pragma once

#include <cstddef>
#include <string>

#include "core/errors.h"

namespace tarnwick_app {

// Largest catalogue accepted, in bytes.
inline constexpr std::size_t catalog_max_bytes = 1048576;

// "https://" + the download server + the catalogue path.
std::string default_catalog_url();

// The catalogue text: the file named by TARNWICK_CATALOG_JSON when that is set to valid UTF-8,
// else the body at the default URL. Never reads more than one byte past the size limit, so an
// endless file or body is refused as too large instead of exhausting memory.
tarnwick_core::Result<std::string> catalog_text();

}  // namespace tarnwick_app
