#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/protocol.h"
#include "helper/card.h"

// The setup files on the card: written into the first FAT partition of the image just written,
// without mounting it, and read back from the card.
namespace tarnwick_helper {

// Reads `out.size()` bytes at a byte offset of the card.
using ReadAt = std::function<Result<void>(std::uint64_t, std::span<std::uint8_t>)>;

// Byte offset of the first partition, in table order (MBR, or GPT behind a protective MBR), whose
// boot sector is a FAT one; none is "EF-WRITE-IO".
Result<std::uint64_t> first_fat_partition(const ReadAt& read);

// A plain name that the card's file system keeps as it is.
bool card_file_name_ok(std::string_view name);

// Places the files in the FAT file system at `offset` and answers what was read back of each.
Result<std::vector<tarnwick_core::protocol::InjectHashMsg>> place_files(
    Card& card, std::uint64_t offset, const std::vector<tarnwick_core::protocol::InjectFileMsg>& files);

}  // namespace tarnwick_helper
