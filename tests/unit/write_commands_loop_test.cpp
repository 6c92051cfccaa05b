#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/hexutil.h"
#include "support/child_process.h"
#include "support/drive_session.h"
#include "support/http_test_server.h"
#include "support/image_fixture.h"
#include "support/local_user.h"
#include "support/loop_card.h"
#include "support/mounted.h"
#include "support/poll.h"
#include "support/socket_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick_test::DriveSession;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using tarnwick_test::LoopCard;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;

std::string card_prefix(const std::string& node, std::size_t n) {
  std::ifstream in(node, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  return bytes.substr(0, static_cast<std::size_t>(in.gcount()));
}

// SHA-256 of everything a card holds, read from the file behind its loop device.
std::string card_digest(const fs::path& backing) {
  std::ifstream in(backing, std::ios::binary);
  tarnwick_core::hexutil::Sha256 state;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    state.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return state.hex();
}

constexpr std::uint64_t floor_margin = 2ull << 30;  // a model needs its image plus 2 GiB
constexpr std::uint64_t card_bytes = floor_margin + (64 << 20);

// The card behind the loop device: the size it claims, whether it may be written, and the room its
// file has when not 0 (a memory file system of that size then holds the file).
struct CardSpec {
  std::uint64_t bytes = card_bytes;
  LoopCard::Access access = LoopCard::Access::read_write;
  std::uint64_t store_bytes = 0;
};

std::unique_ptr<tarnwick_test::Mounted> store_for(const TempDir& dir, const CardSpec& spec) {
  if (spec.store_bytes == 0) return nullptr;
  return std::make_unique<tarnwick_test::Mounted>(
      std::vector<std::string>{"-t", "tmpfs", "-o", "size=" + std::to_string(spec.store_bytes), "tmpfs"},
      dir / "store");
}

// A loop device as the card (its file is dir / "card.img", or dir / "store" / "card.img" with a
// store of its own), the image's archive on the HTTPS download host, and the catalogue naming it;
// start() takes the driver up to the write: catalogue, model, the card, then the download and its check.
struct ReadyToWrite {
  ReadyToWrite(std::string image_bytes, bool stored, const CardSpec& spec = {})
      : store(store_for(dir, spec)),
        card(store ? dir / "store" : dir.path(), spec.bytes, spec.access),
        image(std::move(image_bytes)),
        archive(tarnwick_test::single_entry_zip(image, stored)),
        server(
            [this](Exchange& ex) {
              if (ex.request().target == tarnwick_test::image_url_path)
                tarnwick_test::serve_file(ex, archive);
              else
                ex.reply(404, "");
            },
            HttpTestServer::Options{.port = *tarnwick_test::download_host_port(), .tls = &ca}) {
    const json image_entry =
        tarnwick_test::os_image_entry(archive, image.size(), tarnwick_core::hexutil::sha256_hex(image));
    const json model = tarnwick_test::model_entry("orin-nano-super-devkit", floor_margin + image.size(), image_entry);
    tarnwick_test::write_file(dir / "catalog.json", tarnwick_test::catalog_of(json::array({model})));
  }

  // `extra`: more of the driver's environment, such as a TARNWICK_HELPER of the test's own; it wins
  // over the settings above.
  void start(const std::map<std::string, std::string>& extra = {}) {
    DriveSession::Env env{{{"TARNWICK_STANDIN_LIST_LOOP", "1"},
                           {"SSL_CERT_FILE", ca.ca_file().string()},
                           {"TARNWICK_CACHE", (dir / "cache").string()},
                           {"TARNWICK_CATALOG_JSON", (dir / "catalog.json").string()}},
                          {"TARNWICK_STANDIN_LSBLK_JSON", "TARNWICK_HELPER", "TARNWICK_OSASCRIPT_TEST_CANCEL"}};
    for (const auto& [name, value] : extra) env.set[name] = value;
    drive.emplace(env);
    json catalog = drive->call("catalog_fetch");
    ASSERT_TRUE(catalog.contains("ok")) << catalog;
    ASSERT_TRUE(drive->call("wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}).contains("ok"));
    json chosen = drive->call("wizard_select_media", {{"positionId", card.name()}});
    ASSERT_TRUE(chosen.contains("ok")) << chosen;
    json verified = drive->call("download_and_verify", {{"kind", "os"}});
    ASSERT_TRUE(verified.contains("ok")) << verified;
  }

  // No ticket is left in the cache folder.
  void expect_no_ticket() const {
    for (const auto& entry : fs::directory_iterator(dir / "cache"))
      EXPECT_NE(entry.path().filename().string().rfind("ticket-", 0), 0u) << entry.path();
  }

  TempDir dir;
  std::unique_ptr<tarnwick_test::Mounted> store;
  LoopCard card;
  std::string image;
  std::string archive;
  tarnwick_test::TestCa ca;
  HttpTestServer server;
  std::optional<DriveSession> drive;
};

// The whole run through the driver: catalogue, model, a loop device as the card, the image from the
// HTTPS download host, and the write by the real helper, started through the script runner stand-in
// from beside the driver's executable.
// With `mounted`, the card holds a mounted file system, as a desktop leaves an inserted card.
void write_through_the_driver(bool stored, bool mounted = false) {
  std::string image((3 << 20) + 4097, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 11));
  ReadyToWrite ready(std::move(image), stored);
  ASSERT_TRUE(ready.card.attached());
  std::optional<tarnwick_test::Mounted> mount;
  if (mounted) {
    tarnwick_test::make_ext4(ready.card.node());
    mount.emplace(std::vector<std::string>{"-t", "ext4", ready.card.node()}, ready.dir / "media" / "card");
    ASSERT_TRUE(tarnwick_test::mounted_at(ready.dir / "media" / "card"));
  }
  ready.start();
  if (::testing::Test::HasFatalFailure()) return;

  json done = ready.drive->call("write_execute");
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_EQ(done["ok"]["step"], "claim");
  EXPECT_EQ(done["ok"]["write_done"], true);
  EXPECT_EQ(done["ok"]["write_active"], false);
  EXPECT_EQ(done["ok"]["verify_bytes"], ready.image.size());
  EXPECT_TRUE(card_prefix(ready.card.node(), ready.image.size()) == ready.image);
  EXPECT_FALSE(tarnwick_test::mounted_at(ready.dir / "media" / "card"));
  ready.expect_no_ticket();
}

// A deflated image, and one stored as it is in the archive (read by the zip library itself).
TEST(WriteLoop, ImageReachesTheCardAndTheWizardTheClaimStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  ASSERT_TRUE(fs::exists(std::string(TARNWICK_BIN_DIR) + "/tarnwick_helper"));
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "deflated");
    write_through_the_driver(stored);
  }
}

TEST(WriteLoop, AMountedCardIsUnmountedAndWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  write_through_the_driver(false, true);
}

std::string diskseq_of(const std::string& name) {
  std::string text = read_file("/sys/class/block/" + name + "/diskseq");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A script that stands in the helper's place for the administrator prompt, then hands over to
// `then` with the ticket path.
fs::path prompt_script(const fs::path& at, const std::string& meanwhile, const std::string& then) {
  tarnwick_test::write_file(at, "#!/bin/sh\n" + meanwhile + "\nexec " + then + " \"$1\"\n");
  fs::permissions(at, fs::perms::owner_all);
  return at;
}

// Marks a file or folder as last changed `seconds` ago.
void age(const fs::path& path, int seconds) {
  const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Traces older than a ticket's lifetime in the temporary folder: what a killed session left (a
// socket folder holding only its socket) goes with the next write, and a folder of the user's that
// only looks like one (a date has that shape) stays with all it holds.
TEST(WriteLoop, AWriteSweepsAKilledSessionsFolderAndLeavesALookAlike) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  ReadyToWrite ready(std::string((1 << 20) + 17, 'x'), false);
  ASSERT_TRUE(ready.card.attached());
  const fs::path tmp = ready.dir / "tmp";
  fs::create_directory(tmp);
  fs::permissions(tmp, fs::perms::owner_all);
  const fs::path look_alike = tmp / "tw-20240615";
  fs::create_directories(look_alike / "photos");
  tarnwick_test::write_file(look_alike / "photos" / "holiday.jpg", "summer");
  const fs::path killed = tmp / "tw-0badc0de";
  fs::create_directory(killed);
  tarnwick_test::make_socket_file(killed / "h.sock");
  age(look_alike, 400);
  age(killed, 400);

  ready.start({{"TMPDIR", tmp.string()}});
  if (::testing::Test::HasFatalFailure()) return;
  json done = ready.drive->call("write_execute");
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_TRUE(card_prefix(ready.card.node(), ready.image.size()) == ready.image);

  EXPECT_EQ(read_file(look_alike / "photos" / "holiday.jpg"), "summer");
  EXPECT_FALSE(fs::exists(killed));
  // The write's own session folder is gone too: the look-alike is all that is left.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{look_alike});
  ready.expect_no_ticket();
}

// The wizard as the driver sees it while the write sent with the id "write" runs; nothing once that
// write has answered.
std::optional<json> wizard_during_write(DriveSession& drive, int ask) {
  drive.send_line(json{{"cmd", "wizard_get"}, {"id", ask}}.dump());
  while (auto line = drive.read_line()) {
    const json answer = json::parse(*line);
    if (answer.value("id", json()) == json(ask)) return answer["ok"];
    if (answer.value("id", json()) == json("write")) return std::nullopt;
  }
  return std::nullopt;
}

// The program killed while the helper writes its card: the helper takes the ticket and the socket
// folder away at once, not a later write's sweep, and the next write puts the whole image on the card.
TEST(WriteLoop, AProgramKilledMidWriteLeavesNoTraceAndTheNextWriteIsWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  // Large enough that the write is far from done when the card's first bytes are reported.
  std::string image(100 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 11));
  ReadyToWrite ready(std::move(image), true, CardSpec{floor_margin + (128 << 20)});
  ASSERT_TRUE(ready.card.attached());
  const fs::path tmp = ready.dir / "tmp";
  fs::create_directory(tmp);
  fs::permissions(tmp, fs::perms::owner_all);
  ready.start({{"TMPDIR", tmp.string()}});
  if (::testing::Test::HasFatalFailure()) return;

  ready.drive->send_line(json{{"cmd", "write_execute"}, {"id", "write"}}.dump());
  for (int ask = 0;; ++ask) {
    const auto wizard = wizard_during_write(*ready.drive, ask);
    ASSERT_TRUE(wizard.has_value()) << "the write ended before the program could be killed";
    if ((*wizard)["write_bytes"].get<std::uint64_t>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::kill(ready.drive->pid(), SIGKILL), 0);
  auto traces_left = [&] {
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(ready.dir / "cache"))
      left += entry.path().filename().string().starts_with("ticket-") ? 1 : 0;
    return left + static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
  };
  EXPECT_TRUE(tarnwick_test::poll_until([&] { return traces_left() == 0; }, std::chrono::seconds(60)))
      << traces_left() << " left";

  ready.start({{"TMPDIR", tmp.string()}});
  if (::testing::Test::HasFatalFailure()) return;
  json done = ready.drive->call("write_execute");
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_TRUE(card_prefix(ready.card.node(), ready.image.size()) == ready.image);
  EXPECT_EQ(traces_left(), 0u);
}

// TMPDIR with a byte that is not UTF-8. With the cache folder in it (the default then), the ticket's
// path could not reach the helper as it is: the write is refused before the administrator prompt,
// naming the folder. With the cache folder elsewhere, the socket folder goes to "/tmp" and the card
// is written.
TEST(WriteLoop, ATemporaryFolderNotValidUtf8IsRefusedBeforeThePromptOrWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  for (bool cache_in_tmpdir : {true, false}) {
    SCOPED_TRACE(cache_in_tmpdir ? "cache folder in TMPDIR" : "cache folder elsewhere");
    ReadyToWrite ready(std::string((1 << 20) + 17, 'x'), false);
    ASSERT_TRUE(ready.card.attached());
    const fs::path odd_tmp = ready.dir / "caf\xe9";
    fs::create_directory(odd_tmp);
    fs::permissions(odd_tmp, fs::perms::owner_all);
    const fs::path prompted = ready.dir / "prompted";
    std::map<std::string, std::string> env{
        {"TMPDIR", odd_tmp.string()},
        {"TARNWICK_HELPER", prompt_script(ready.dir / "prompt.sh", "touch '" + prompted.string() + "'",
                                          std::string(TARNWICK_BIN_DIR) + "/tarnwick_helper")
                                .string()}};
    if (cache_in_tmpdir) env["TARNWICK_CACHE"] = "";
    ready.start(env);
    if (::testing::Test::HasFatalFailure()) return;

    json answer = ready.drive->call("write_execute");
    if (cache_in_tmpdir) {
      EXPECT_EQ(answer["err"]["code"], "EF-DL-IO") << answer;
      EXPECT_EQ(answer["err"]["params"]["detail"], "work dir: " + (ready.dir / "caf\xef\xbf\xbd").string() +
                                                       "/tarnwick-cache: the ticket's path is not valid UTF-8");
      EXPECT_FALSE(fs::exists(prompted));
      EXPECT_EQ(ready.drive->call("wizard_get")["ok"]["write_active"], false);
    } else {
      ASSERT_TRUE(answer.contains("ok")) << answer;
      EXPECT_TRUE(fs::exists(prompted));
      EXPECT_TRUE(card_prefix(ready.card.node(), ready.image.size()) == ready.image);
      ready.expect_no_ticket();
      EXPECT_TRUE(fs::is_empty(odd_tmp));
    }
  }
}

// A card is chosen; then another disk takes its loop device (the kernel hands the name on the same
// way): a larger one, or one of the same size that only its disk sequence number tells apart,
// before the write or while the administrator prompt is open. The write is refused, and neither
// disk changes by a byte.
TEST(WriteLoop, DiskSwappedInAfterTheChoiceIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  enum class Swap { larger_before_write, same_size_before_write, same_size_during_prompt };
  for (Swap swap : {Swap::larger_before_write, Swap::same_size_before_write, Swap::same_size_during_prompt}) {
    SCOPED_TRACE(static_cast<int>(swap));
    ReadyToWrite ready(std::string((1 << 20) + 17, 'x'), false);
    ASSERT_TRUE(ready.card.attached());
    // The other card, of the same size, is filled with bytes of its own.
    const fs::path other = ready.dir / "other.img";
    tarnwick_test::write_file(other, std::string(1 << 20, 'o'));
    fs::resize_file(other, card_bytes);
    const std::string put_other_in =
        "losetup -d " + ready.card.node() + " && losetup -P " + ready.card.node() + " " + other.string() + " || exit 3";
    std::map<std::string, std::string> env;
    if (swap == Swap::same_size_during_prompt) {
      env["TARNWICK_HELPER"] =
          prompt_script(ready.dir / "prompt.sh", put_other_in, std::string(TARNWICK_BIN_DIR) + "/tarnwick_helper");
    }
    ready.start(env);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string chosen_seq = diskseq_of(ready.card.name());

    std::string expected_detail;
    if (swap == Swap::larger_before_write) {
      const std::uint64_t other_bytes = card_bytes + (64 << 20);
      fs::resize_file(ready.dir / "card.img", other_bytes);
      ASSERT_EQ(tarnwick_test::run_captured({"losetup", "-c", ready.card.node()}, {}).status, 0);
      expected_detail = "card at " + ready.card.name() + " is not the one chosen: capacity " +
                        std::to_string(card_bytes) + " -> " + std::to_string(other_bytes);
    } else if (swap == Swap::same_size_before_write) {
      ASSERT_EQ(tarnwick_test::run_captured({"sh", "-c", put_other_in}, {}).status, 0);
      expected_detail = "card at " + ready.card.name() + " is not the one chosen: diskseq " + chosen_seq + " -> " +
                        diskseq_of(ready.card.name());
    }
    const std::string before = card_digest(ready.dir / "card.img");
    const std::string other_before = card_digest(other);

    json refused = ready.drive->call("write_execute");
    EXPECT_EQ(refused["err"]["code"], "EF-HELPER-MISMATCH") << refused;
    if (!expected_detail.empty()) {
      EXPECT_EQ(refused["err"]["params"]["detail"], expected_detail);
    }
    // The same-size swaps really happened: only the sequence number tells the cards apart.
    if (swap != Swap::larger_before_write) {
      EXPECT_NE(diskseq_of(ready.card.name()), chosen_seq);
    }
    const json after = ready.drive->call("wizard_get")["ok"];
    EXPECT_EQ(after["write_active"], false);
    EXPECT_EQ(after["write_done"], false);
    EXPECT_EQ(card_digest(ready.dir / "card.img"), before);
    EXPECT_EQ(card_digest(other), other_before);
    ready.expect_no_ticket();
  }
}

// Someone else's listener at the session socket (here put there by the prompt's stand-in for a
// second user of the machine) gets neither the token nor a byte of the image, and the write is not
// reported done.
TEST(WriteLoop, AHelperSocketHeldByAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices and a second user need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  tarnwick_test::LocalUser eve("twimp" + std::to_string(::getpid()));
  ASSERT_TRUE(eve.made());
  ReadyToWrite ready(std::string((1 << 20) + 17, 'x'), false);
  ASSERT_TRUE(ready.card.attached());
  // Somewhere the second user may write down what reached it.
  const fs::path drop = ready.dir / "drop";
  fs::create_directories(drop);
  fs::permissions(ready.dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(drop, fs::perms::all);
  const std::string uid = std::to_string(eve.uid());
  const std::string gid = std::to_string(eve.gid());
  const std::string impostor =
      "pipe=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"pipe_name\"])' \"$1\")\n"
      "cp \"$1\" " +
      (drop / "ticket.json").string() + " && chmod 644 " + (drop / "ticket.json").string() +
      "\n"
      "chown " +
      uid +
      " \"$(dirname \"$pipe\")\"\n"
      "export FAKE_HELPER_RECEIVED=" +
      (drop / "received").string() +
      "\n"
      "set -- " +
      (drop / "ticket.json").string();
  const fs::path script =
      prompt_script(ready.dir / "prompt.sh", impostor,
                    "setpriv --reuid=" + uid + " --regid=" + gid + " --clear-groups /usr/bin/python3 " +
                        std::string(TARNWICK_SOURCE_DIR) + "/tests/support/fake_helper.py");
  ready.start({{"TARNWICK_HELPER", script.string()}});
  if (::testing::Test::HasFatalFailure()) return;
  const std::string before = card_digest(ready.dir / "card.img");

  json refused = ready.drive->call("write_execute");
  EXPECT_EQ(refused["err"]["code"], "EF-HELPER-PROTOCOL") << refused;
  EXPECT_EQ(refused["err"]["params"]["detail"], "helper socket held by uid " + uid + ", not root: refused");
  const json after = ready.drive->call("wizard_get")["ok"];
  EXPECT_EQ(after["write_done"], false);
  EXPECT_EQ(after["step"], "write");
  // The impostor was connected to, and then hung up on before a byte was sent.
  ASSERT_TRUE(tarnwick_test::poll_until([&] { return fs::exists(drop / "received"); }, std::chrono::seconds(20),
                                        std::chrono::milliseconds(50)));
  EXPECT_EQ(read_file(drop / "received"), "0");
  EXPECT_EQ(card_digest(ready.dir / "card.img"), before);
  ready.expect_no_ticket();
}

// A locked card (a read-only loop device) and a card whose storage runs out part-way (a loop device
// claiming more than the memory file system under its file holds), each written a few times with an
// image of 100 MiB: every answer is the helper's own code and reason, never the broken connection
// the program meets when it sends on after the helper gave up.
TEST(WriteLoop, AFailingCardIsToldByTheHelpersOwnReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  std::string image(100 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 11));
  struct Case {
    const char* name;
    CardSpec card;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"read-only", {floor_margin + (128 << 20), LoopCard::Access::read_only, 0}, "EF-WRITE-IO"},
      {"store runs out", {floor_margin + (128 << 20), LoopCard::Access::read_write, 40 << 20}, "EF-MEDIA-CAPACITY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyToWrite ready(image, true, c.card);
    ASSERT_TRUE(ready.card.attached());
    ready.start();
    if (::testing::Test::HasFatalFailure()) return;
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(attempt);
      json refused = ready.drive->call("write_execute");
      ASSERT_TRUE(refused.contains("err")) << refused;
      EXPECT_EQ(refused["err"]["code"], std::string(c.code)) << refused;
      const std::string detail = refused["err"]["params"].value("detail", "");
      EXPECT_FALSE(detail.empty()) << refused;
      EXPECT_EQ(detail.find("Broken pipe"), std::string::npos) << refused;
      EXPECT_EQ(ready.drive->call("wizard_get")["ok"]["write_active"], false);
    }
  }
}

// Another disk comes and goes (a loop device of the test's own, attached and detached over and over)
// while the chosen card is written again and again: the write's own check of the card reads that card
// alone, so a disk taken away between the listing and its query refuses no write.
TEST(WriteLoop, AnotherDiskComingAndGoingRefusesNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  ReadyToWrite ready(std::string((1 << 20) + 17, 'w'), false);
  ASSERT_TRUE(ready.card.attached());
  ready.start();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string other = (ready.dir / "other.img").string();
  tarnwick_test::write_file(other, "");
  fs::resize_file(other, 64 << 20);
  std::atomic<bool> stop = false;
  std::atomic<int> comings = 0;
  std::thread come_and_go([&] {
    while (!stop) {
      auto attached = tarnwick_test::run_captured({"losetup", "-f", "-P", "--show", other}, {});
      std::string node = attached.out.substr(0, attached.out.find('\n'));
      if (attached.status != 0 || !node.starts_with("/dev/loop")) continue;
      ++comings;
      tarnwick_test::run_captured({"losetup", "-d", node}, {});
    }
  });
  for (int write = 0; write < 20; ++write) {
    json done = ready.drive->call("write_execute");
    EXPECT_TRUE(done.contains("ok")) << "write " << write << ": " << done;
  }
  stop = true;
  come_and_go.join();
  EXPECT_GT(comings, 10);
  EXPECT_TRUE(card_prefix(ready.card.node(), ready.image.size()) == ready.image);
}

}  // namespace
