/*
 * Checks that an error's named parameters keep only the last value given for a key and list keys
 * in byte order, that a copy made from a const error leaves it alone, and that hex text and
 * SHA-256 digests agree whether the data comes whole or in pieces.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/hexutil.h"

namespace {

using tarnwick_core::CoreError;

TEST(CoreError, LaterValueReplacesEarlierAndKeysIterateInByteOrder) {
  CoreError e = CoreError::make("EF-NET-OFFLINE");
  EXPECT_TRUE(e.params.empty());

  // "detail" is set twice, so three keys remain and only "b" is kept.
  e = CoreError::make("EF-PREFLIGHT-MEMORY").with("need", "8").with("got", "4").with("detail", "a").with("detail", "b");
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.params) keys.push_back(k);
  // Byte order puts "detail", "got", "need" ahead of the order they were added in.
  EXPECT_EQ(keys, (std::vector<std::string>{"detail", "got", "need"}));
  EXPECT_EQ(e.params.at("detail"), "b");
}

TEST(CoreError, WithOnAConstErrorLeavesTheOriginal) {
  const CoreError base = CoreError::make("EF-DL-IO").with("detail", "first");
  CoreError changed = base.with("detail", "second");
  EXPECT_EQ(base.params.at("detail"), "first");
  EXPECT_EQ(changed.params.at("detail"), "second");
}

TEST(Hex, EncodesEachByteAsTwoLowerCaseDigits) {
  const std::vector<std::uint8_t> bytes{0, 15, 160, 255};
  // Worked bytes: 0 gives "00", 15 gives "0f", 160 gives "a0" and 255 gives "ff".
  EXPECT_EQ(tarnwick_core::hexutil::hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(tarnwick_core::hexutil::hex_encode(std::vector<std::uint8_t>{}), "");
}

TEST(Hex, Sha256MatchesKnownDigestsInOneOrManyPieces) {
  using tarnwick_core::hexutil::sha256_hex;
  EXPECT_EQ(sha256_hex(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view{"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  tarnwick_core::hexutil::Sha256 pieces;
  pieces.update(std::string_view{"a"});
  EXPECT_EQ(pieces.hex(), sha256_hex(std::string_view{"a"}));  // reading the digest does not end the hash
  // This second piece must still count after hex() was read.
  pieces.update(std::string_view{"bc"});
  EXPECT_EQ(pieces.hex(), sha256_hex(std::string_view{"abc"}));
}

}  // namespace
