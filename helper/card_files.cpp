/*
 * Writes setup files into a FAT file system on the card without mounting it. first_fat_partition
 * reads the MBR through a ReadAt callback, follows a protective entry into the GPT, and gives the
 * first partition start whose boot sector looks FAT. place_files checks every name, stages each
 * file in a private temporary folder, and copies it in with mcopy at node@@offset. It then settles
 * the card and reads each file back through mcopy, answering its SHA-256. Every mcopy run is
 * bracketed by check_node, so the name it opens must still reach the card held open.
 */
#include "helper/card_files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/hexutil.h"
#include "core/process_run.h"

namespace tarnwick_helper {

namespace {

namespace fs = std::filesystem;
using tarnwick_core::fail;
using tarnwick_core::protocol::InjectFileMsg;
using tarnwick_core::protocol::InjectHashMsg;

// Table offsets and start addresses are counted in 512-byte sectors here, whatever the card's
// logical block size.
constexpr std::uint64_t sector = 512;
constexpr std::uint8_t gpt_protective = 0xEE;
// Partition entries looked at in a GPT; real tables have 128.
constexpr std::uint32_t max_gpt_entries = 256;
using Sector = std::array<std::uint8_t, sector>;

// Walks from the last byte down, so the first byte ends lowest: {0x00, 0x08, 0x00, 0x00} gives
// 0x0800 = 2048.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

bool has_boot_signature(const Sector& s) { return s[510] == 0x55 && s[511] == 0xAA; }

// FAT12/16 name their kind at byte 54, FAT32 at byte 82.
bool looks_fat(const Sector& s) {
  auto says_fat = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(&s[at]), 3) == "FAT"; };
  return has_boot_signature(s) && (says_fat(54) || says_fat(82));
}

// The GPT header sits in the second sector, at byte 512. Its fields are the entries' first sector
// at 72, the entry count at 80 and the entry size at 84.
Result<std::vector<std::uint64_t>> gpt_starts(const ReadAt& read) {
  Sector header{};
  if (auto ok = read(sector, header); !ok) return std::unexpected(ok.error());
  if (std::string_view(reinterpret_cast<const char*>(header.data()), 8) != "EFI PART") {
    return fail("EF-WRITE-IO", "damaged partition table");
  }
  const std::uint64_t entries_lba = little_endian(std::span(header).subspan(72, 8));
  const auto count = static_cast<std::uint32_t>(little_endian(std::span(header).subspan(80, 4)));
  const auto entry_size = static_cast<std::uint32_t>(little_endian(std::span(header).subspan(84, 4)));
  // The size bound keeps the per-entry buffer small.
  if (entry_size < 128 || entry_size > 4096) return fail("EF-WRITE-IO", "damaged partition table");
  std::vector<std::uint64_t> starts;
  std::vector<std::uint8_t> entry(entry_size);
  // The cap keeps a header claiming millions of entries from driving millions of reads. Entry i is
  // read at entries_lba * 512 + i * entry_size: for lba 2, size 128 and i = 3, that is 1024 + 384
  // = 1408.
  for (std::uint32_t i = 0; i < std::min(count, max_gpt_entries); ++i) {
    if (auto ok = read(entries_lba * sector + std::uint64_t{i} * entry_size, entry); !ok) {
      return std::unexpected(ok.error());
    }
    // A zero type GUID (the first 16 bytes) marks an unused slot. The first sector at byte 32,
    // times 512, gives the byte offset.
    const bool unused = std::all_of(entry.begin(), entry.begin() + 16, [](std::uint8_t b) { return b == 0; });
    if (!unused) starts.push_back(little_endian(std::span(entry).subspan(32, 8)) * sector);
  }
  return starts;
}

Result<std::vector<std::uint64_t>> partition_starts(const ReadAt& read) {
  Sector mbr{};
  if (auto ok = read(0, mbr); !ok) return std::unexpected(ok.error());
  if (!has_boot_signature(mbr)) return fail("EF-WRITE-IO", "no partition table on the card");
  std::vector<std::uint64_t> starts;
  // Four 16-byte entries start at 446, with the type at byte 4 and the first sector at byte 8. A
  // protective entry hands the whole answer to the GPT, and any MBR starts gathered before it are
  // dropped.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto entry = std::span(mbr).subspan(446 + i * 16, 16);
    if (entry[4] == gpt_protective) return gpt_starts(read);
    const std::uint64_t first = little_endian(entry.subspan(8, 4));
    // Entries of type 0 or start 0 are empty. A start of 8192 gives 4194304.
    if (entry[4] != 0 && first != 0) starts.push_back(first * sector);
  }
  return starts;
}

// The image@@offset form lets the tool work on a file system inside a whole disk.
std::string image_at(const Card& card, std::uint64_t offset) { return card.node() + "@@" + std::to_string(offset); }

// Runs through env so that mcopy sees MTOOLS_SKIP_CHECK=1. A launch failure or a nonzero exit is
// "EF-WRITE-IO" with mcopy's error output; success answers its standard output.
Result<std::string> run_mcopy(const std::vector<std::string>& args) {
  std::vector<std::string> all{"MTOOLS_SKIP_CHECK=1", "mcopy"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = tarnwick_core::process::run_captured("env", all);
  if (!run) return fail("EF-WRITE-IO", "mcopy: " + run.error());
  if (!run->exit.success()) {
    return fail("EF-WRITE-IO", "mcopy " + tarnwick_core::process::describe(run->exit) + ": " + run->err);
  }
  return std::move(run->out);
}

// The tool opens the card by its name, so the name must reach this very card before and after it
// runs: then what it wrote and read is on the card, whatever came and went elsewhere.
Result<std::string> run_mcopy_on(const Card& card, const std::vector<std::string>& args) {
  if (auto ok = card.check_node(); !ok) return std::unexpected(ok.error());
  auto out = run_mcopy(args);
  if (auto ok = card.check_node(); !ok) return std::unexpected(ok.error());
  return out;
}

// A private folder for the files on their way to the card, removed with them.
class StagingDir {
 public:
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which place_files refuses.
  StagingDir() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-helper-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~StagingDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Result<void> copy_to_card(const Card& card, std::uint64_t offset, const StagingDir& staging, const InjectFileMsg& f) {
  const fs::path local = staging.path() / f.name;
  // The stream's state is checked only after close, so a failed open, write or flush all report.
  std::ofstream out(local, std::ios::binary | std::ios::trunc);
  out.write(f.text.data(), static_cast<std::streamsize>(f.text.size()));
  out.close();
  if (!out) return fail("EF-WRITE-IO", "cannot stage " + f.name);
  // -o lets an existing file of the same name be overwritten.
  auto copied = run_mcopy_on(card, {"-o", "-i", image_at(card, offset), local.string(), "::" + f.name});
  if (!copied) return std::unexpected(copied.error());
  return {};
}

}  // namespace

Result<std::uint64_t> first_fat_partition(const ReadAt& read) {
  auto starts = partition_starts(read);
  if (!starts) return std::unexpected(starts.error());
  for (std::uint64_t start : *starts) {
    Sector boot{};
    // A start whose boot sector cannot be read is passed over, not a failure.
    if (read(start, boot) && looks_fat(boot)) return start;
  }
  return fail("EF-WRITE-IO", "no FAT partition on the card for the setup files");
}

// One to 64 letters, digits, dots, underscores or dashes, not starting with a dot. With no slash
// allowed, the name stays one file in the staging folder and the card's root.
bool card_file_name_ok(std::string_view name) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  return !name.empty() && name.size() <= 64 && name.front() != '.' && std::ranges::all_of(name, plain);
}

Result<std::vector<InjectHashMsg>> place_files(Card& card, std::uint64_t offset,
                                               const std::vector<InjectFileMsg>& files) {
  // Every name is checked before anything is staged or copied, so a bad name leaves the card
  // untouched.
  for (const auto& f : files) {
    if (!card_file_name_ok(f.name)) return fail("EF-WRITE-IO", "unusable file name for the card: " + f.name);
  }
  StagingDir staging;
  if (staging.path().empty()) return fail("EF-WRITE-IO", "no staging folder for the setup files");
  for (const auto& f : files) {
    if (auto ok = copy_to_card(card, offset, staging, f); !ok) return std::unexpected(ok.error());
  }
  // Settling first makes the read-back come from the card rather than from memory.
  if (auto ok = card.settle(); !ok) return std::unexpected(ok.error());
  std::vector<InjectHashMsg> read_back;
  for (const auto& f : files) {
    // -n skips the overwrite prompt, and "-" sends the file to standard output, where it is
    // hashed.
    auto content = run_mcopy_on(card, {"-n", "-i", image_at(card, offset), "::" + f.name, "-"});
    if (!content) return std::unexpected(content.error());
    read_back.push_back({f.name, tarnwick_core::hexutil::sha256_hex(*content)});
  }
  return read_back;
}

}  // namespace tarnwick_helper
