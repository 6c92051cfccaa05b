#include "helper/card_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "helper/card.h"
#include "support/loop_card.h"
#include "support/temp_dir.h"

namespace {

using tarnwick_core::Result;
using tarnwick_helper::Card;
using tarnwick_helper::CardWriter;

// A card two blocks long takes a third: the two fit, the third fails as a full card, and that first
// fault is what every later call answers.
TEST(HelperCardWriter, ACardThatRunsOutKeepsWhatFitAndAnswersTheFirstFault) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  tarnwick_test::TempDir dir;
  tarnwick_test::LoopCard loop(dir, 2 * CardWriter::block_bytes);
  ASSERT_TRUE(loop.attached());
  auto card = Card::open(loop.node());
  ASSERT_TRUE(card.has_value()) << card.error().code;

  const std::vector<std::uint8_t> block(CardWriter::block_bytes, 0x3C);
  CardWriter writer(*card);
  Result<void> ok;
  for (int i = 0; i < 3 && ok; ++i) ok = writer.append(block);
  if (ok) ok = writer.finish();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().code, "EF-MEDIA-CAPACITY");
  EXPECT_EQ(writer.written(), 2 * CardWriter::block_bytes);

  auto again = writer.append(block);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ok.error());
  auto finished = writer.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), ok.error());
}

}  // namespace
