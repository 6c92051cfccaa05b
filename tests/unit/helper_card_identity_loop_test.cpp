// The helper knows the card through a descriptor before it touches anything of it, and answers a card
// it cannot write with the card's own reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/helper_client.h"
#include "core/hexutil.h"
#include "core/process_run.h"
#include "core/segment_hasher.h"
#include "helper/card.h"
#include "helper/disk_facts.h"
#include "helper/unmount.h"
#include "support/helper_run.h"
#include "support/loop_card.h"
#include "support/mounted.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarnwick_core::Result;
using tarnwick_core::helper_client::PipeClient;
using tarnwick_test::HelperRun;
using tarnwick_test::LoopCard;
using tarnwick_test::Mounted;
using tarnwick_test::mounted_at;
using tarnwick_test::TempDir;

constexpr std::uint64_t card_bytes = LoopCard::card_bytes;

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
  return bytes;
}

template <class Card>
tarnwick_core::protocol::Ticket ticket_for(const TempDir& dir, const Card& card, const std::string& image) {
  return tarnwick_test::helper_ticket(dir, card.name(), card_bytes, image.size(),
                                      tarnwick_core::hexutil::sha256_hex(image));
}

// Hello, the image in frames, the read-back compared and "complete", as the program goes through them.
// A failure is the client's answer, which is the helper's own reason once the helper gave one.
Result<void> write_image(PipeClient& client, const std::string& image) {
  if (auto ok = client.hello(tarnwick_test::ticket_token); !ok) return ok;
  // The client cuts the image into frames itself.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
  if (auto ok = client.send_data(std::span(bytes, image.size()), [](std::uint64_t) {}); !ok) return ok;
  tarnwick_core::pipeline::SegmentHasher hasher(4 * 1024 * 1024);
  hasher.update(std::span(bytes, image.size()));
  const auto table = std::move(hasher).finish().table;
  auto hashes = client.exchange_segments(table, [](std::uint64_t) {});
  if (!hashes) return std::unexpected(hashes.error());
  if (*hashes != table.hashes) return tarnwick_core::fail("EF-VERIFY-MISMATCH", "read-back differs");
  if (auto done = client.finish({}); !done) return std::unexpected(done.error());
  return {};
}

// A card image holding one ext4 file system on the whole disk.
fs::path ext4_image(const fs::path& path) {
  tarnwick_test::write_file(path, "");
  fs::resize_file(path, card_bytes);
  tarnwick_test::make_ext4(path.string());
  return path;
}

// An image attached as a loop device (read-only, as a locked card shows, when asked) and detached
// at the end, unless it has gone to someone else meanwhile.
class AttachedImage {
 public:
  explicit AttachedImage(const fs::path& image, bool read_only = false) {
    std::vector<std::string> args{"-f", "--show", image.string()};
    if (read_only) args.insert(args.begin(), "-r");
    auto run = tarnwick_core::process::run_captured("losetup", args);
    if (run && run->exit.success()) node_ = run->out.substr(0, run->out.find('\n'));
  }
  ~AttachedImage() {
    if (!node_.empty()) (void)tarnwick_core::process::run_captured("losetup", {"-d", node_});
  }
  AttachedImage(const AttachedImage&) = delete;
  AttachedImage& operator=(const AttachedImage&) = delete;

  const std::string& node() const { return node_; }
  std::string name() const { return fs::path(node_).filename().string(); }
  // Takes this image out and puts `other` in its place under the same name, as a card changed in
  // its reader; false when another process took the name in between, which is then left alone.
  bool swap_to(const fs::path& other) {
    (void)tarnwick_core::process::run_captured("losetup", {"-d", node_});
    auto run = tarnwick_core::process::run_captured("losetup", {node_, other.string()});
    if (!run || !run->exit.success()) node_.clear();
    return !node_.empty();
  }

 private:
  std::string node_;
};

class HelperCardIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  }

  TempDir dir_;
};

// The card chosen is taken out and another put under its name before the write: the helper refuses
// it without unmounting anything of it or writing a byte. Nothing is unmounted either once the name
// stops showing the card half way through.
TEST_F(HelperCardIdentity, AnotherCardUnderTheChosenNameKeepsItsMountsAndIsRefused) {
  AttachedImage chosen(ext4_image(dir_ / "chosen.img"));
  ASSERT_FALSE(chosen.node().empty());
  const std::string image = patterned(2 * 1024 * 1024 + 5);
  const auto ticket = ticket_for(dir_, chosen, image);
  ASSERT_TRUE(ticket.diskseq.has_value());

  const fs::path other = ext4_image(dir_ / "other.img");
  if (!chosen.swap_to(other)) GTEST_SKIP() << "the loop device was taken by another process meanwhile";
  Mounted mount({"-t", "ext4", chosen.node()}, dir_ / "other card");
  ASSERT_TRUE(mounted_at(dir_ / "other card"));
  const std::string before = tarnwick_test::read_file(other);

  HelperRun helper(dir_, ticket, true);
  auto client = helper.connect();
  ASSERT_TRUE(client.has_value());
  auto hello = client->hello(tarnwick_test::ticket_token);
  ASSERT_FALSE(hello.has_value());
  EXPECT_EQ(hello.error().code, "EF-HELPER-MISMATCH") << hello.error().params.at("detail");
  EXPECT_EQ(helper.wait_for_exit(), 1);
  EXPECT_TRUE(mounted_at(dir_ / "other card"));
  EXPECT_TRUE(tarnwick_test::read_file(other) == before);

  auto unmounted = tarnwick_helper::unmount_card(tarnwick_helper::read_disk_facts(chosen.name()),
                                                 [] { return tarnwick_core::fail("EF-HELPER-MISMATCH", "changed"); });
  ASSERT_FALSE(unmounted.has_value());
  EXPECT_EQ(unmounted.error().code, "EF-HELPER-MISMATCH");
  EXPECT_TRUE(mounted_at(dir_ / "other card"));
}

// A locked card is refused before a byte is sent and before its file systems are taken away.
TEST_F(HelperCardIdentity, AWriteProtectedCardIsRefusedBeforeTheWrite) {
  AttachedImage locked(ext4_image(dir_ / "locked.img"), true);
  ASSERT_FALSE(locked.node().empty());
  Mounted mount({"-t", "ext4", "-o", "ro", locked.node()}, dir_ / "locked card");
  ASSERT_TRUE(mounted_at(dir_ / "locked card"));
  const std::string image = patterned(2 * 1024 * 1024 + 5);

  HelperRun helper(dir_, ticket_for(dir_, locked, image), true);
  auto client = helper.connect();
  ASSERT_TRUE(client.has_value());
  auto hello = client->hello(tarnwick_test::ticket_token);
  ASSERT_FALSE(hello.has_value());
  EXPECT_EQ(hello.error(), tarnwick_core::CoreError::make("EF-WRITE-IO").with("detail", "card is write-protected"));
  EXPECT_EQ(helper.wait_for_exit(), 1);
  EXPECT_TRUE(mounted_at(dir_ / "locked card"));
  tarnwick_test::run_captured({"umount", (dir_ / "locked card").string()}, {});

  // The session's own descriptor is held to the same.
  auto card = tarnwick_helper::Card::open(locked.node());
  ASSERT_FALSE(card.has_value());
  EXPECT_EQ(card.error().params.at("detail"), "card is write-protected");
}

// The card's storage ends before the image does: every try answers that the card is too small for
// it, never a broken connection.
TEST_F(HelperCardIdentity, ACardWhoseStorageRunsOutIsReportedAsSuch) {
  Mounted store({"-t", "tmpfs", "-o", "size=8m", "tarnwick-test"}, dir_ / "store");
  LoopCard card(dir_ / "store", card_bytes);
  ASSERT_TRUE(card.attached());
  const std::string image = patterned(24 * 1024 * 1024);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HelperRun helper(dir_, ticket_for(dir_, card, image), true);
    auto client = helper.connect();
    ASSERT_TRUE(client.has_value());
    auto written = write_image(*client, image);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, "EF-MEDIA-CAPACITY") << written.error().params.at("detail");
    EXPECT_EQ(helper.wait_for_exit(), 1);
  }
}

// Mount points are split from the other fields on blanks alone: one holding a form feed, a vertical
// tab and a carriage return is the card's own mount, unmounted before the card is written.
TEST_F(HelperCardIdentity, ACardMountedWhereTheNameHoldsControlCharactersIsWritten) {
  LoopCard card(dir_);
  ASSERT_TRUE(card.attached());
  const fs::path at = dir_ / "card\f\v\r end";
  tarnwick_test::make_ext4(card.node());
  Mounted mount({"-t", "ext4", card.node()}, at);
  ASSERT_TRUE(mounted_at(at));
  const std::string image = patterned(2 * 1024 * 1024 + 5);

  HelperRun helper(dir_, ticket_for(dir_, card, image), true);
  auto client = helper.connect();
  ASSERT_TRUE(client.has_value());
  auto written = write_image(*client, image);
  ASSERT_TRUE(written.has_value()) << written.error().code << ": " << written.error().params.at("detail");
  EXPECT_EQ(helper.wait_for_exit(), 0);
  EXPECT_FALSE(mounted_at(at));
  EXPECT_TRUE(tarnwick_test::read_file(dir_ / "card.img").compare(0, image.size(), image) == 0);
}

}  // namespace
