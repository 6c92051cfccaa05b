#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/enumerate_macos.h"
#include "core/helper_client.h"
#include "core/hexutil.h"
#include "core/process_run.h"
#include "core/segment_hasher.h"
#include "core/ticket.h"
#include "helper/disk_facts.h"
#include "helper/unmount.h"
#include "support/child_process.h"
#include "support/helper_run.h"
#include "support/mounted.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarnwick_core::helper_client::PipeClient;
using tarnwick_core::protocol::InjectFileMsg;
using tarnwick_core::protocol::Ticket;
using tarnwick_test::HelperRun;
using tarnwick_test::make_ext4;
using tarnwick_test::Mounted;
using tarnwick_test::mounted_at;
using tarnwick_test::TempDir;

constexpr std::uint64_t card_bytes = 32 * 1024 * 1024;
constexpr std::uint8_t card_fill = 0x5A;
constexpr std::uint32_t fat_first_sector = 2048;
constexpr std::uint32_t fat_sectors = 28672;  // 14 MiB, ending at 15 MiB
constexpr std::uint64_t image_bytes = 16 * 1024 * 1024 + 4321;
constexpr std::uint64_t test_segment_len = 4 * 1024 * 1024;
const std::string& token = tarnwick_test::ticket_token;

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto run = tarnwick_core::process::run_captured(program, args);
  if (!run) ADD_FAILURE() << program << ": " << run.error();
  if (run && !run->exit.success()) ADD_FAILURE() << program << ": " << run->err;
  return run ? run->out : "";
}

// An MBR with one FAT32 (LBA) partition.
void write_partition_table(const fs::path& path, std::uint32_t first, std::uint32_t count) {
  std::string mbr(512, '\0');
  mbr[446 + 4] = 0x0c;
  for (int i = 0; i < 4; ++i) {
    mbr[446 + 8 + i] = static_cast<char>(first >> (8 * i));
    mbr[446 + 12 + i] = static_cast<char>(count >> (8 * i));
  }
  mbr[510] = static_cast<char>(0x55);
  mbr[511] = static_cast<char>(0xAA);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.write(mbr.data(), static_cast<std::streamsize>(mbr.size()));
}

// A card image: partition table, a FAT file system, and patterned bytes after it up to an odd end.
std::string make_image(const fs::path& path) {
  std::string bytes(image_bytes, '\0');
  for (std::uint64_t i = std::uint64_t{fat_first_sector + fat_sectors} * 512; i < image_bytes; ++i) {
    bytes[i] = static_cast<char>(i * 131 + 7);
  }
  tarnwick_test::write_file(path, bytes);
  write_partition_table(path, fat_first_sector, fat_sectors);
  run_ok("mkfs.vfat", {"-n", "TWBOOT", "--offset", std::to_string(fat_first_sector), path.string(),
                       std::to_string(fat_sectors / 2)});
  return tarnwick_test::read_file(path);
}

// A card filled with a known byte and a partition table, attached with its partitions as a loop
// device for the test's lifetime and always detached after.
class LoopCard {
 public:
  explicit LoopCard(const TempDir& dir) : backing_(dir / "card.img") {
    tarnwick_test::write_file(backing_, std::string(card_bytes, static_cast<char>(card_fill)));
    write_partition_table(backing_, fat_first_sector, fat_sectors);
    std::string node = run_ok("losetup", {"-f", "-P", "--show", backing_.string()});
    while (!node.empty() && node.back() == '\n') node.pop_back();
    node_ = node;
  }
  ~LoopCard() {
    if (!node_.empty()) run_ok("losetup", {"-d", node_});
  }
  LoopCard(const LoopCard&) = delete;
  LoopCard& operator=(const LoopCard&) = delete;

  std::string name() const { return fs::path(node_).filename().string(); }
  bool attached() const { return node_.starts_with("/dev/loop"); }
  std::string bytes() const { return tarnwick_test::read_file(backing_); }
  const fs::path& backing() const { return backing_; }

 private:
  fs::path backing_;
  std::string node_;
};

Ticket ticket_for(const TempDir& dir, const std::string& disk_name, const std::string& image_sha256) {
  return tarnwick_test::helper_ticket(dir, disk_name, card_bytes, image_bytes, image_sha256);
}

tarnwick_core::pipeline::SegmentTable segments_of(const std::string& image) {
  tarnwick_core::pipeline::SegmentHasher hasher(test_segment_len);
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
  return std::move(hasher).finish().table;
}

std::string card_file(const fs::path& card, const std::string& name) {
  return run_ok("env",
                {"MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i",
                 card.string() + "@@" + std::to_string(std::uint64_t{fat_first_sector} * 512), "::" + name, "-"});
}

// A whole disk of this machine with a medium that is neither removable nor a loop device, if there is one.
std::optional<std::string> fixed_disk_name() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("loop") || fs::exists(entry.path() / "partition") ||
        fs::canonical(entry.path(), ec).string().find("/usb") != std::string::npos) {
      continue;
    }
    const bool has_medium = !tarnwick_test::read_file(entry.path() / "size").starts_with("0");
    if (has_medium && tarnwick_test::read_file(entry.path() / "removable").starts_with("0")) return name;
  }
  return std::nullopt;
}

class HelperWriteLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    card_.emplace(dir_);
    ASSERT_TRUE(card_->attached());
    image_ = make_image(dir_ / "image.img");
  }

  TempDir dir_;
  std::optional<LoopCard> card_;
  std::string image_;
};

TEST_F(HelperWriteLoop, WritesVerifiesAndPlacesTheSetupFiles) {
  const Ticket ticket = ticket_for(dir_, card_->name(), tarnwick_core::hexutil::sha256_hex(image_));
  HelperRun helper(dir_, ticket, true);
  auto client = helper.connect();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->hello(token).has_value());

  std::vector<std::uint64_t> written;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image_.data());
  for (std::size_t at = 0; at < image_.size(); at += tarnwick_core::helper_client::max_data_frame) {
    const std::size_t n = std::min(tarnwick_core::helper_client::max_data_frame, image_.size() - at);
    auto sent = client->send_data(std::span(bytes + at, n), [&](std::uint64_t w) { written.push_back(w); });
    ASSERT_TRUE(sent.has_value()) << sent.error().code;
  }
  // 17 frames: a poll after every fourth, answered with what is on the card by then, which never
  // runs ahead of what was sent.
  constexpr std::uint64_t mib = 1024 * 1024;
  ASSERT_EQ(written.size(), 4u);
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_LE(written[i], (i + 1) * 4 * mib);
    if (i > 0) {
      EXPECT_GE(written[i], written[i - 1]);
    }
  }

  const auto table = segments_of(image_);
  std::uint64_t last_read = 0;
  auto hashes = client->exchange_segments(table, [&](std::uint64_t r) { last_read = r; });
  ASSERT_TRUE(hashes.has_value()) << hashes.error().params.at("detail");
  EXPECT_EQ(*hashes, table.hashes);
  EXPECT_EQ(table.hashes.size(), 5u);
  EXPECT_EQ(last_read, image_bytes);

  const std::vector<InjectFileMsg> files{{"identity.json", "{\"model\":\"raspberry-pi-5-8gb\"}"},
                                         {"api_base.txt", "https://api.example\n"}};
  auto placed = client->finish(files);
  ASSERT_TRUE(placed.has_value()) << placed.error().params.at("detail");
  ASSERT_EQ(placed->size(), 2u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*placed)[i].name, files[i].name);
    EXPECT_EQ((*placed)[i].sha256, tarnwick_core::hexutil::sha256_hex(files[i].text));
  }
  EXPECT_EQ(helper.wait_for_exit(), 0);

  // The card holds the image outside the file system that took the files, then its old bytes.
  const std::string on_card = card_->bytes();
  const std::size_t fat_end = std::size_t{fat_first_sector + fat_sectors} * 512;
  EXPECT_TRUE(on_card.compare(0, 512, image_, 0, 512) == 0);
  EXPECT_TRUE(on_card.compare(fat_end, image_bytes - fat_end, image_, fat_end, image_bytes - fat_end) == 0);
  EXPECT_EQ(on_card.find_first_not_of(static_cast<char>(card_fill), image_bytes), std::string::npos);
  for (const auto& f : files) EXPECT_EQ(card_file(card_->backing(), f.name), f.text);
}

TEST_F(HelperWriteLoop, CompletesWithoutSetupFilesOnAnImageWithoutPartitions) {
  std::string raw(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7 + i / 4096);
  Ticket ticket = ticket_for(dir_, card_->name(), tarnwick_core::hexutil::sha256_hex(raw));
  ticket.expect_bytes = raw.size();
  HelperRun helper(dir_, ticket, true);
  auto client = helper.connect();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->hello(token).has_value());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  ASSERT_TRUE(client->send_data(std::span(bytes, raw.size()), [](std::uint64_t) {}).has_value());
  const auto table = segments_of(raw);
  auto hashes = client->exchange_segments(table, [](std::uint64_t) {});
  ASSERT_TRUE(hashes.has_value());
  EXPECT_EQ(*hashes, table.hashes);
  auto placed = client->finish({});
  ASSERT_TRUE(placed.has_value());
  EXPECT_TRUE(placed->empty());
  EXPECT_EQ(helper.wait_for_exit(), 0);
  const std::string on_card = card_->bytes();
  EXPECT_TRUE(on_card.compare(0, raw.size(), raw) == 0);
  EXPECT_EQ(on_card.find_first_not_of(static_cast<char>(card_fill), raw.size()), std::string::npos);
}

TEST_F(HelperWriteLoop, AWrongByteInTheLastPartialBlockShowsInTheLastSegmentAlone) {
  // The card receives the image with its very last byte changed, past the last whole block; the
  // program's table is that of the right image.
  std::string sent = image_;
  sent.back() = static_cast<char>(sent.back() ^ 0x01);
  const Ticket ticket = ticket_for(dir_, card_->name(), tarnwick_core::hexutil::sha256_hex(image_));
  HelperRun helper(dir_, ticket, true);
  auto client = helper.connect();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->hello(token).has_value());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sent.data());
  ASSERT_TRUE(client->send_data(std::span(bytes, sent.size()), [](std::uint64_t) {}).has_value());
  const auto table = segments_of(image_);
  auto hashes = client->exchange_segments(table, [](std::uint64_t) {});
  ASSERT_TRUE(hashes.has_value());
  ASSERT_EQ(hashes->size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*hashes)[i], table.hashes[i]) << i;
  EXPECT_EQ((*hashes)[4], segments_of(sent).hashes[4]);
  EXPECT_NE((*hashes)[4], table.hashes[4]);
  (void)client->finish({});
  EXPECT_EQ(helper.wait_for_exit(), 0);
  // The partial block was merged into what the card held: nothing after the image changed.
  const std::string on_card = card_->bytes();
  EXPECT_TRUE(on_card.compare(0, sent.size(), sent) == 0);
  EXPECT_EQ(on_card.find_first_not_of(static_cast<char>(card_fill), sent.size()), std::string::npos);
}

TEST_F(HelperWriteLoop, RefusesWhatTheTicketDoesNotAllow) {
  const Ticket good = ticket_for(dir_, card_->name(), tarnwick_core::hexutil::sha256_hex(image_));
  auto changed = [&](auto change) {
    Ticket t = good;
    change(t);
    return t;
  };
  struct Case {
    std::string what;
    Ticket ticket;
    bool loops_allowed;
    std::string token;
    std::string code;
  };
  const Case cases[] = {
      {"wrong token", good, true, std::string(64, '8'), "EF-HELPER-DENIED"},
      // Its lifetime is over at once: a ticket dated before this process began would not be its own.
      {"expired ticket", changed([](Ticket& t) { t.ttl_secs = 0; }), true, token, "EF-HELPER-DENIED"},
      {"another card", changed([](Ticket& t) { *t.device.capacity_bytes += 512; }), true, token, "EF-HELPER-MISMATCH"},
      {"another card of the same size", changed([](Ticket& t) { t.device.model = "SD Card Reader"; }), true, token,
       "EF-HELPER-MISMATCH"},
      {"another card with the same name", changed([](Ticket& t) { t.device.serial = "AA01"; }), true, token,
       "EF-HELPER-MISMATCH"},
      {"another card of the same size and name in the same slot", changed([](Ticket& t) { *t.diskseq += 1; }), true,
       token, "EF-HELPER-MISMATCH"},
      {"card too small", changed([](Ticket& t) { t.expect_bytes = card_bytes + 1; }), true, token, "EF-MEDIA-TOOSMALL"},
      {"loop without the test switch", good, false, token, "EF-HELPER-DENIED"},
      {"not a raw disk path", changed([&](Ticket& t) { t.device.os_path = "/dev/" + card_->name(); }), true, token,
       "EF-HELPER-DENIED"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (auto fixed = fixed_disk_name()) {
    all.push_back({"fixed disk " + *fixed, changed([&](Ticket& t) { t.device.os_path = "/dev/r" + *fixed; }), true,
                   token, "EF-HELPER-DENIED"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    HelperRun helper(dir_, c.ticket, c.loops_allowed);
    auto client = helper.connect();
    ASSERT_TRUE(client.has_value());
    auto hello = client->hello(c.token);
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error().code, c.code) << hello.error().params.at("detail");
    EXPECT_EQ(helper.wait_for_exit(), 1);
  }
  EXPECT_EQ(card_->bytes().find_first_not_of(static_cast<char>(card_fill), 512), std::string::npos);
}

TEST_F(HelperWriteLoop, TalksToTheTicketsUserAlone) {
  Ticket ticket = ticket_for(dir_, card_->name(), tarnwick_core::hexutil::sha256_hex(image_));
  ticket.user_uid = 65534;
  HelperRun helper(dir_, ticket, true);
  auto client = helper.connect();
  ASSERT_TRUE(client.has_value());
  auto hello = client->hello(token);
  ASSERT_FALSE(hello.has_value());
  EXPECT_EQ(hello.error().code, "EF-HELPER-PROTOCOL");
  struct stat socket_info {};
  ASSERT_EQ(::lstat(ticket.pipe_name.c_str(), &socket_info), 0);
  EXPECT_EQ(socket_info.st_uid, 65534u);
  EXPECT_EQ(socket_info.st_mode & 0777, 0600u);
}

// Hello, the image, the read-back and "complete", as the program sends them.
void write_whole(PipeClient& client, const std::string& raw) {
  ASSERT_TRUE(client.hello(token).has_value());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  ASSERT_TRUE(client.send_data(std::span(bytes, raw.size()), [](std::uint64_t) {}).has_value());
  const auto table = segments_of(raw);
  auto hashes = client.exchange_segments(table, [](std::uint64_t) {});
  ASSERT_TRUE(hashes.has_value()) << hashes.error().params.at("detail");
  EXPECT_EQ(*hashes, table.hashes);
  EXPECT_TRUE(client.finish({}).has_value());
}

TEST_F(HelperWriteLoop, UnmountsEveryFileSystemOfTheCardAndWritesIt) {
  const std::string node = "/dev/" + card_->name();
  make_ext4(node);
  // Mounted twice, and a folder of it bound elsewhere, as desktops and users do.
  Mounted mount({"-t", "ext4", node}, dir_ / "media" / "MY CARD");
  Mounted again({"-t", "ext4", node}, dir_ / "again");
  fs::create_directories(dir_ / "media" / "MY CARD" / "DCIM");
  Mounted bound({"--bind", (dir_ / "media" / "MY CARD" / "DCIM").string()}, dir_ / "photos");
  for (const char* at : {"media/MY CARD", "again", "photos"}) ASSERT_TRUE(mounted_at(dir_ / at)) << at;
  // Not of the card, though it calls itself by the card's name: neither unmounted nor in the way.
  Mounted decoy({"-t", "tmpfs", node}, dir_ / "decoy");
  ASSERT_TRUE(mounted_at(dir_ / "decoy"));

  const std::string raw(2 * 1024 * 1024 + 5, '\x3C');
  Ticket ticket = ticket_for(dir_, card_->name(), tarnwick_core::hexutil::sha256_hex(raw));
  ticket.expect_bytes = raw.size();
  HelperRun helper(dir_, ticket, true);
  auto client = helper.connect();
  ASSERT_TRUE(client.has_value());
  write_whole(*client, raw);
  EXPECT_EQ(helper.wait_for_exit(), 0);

  for (const char* at : {"media/MY CARD", "again", "photos"}) EXPECT_FALSE(mounted_at(dir_ / at)) << at;
  EXPECT_TRUE(mounted_at(dir_ / "decoy"));
  EXPECT_TRUE(card_->bytes().compare(0, raw.size(), raw) == 0);
}

// The mount that was checked is the one unmounted, though the folders above its mount point are
// renamed in between and something else is mounted where it used to be.
TEST_F(HelperWriteLoop, UnmountReachesTheCheckedMountWhateverTheFoldersAboveAreCalledBy) {
  const std::string node = "/dev/" + card_->name();
  make_ext4(node);
  const fs::path at = dir_ / "a" / "b" / "card";
  const fs::path moved = dir_ / "moved" / "b" / "card";
  Mounted card_mount({"-t", "ext4", node}, at);
  const auto facts = tarnwick_helper::read_disk_facts(card_->name());
  ASSERT_EQ(facts.mounts.size(), 1u);
  auto pinned = tarnwick_helper::pin_mount(facts.mounts[0]);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().params.at("detail");

  fs::rename(dir_ / "a", dir_ / "moved");
  {
    Mounted decoy({"-t", "tmpfs", "decoy"}, at);
    ASSERT_TRUE(mounted_at(moved));
    ASSERT_TRUE(mounted_at(at));
    auto unmounted = tarnwick_helper::unmount_pinned(*pinned);
    EXPECT_TRUE(unmounted.has_value()) << unmounted.error().params.at("detail");
    EXPECT_FALSE(mounted_at(moved));
    EXPECT_TRUE(mounted_at(at));
  }
  if (mounted_at(moved)) tarnwick_test::run_captured({"umount", moved.string()}, {});
  // A mount point that shows another mount than the one listed is not pinned at all.
  Mounted decoy({"-t", "tmpfs", "decoy"}, at);
  auto stale = tarnwick_helper::pin_mount(facts.mounts[0]);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "EF-MEDIA-BUSY");
}

// Bytes as the program sends them, on a connection to the helper's socket.
void send_raw(int stream, std::string_view bytes) {
  ASSERT_EQ(::write(stream, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A program that asks for an answer no frame can hold, or that falls silent (before hello, or half
// way through a frame header), ends the helper soon with a failure, and the card is free again.
TEST_F(HelperWriteLoop, GivesUpOnAHostileOrSilentProgramAndReleasesTheCard) {
  namespace protocol = tarnwick_core::protocol;
  const std::string raw((1 << 20) + 3, '\x11');
  enum class Program { segment_len_1, silent_before_hello, silent_mid_frame };
  for (Program program : {Program::segment_len_1, Program::silent_before_hello, Program::silent_mid_frame}) {
    SCOPED_TRACE(static_cast<int>(program));
    Ticket ticket = ticket_for(dir_, card_->name(), tarnwick_core::hexutil::sha256_hex(raw));
    ticket.expect_bytes = raw.size();
    // The hostile request must end the helper by itself, not by the silence that follows it; a
    // silent program is given up on after a wait far longer than the test takes to say hello.
    std::map<std::string, std::string> env;
    if (program != Program::segment_len_1) env["TARNWICK_TEST_PROGRAM_SILENCE_MS"] = "3000";
    HelperRun helper(dir_, ticket, true, env);
    std::optional<tarnwick_core::UniqueFd> stream;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stream && std::chrono::steady_clock::now() < deadline) {
      if (auto connected = PipeClient::connect_socket(ticket.pipe_name)) {
        stream.emplace(std::move(*connected));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(stream.has_value());
    const auto started = std::chrono::steady_clock::now();
    if (program != Program::silent_before_hello) {
      ASSERT_TRUE(protocol::write_control(stream->get(), protocol::Control{protocol::Control::Hello{token}}));
      auto ready = protocol::read_frame(stream->get());
      ASSERT_TRUE(ready.has_value());
      ASSERT_TRUE(protocol::parse_control(ready->payload)->get_if<protocol::Control::Ready>());
    }
    if (program == Program::segment_len_1) {
      ASSERT_TRUE(protocol::write_frame(stream->get(), protocol::kind_data,
                                        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())));
      ASSERT_TRUE(protocol::write_control(stream->get(), protocol::Control{protocol::Control::Segments{1, {}}}));
      auto answer = protocol::read_frame(stream->get());
      ASSERT_TRUE(answer.has_value());
      auto result = protocol::parse_control(answer->payload);
      ASSERT_TRUE(result.has_value());
      ASSERT_TRUE(result->get_if<protocol::Control::Result>());
      EXPECT_EQ(result->get_if<protocol::Control::Result>()->code, "EF-HELPER-PROTOCOL");
    } else if (program == Program::silent_mid_frame) {
      send_raw(stream->get(), std::string("D\x00\x00", 3));
    }
    // The connection stays open: only the helper's own limit can end this.
    EXPECT_EQ(helper.wait_for_exit(std::chrono::seconds(120)), 1);
    // Far under the helper's own limit for a silent program.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    tarnwick_core::UniqueFd again(::open(("/dev/" + card_->name()).c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
    EXPECT_TRUE(again.valid()) << "card still held";
  }
}

// Without root the helper touches nothing, not even the ticket: it refuses first.
TEST(HelperWithoutRoot, RefusesBeforeReadingTheTicket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  const auto run =
      tarnwick_test::run_captured({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   std::string(TARNWICK_BIN_DIR) + "/tarnwick_helper", "/nonexistent/ticket.json"},
                                  {}, true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "tarnwick_helper: EF-HELPER-DENIED: not running as root\n");
}

TEST_F(HelperWriteLoop, NeverUnmountsAnotherCardOrAnythingOfAnotherDisk) {
  fs::create_directories(dir_ / "content" / "inner");
  const std::string node = "/dev/" + card_->name();
  make_ext4(node, dir_ / "content");
  // Another card, and a disk mounted inside the chosen card's file system.
  TempDir other_dir;
  LoopCard other(other_dir);
  ASSERT_TRUE(other.attached());
  const std::string other_node = "/dev/" + other.name();
  make_ext4(other_node);
  // Read-only, so that only the helper could change a byte of either.
  Mounted card_mount({"-t", "ext4", "-o", "ro", node}, dir_ / "card");
  Mounted inner({"-t", "ext4", "-o", "ro", other_node}, dir_ / "card" / "inner");
  const std::string before = card_->bytes();
  const std::string other_before = other.bytes();

  struct Case {
    std::string what;
    std::string model;
    std::string code;
  };
  for (const Case& c : {Case{"swapped card", "SD Card Reader", "EF-HELPER-MISMATCH"},
                        Case{"card holding another disk's mount", "Loop Card Reader", "EF-MEDIA-BUSY"}}) {
    SCOPED_TRACE(c.what);
    Ticket ticket = ticket_for(dir_, card_->name(), tarnwick_core::hexutil::sha256_hex(image_));
    ticket.device.model = c.model;
    HelperRun helper(dir_, ticket, true);
    auto client = helper.connect();
    ASSERT_TRUE(client.has_value());
    auto hello = client->hello(token);
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error().code, c.code) << hello.error().params.at("detail");
    EXPECT_EQ(helper.wait_for_exit(), 1);
    EXPECT_TRUE(mounted_at(dir_ / "card" / "inner"));
    EXPECT_TRUE(mounted_at(dir_ / "card"));
  }
  EXPECT_TRUE(card_->bytes() == before);
  EXPECT_TRUE(other.bytes() == other_before);
}

// The helper checks the card's name against what the program was shown: both must read it alike,
// for every disk of this machine and for the loop cards.
TEST_F(HelperWriteLoop, NamesEachDiskAsTheDiskListingDoes) {
  const char* old = std::getenv("TARNWICK_STANDIN_LIST_LOOP");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TARNWICK_STANDIN_LIST_LOOP", "1", 1);
  auto devices =
      tarnwick_core::enumerate::macos::MacosEnumerator(dir_ / "cache", std::string(TARNWICK_BIN_DIR) + "/diskutil")
          .enumerate();
  kept ? ::setenv("TARNWICK_STANDIN_LIST_LOOP", kept->c_str(), 1) : ::unsetenv("TARNWICK_STANDIN_LIST_LOOP");
  ASSERT_TRUE(devices.has_value()) << devices.error().params.at("detail");
  bool saw_card = false;
  for (const auto& d : *devices) {
    EXPECT_EQ(tarnwick_helper::read_disk_facts(d.position_id).model, d.model) << d.position_id;
    saw_card = saw_card || d.position_id == card_->name();
  }
  EXPECT_TRUE(saw_card);
}

}  // namespace
