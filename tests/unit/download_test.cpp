/*
 * Tests download_to, which fetches a URL over HTTPS into a destination through a part file and a
 * JSON resume record beside it, checks size and SHA-256, and leaves the result at the destination.
 * DownloadTest gives each test a temp folder, a patterned file and a local TLS server whose
 * handler the test swaps, and fetch logs every progress call. The tests cover resuming from the
 * record with a Range request, starting over when record or server disagree, error statuses,
 * time-outs, links planted in place of the files, the record format, the free-space check, and
 * resuming after the downloading process is killed.
 */
#include "core/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/hexutil.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

namespace dl = tarnwick_core::download;
using namespace std::chrono_literals;
using tarnwick_core::CoreError;
using tarnwick_core::hexutil::sha256_hex;
using tarnwick_test::ChildEnv;
using tarnwick_test::ChildProcess;
using tarnwick_test::Exchange;
using tarnwick_test::FileServing;
using tarnwick_test::HttpTestServer;
using tarnwick_test::poll_until;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::TestCa;
using tarnwick_test::write_file;

// Byte i is (i * 131 + i / 9 + seed) & 0xff, so bytes vary along the file and a shifted copy
// differs: with seed 7, byte 0 is 7 and byte 1 is 138.
std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 9 + seed) & 0xff);
  return data;
}

// Waits as long as a loaded machine may need; only the time-out tests wait briefly, for a server
// that stalls until the test ends.
constexpr auto long_wait = 120s;
constexpr auto until_the_test_ends = std::chrono::hours(1);
constexpr auto short_wait = 1s;

// A temp folder, a destination in it, a file to fetch and a server that the test steers.
class DownloadTest : public ::testing::Test {
 protected:
  // The handler reads data_ through this at each request, while how is copied in.
  void serve(FileServing how = {}) {
    server_.set_handler([this, how](Exchange& ex) { serve_file(ex, data_, how); });
  }
  // Clears the progress log first, so progress_ holds only this call's (got, want) pairs.
  tarnwick_core::Result<void> fetch(std::uint64_t size, const std::string& sha, const dl::Waits& waits = {}) {
    progress_.clear();
    return dl::download_to(
        url_, dest_, size, sha, [this](std::uint64_t got, std::uint64_t want) { progress_.emplace_back(got, want); },
        waits);
  }
  // Fetches with the size and digest of data_ as it is now.
  tarnwick_core::Result<void> fetch(const dl::Waits& waits = {}) { return fetch(data_.size(), sha_, waits); }

  // Leaves a part file of the first n bytes with a record that vouches for it.
  void leave_part(std::size_t n) {
    write_file(part_, data_.substr(0, n));
    // The record names the URL, the whole-file digest, n, and the digest of the first n bytes.
    write_file(record_, dl::to_json({url_, sha_, n, sha256_hex(data_.substr(0, n))}));
  }
  // Range header of the given request, or nullopt if it had none; at throws if fewer requests were
  // made.
  std::optional<std::string> range_sent(std::size_t request = 0) {
    auto requests = server_.requests();
    return requests.at(request).header("range");
  }
  bool exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }

  // Members are built in declaration order: ca_ must precede server_, whose initialiser uses it,
  // and server_ and dir_ must precede the paths built from them.
  const TestCa* ca_ = &tarnwick_test::trusted_test_ca();
  TempDir dir_;
  std::string data_ = pattern(300'000);
  std::string sha_ = sha256_hex(data_);
  // Port 0 lets the system pick a free port; the starting handler does nothing until a test swaps
  // it.
  HttpTestServer server_{[](Exchange&) {}, {.port = 0, .tls = ca_}};
  std::string url_ = server_.url("/files/image.bin");
  std::filesystem::path dest_ = dir_ / "image.bin";
  std::filesystem::path part_ = dir_ / "image.bin.part";
  std::filesystem::path record_ = dir_ / "image.bin.part.state.json";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

// Cut at the NUL by the system, the part file and the record would be one file.
TEST_F(DownloadTest, NulInTheAddressOrTheNameIsRefusedBeforeAnything) {
  serve();
  // A NUL then x, kept in the string by giving the length explicitly.
  const std::string nul_url = url_ + std::string("\0x", 2);
  const std::filesystem::path nul_dest = dir_.path().string() + std::string("/image.bin\0x", 12);
  for (const auto& [url, dest] : {std::pair{nul_url, dest_}, std::pair{url_, nul_dest}}) {
    auto got = dl::download_to(url, dest, data_.size(), sha_, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "EF-DL-IO");
  }
  // No request and nothing written: the refusal comes before any network or file work.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(DownloadTest, FreshDownloadOverHttps) {
  serve();
  // A record with no part file is not used and does not survive the success.
  write_file(record_, "stale record without a part file");
  ASSERT_TRUE(fetch());
  EXPECT_EQ(read_file(dest_), data_);
  EXPECT_FALSE(exists(part_));
  EXPECT_FALSE(exists(record_));
  EXPECT_EQ(range_sent(), std::nullopt);
  ASSERT_FALSE(progress_.empty());
  // Progress grows strictly and ends at (size, size).
  for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_GT(progress_[i].first, progress_[i - 1].first);
  EXPECT_EQ(progress_.back().first, data_.size());
  EXPECT_EQ(progress_.back().second, data_.size());
}

// A link planted in place of the part file or its record is never written through: the file it
// points at keeps its bytes, and the download still completes.
TEST_F(DownloadTest, LinksInPlaceOfThePartOrRecordAreNeverFollowed) {
  serve();
  const std::filesystem::path victim = dir_ / "someone-elses-file";
  // For each of the two paths, a symlink to a file with other contents is planted first.
  for (const auto& planted : {part_, record_}) {
    SCOPED_TRACE(planted.filename().string());
    write_file(victim, "keep me");
    std::filesystem::create_symlink(victim, planted);
    auto got = fetch();
    // The link's target still holds its own text after the download.
    EXPECT_EQ(read_file(victim), "keep me");
    ASSERT_TRUE(got);
    EXPECT_EQ(read_file(dest_), data_);
    std::filesystem::remove(dest_);
    std::filesystem::remove(planted);
  }
}

TEST_F(DownloadTest, CutBodyLeavesAVouchedPartThatTheNextCallResumes) {
  // The server drops the connection after 100'000 bytes.
  serve(FileServing::dropping_after(100'000));
  auto cut = fetch();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "EF-DL-IO");
  EXPECT_TRUE(cut.error().params.contains("detail"));
  // The part file holds what arrived, and the record describes exactly that.
  EXPECT_EQ(read_file(part_), data_.substr(0, 100'000));
  EXPECT_EQ(read_file(record_), dl::to_json({url_, sha_, 100'000, sha256_hex(data_.substr(0, 100'000))}));

  serve();
  ASSERT_TRUE(fetch());
  // The second request asks for the rest from byte 100000, and the first progress report is
  // already past it.
  EXPECT_EQ(range_sent(1), "bytes=100000-");
  EXPECT_EQ(read_file(dest_), data_);
  EXPECT_GT(progress_.front().first, 100'000u);
  EXPECT_FALSE(exists(part_));
  EXPECT_FALSE(exists(record_));
}

TEST_F(DownloadTest, WholeFileAnsweredToARangeStartsOver) {
  leave_part(100'000);
  // The server ignores the Range header and answers the whole file.
  serve(FileServing::whole());
  ASSERT_TRUE(fetch());
  EXPECT_EQ(range_sent(), "bytes=100000-");
  EXPECT_EQ(read_file(dest_), data_);
  // A first report of at most 65536 bytes shows the count restarted from zero instead of adding to
  // the part.
  EXPECT_LE(progress_.front().first, 65536u);
}

// A record lags the part file while reads are in flight; the vouched prefix is kept, the rest cut.
TEST_F(DownloadTest, PartThatTheRecordVouchesForResumes) {
  struct Case {
    const char* name;
    std::string part;
  };
  // The part may be longer than the record says; only the vouched 100000 bytes are kept and the
  // range starts there.
  const std::vector<Case> cases = {
      {"part as long as the record", data_.substr(0, 100'000)},
      {"part longer than the record", data_.substr(0, 100'000) + std::string(70'000, 'x')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::filesystem::remove(dest_);
    write_file(part_, cases[i].part);
    write_file(record_, dl::to_json({url_, sha_, 100'000, sha256_hex(data_.substr(0, 100'000))}));
    serve();
    ASSERT_TRUE(fetch());
    // Each case makes exactly one request, so case i's is the i-th.
    EXPECT_EQ(range_sent(i), "bytes=100000-");
    EXPECT_EQ(read_file(dest_), data_);
    EXPECT_GT(progress_.front().first, 100'000u);
    EXPECT_FALSE(exists(part_));
    EXPECT_FALSE(exists(record_));
  }
}

TEST_F(DownloadTest, ErrorStatusesKeepTheResumablePart) {
  // 404, 416 and 500 alike fail with the status as the parameter.
  for (int status : {404, 416, 500}) {
    SCOPED_TRACE(status);
    leave_part(100'000);
    const std::string record_before = read_file(record_);
    server_.set_handler([status](Exchange& ex) { ex.reply(status, "no"); });
    auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::make("EF-DL-IO").with("status", std::to_string(status)));
    // Part and record are left as they were, so a later call can still resume.
    EXPECT_EQ(read_file(part_), data_.substr(0, 100'000));
    EXPECT_EQ(read_file(record_), record_before);
  }
}

TEST_F(DownloadTest, DigestMismatchRemovesBothFiles) {
  serve();
  const std::string wrong(64, 'a');
  // A 64-character digest that cannot match; the error reports both the expected and the actual
  // digest.
  auto result = fetch(data_.size(), wrong);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::make("EF-DL-HASH").with("expected", wrong).with("got", sha_));
  // After a mismatch nothing is kept, so the wrong bytes are never resumed.
  EXPECT_FALSE(exists(part_));
  EXPECT_FALSE(exists(record_));
  EXPECT_FALSE(exists(dest_));
}

TEST_F(DownloadTest, RecordThatDisagreesIsNotResumed) {
  const std::string prefix = data_.substr(0, 1000);
  struct Case {
    const char* name;
    std::string part;
    std::string record;
  };
  // Each case breaks one condition: another URL, another whole digest, zero bytes, a wrong prefix
  // digest, a part with the wrong start or too short, a record missing fields, or one not in
  // UTF-8.
  const std::vector<Case> cases = {
      {"other url", prefix, dl::to_json({url_ + "?v=2", sha_, 1000, sha256_hex(prefix)})},
      {"other digest", prefix, dl::to_json({url_, std::string(64, 'b'), 1000, sha256_hex(prefix)})},
      {"nothing downloaded", prefix, dl::to_json({url_, sha_, 0, sha256_hex(prefix)})},
      {"wrong prefix digest", prefix, dl::to_json({url_, sha_, 1000, sha256_hex(data_.substr(1, 1000))})},
      {"part longer than record, prefix wrong", data_.substr(1, 1001),
       dl::to_json({url_, sha_, 1000, sha256_hex(prefix)})},
      {"part shorter than record", data_.substr(0, 999), dl::to_json({url_, sha_, 1000, sha256_hex(prefix)})},
      {"unreadable record", prefix, R"({"url":1})"},
      {"record not utf-8", prefix, "\xff\xfe"},
  };
  // The server fails, so what the resume check left behind can be seen.
  server_.set_handler([](Exchange& ex) { ex.reply(500, ""); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    write_file(part_, cases[i].part);
    write_file(record_, cases[i].record);
    ASSERT_FALSE(fetch());
    // No range means the record was not trusted; the part is deleted while the record file stays
    // as written.
    EXPECT_EQ(range_sent(i), std::nullopt);
    EXPECT_FALSE(exists(part_));
    EXPECT_EQ(read_file(record_), cases[i].record);
  }
}

TEST_F(DownloadTest, NetworkFailures) {
  // Nothing arrives within the test: the handler stalls for an hour before replying.
  server_.set_handler([](Exchange& ex) {
    ex.stall(until_the_test_ends);
    ex.reply(200, "late");
  });
  // A short head wait turns the missing response into an offline error.
  auto head = fetch({.head = short_wait});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, "EF-NET-OFFLINE");

  serve(FileServing::stalling_after(100'000, until_the_test_ends));
  // A stall mid-body with a short read wait is an I/O error, and the 100000 bytes received stay in
  // the part.
  auto body = fetch({.read = short_wait});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "EF-DL-IO");
  EXPECT_EQ(read_file(part_), data_.substr(0, 100'000));

  // The temporary server is destroyed once this line ends, so its port is closed and the
  // connection is refused.
  std::uint16_t closed_port = HttpTestServer([](Exchange&) {}).port();
  auto refused = dl::download_to("https://127.0.0.1:" + std::to_string(closed_port) + "/x", dest_, 0, sha_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "EF-NET-OFFLINE");
}

TEST_F(DownloadTest, ShortBodyKeepsPartAndRecordAndResumesFromItsEnd) {
  data_ = pattern(1000);
  sha_ = sha256_hex(data_);
  serve();
  // Asks for 1200 bytes of a 1000-byte file: the size check fails but part and record are kept.
  auto result = fetch(1200, sha_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::make("EF-DL-IO").with("detail", "size mismatch: got 1000, want 1200"));
  EXPECT_EQ(read_file(part_), data_);
  EXPECT_TRUE(exists(record_));

  auto again = fetch(1200, sha_);
  ASSERT_FALSE(again);
  // The resume asks from byte 1000, the file's end, and the server's 416 becomes the failure.
  EXPECT_EQ(range_sent(1), "bytes=1000-");
  EXPECT_EQ(again.error(), CoreError::make("EF-DL-IO").with("status", "416"));
}

TEST_F(DownloadTest, SizeZeroSkipsOnlyTheSizeCheck) {
  serve();
  // With size 0 the progress want is 0 and any length passes, but the digest is still checked.
  ASSERT_TRUE(fetch(0, sha_));
  EXPECT_EQ(progress_.back().second, 0u);
  serve();
  auto wrong = fetch(0, std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "EF-DL-HASH");
}

TEST_F(DownloadTest, CompletePartFinishesWithoutARequest) {
  // A process that died after the last write and its record, before the end checks; bytes beyond
  // what the record vouches for never reach the destination.
  serve();
  for (const std::string tail : {"", "tail"}) {
    SCOPED_TRACE(tail);
    leave_part(data_.size());
    // The record vouches for the whole file; the second case then adds a tail to the part.
    write_file(part_, data_ + tail);
    ASSERT_TRUE(fetch());
    // No request: the vouched part already held the whole file.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(read_file(dest_), data_);
    EXPECT_FALSE(exists(part_));
    EXPECT_FALSE(exists(record_));
  }
}

TEST_F(DownloadTest, PartLongerThanTheExpectedSizeIsNeverResumed) {
  // The record vouches for a part longer than the expected size.
  const std::string longer = data_ + "tail";
  write_file(part_, longer);
  write_file(record_, dl::to_json({url_, sha_, longer.size(), sha256_hex(longer)}));
  serve();
  ASSERT_TRUE(fetch());
  // No range: the download starts over and the destination holds exactly data_.
  EXPECT_EQ(range_sent(), std::nullopt);
  EXPECT_EQ(read_file(dest_), data_);
}

TEST(PartStateTest, WriterAndReader) {
  // downloaded is the largest uint64 value, to show it round-trips without loss.
  const dl::PartState state{"https://h/x", "ab", 18446744073709551615u, "cd"};
  const std::string text = dl::to_json(state);
  EXPECT_EQ(text, R"({"url":"https://h/x","sha256":"ab","downloaded":18446744073709551615,"prefix_sha256":"cd"})");
  EXPECT_EQ(dl::read_part_state(text), state);
  // Key order, unknown keys and surrounding spaces are accepted.
  EXPECT_EQ(
      dl::read_part_state(
          R"( {"prefix_sha256":"cd","extra":[1],"downloaded":18446744073709551615,"sha256":"ab","url":"https://h/x"} )"),
      state);
  // Refused: a missing field, a repeated key, a negative, fractional or beyond-uint64 downloaded,
  // a null url, and text after the object.
  for (const char* bad : {
           R"({"url":"u","sha256":"s","downloaded":1})",
           R"({"url":"u","url":"u","sha256":"s","downloaded":1,"prefix_sha256":"p"})",
           R"({"url":"u","sha256":"s","downloaded":-1,"prefix_sha256":"p"})",
           R"({"url":"u","sha256":"s","downloaded":1.5,"prefix_sha256":"p"})",
           R"({"url":"u","sha256":"s","downloaded":18446744073709551616,"prefix_sha256":"p"})",
           R"({"url":null,"sha256":"s","downloaded":1,"prefix_sha256":"p"})",
           R"({"url":"u","sha256":"s","downloaded":1,"prefix_sha256":"p"} x)",
       }) {
    EXPECT_EQ(dl::read_part_state(bad), std::nullopt) << bad;
  }
}

TEST(CheckSpaceTest, ExactlyEnoughAndOneByteShort) {
  TempDir dir;
  // A private file system of its own keeps the free space still; without the right to mount,
  // the shared one is measured before and after instead.
  struct Mount {
    const TempDir& at;
    // Mounting a 4 MiB tmpfs over the folder needs privilege; if it fails, mounted stays false and
    // the shared file system is measured.
    bool mounted = ::mount("tmpfs", at.path().c_str(), "tmpfs", 0, "size=4m") == 0;
    ~Mount() {
      if (mounted) ::umount(at.path().c_str());
    }
  } mount{dir};
  bool measured_still = false;
  // Up to 50 tries: a measurement counts only if free space is the same before and after both
  // checks, so other writers cannot skew it.
  for (int attempt = 0; attempt < 50 && !measured_still; ++attempt) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
    // Available blocks times fragment size, the space an unprivileged writer may use.
    const std::uint64_t avail = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    auto enough = dl::check_space(dir.path(), avail);
    auto short_by_one = dl::check_space(dir.path(), avail + 1);
    ::statvfs(dir.path().c_str(), &info);
    if (static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize != avail) continue;
    measured_still = true;
    EXPECT_TRUE(enough);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error(), CoreError::make("EF-DL-SPACE")
                                        .with("need_bytes", std::to_string(avail + 1))
                                        .with("avail_bytes", std::to_string(avail)));
  }
  EXPECT_TRUE(measured_still);
  // space_needed adds a margin: 1000 needs 1200, and 9 needs 10.
  EXPECT_EQ(dl::space_needed(1000), 1200u);
  EXPECT_EQ(dl::space_needed(9), 10u);
  // A folder that does not exist fails as an I/O error with a detail, not as a space error.
  auto missing = dl::check_space(dir / "missing", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "EF-DL-IO");
  EXPECT_FALSE(missing.error().params.at("detail").empty());
}

// Run as a child by the test below: downloads what the environment names and never returns.
TEST(DownloadKillChild, Run) {
  const char* url = std::getenv("TARNWICK_TEST_CHILD_URL");
  // Outside KilledMidwayResumes no URL is set and the test skips.
  if (!url) GTEST_SKIP() << "runs only as the child of KilledMidwayResumes";
  auto result =
      dl::download_to(url, std::getenv("TARNWICK_TEST_CHILD_DEST"),
                      std::stoull(std::getenv("TARNWICK_TEST_CHILD_SIZE")), std::getenv("TARNWICK_TEST_CHILD_SHA"), {});
  // std::_Exit ends the process at once with 0 or 1, without returning to the test runner or
  // running exit handlers.
  std::_Exit(result ? 0 : 1);
}

TEST_F(DownloadTest, KilledMidwayResumesToTheRightDigest) {
  // 16 MiB served at a 5 ms pace, slow enough for the child to be killed midway.
  data_ = pattern(16 << 20, 3);
  sha_ = sha256_hex(data_);
  serve(FileServing::paced(5ms));
  const ChildEnv env{.set = {{"TARNWICK_TEST_CHILD_URL", url_},
                             {"TARNWICK_TEST_CHILD_DEST", dest_.string()},
                             {"TARNWICK_TEST_CHILD_SIZE", std::to_string(data_.size())},
                             {"TARNWICK_TEST_CHILD_SHA", sha_},
                             {"SSL_CERT_FILE", ca_->ca_file().string()}},
                     .unset = {}};
  // The child reruns this same binary, filtered to DownloadKillChild.Run.
  ChildProcess child({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=DownloadKillChild.Run"},
                     env);

  // Waits until the part holds at least 4 MiB before killing.
  poll_until([&] { return exists(part_) && std::filesystem::file_size(part_) >= (4u << 20); }, long_wait, 10ms);
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  // The exit status is reported as 128 plus the signal, 137 for SIGKILL.
  ASSERT_EQ(child.wait_for_exit(long_wait), 128 + SIGKILL);
  const std::string part = read_file(part_);
  // Killed past 4 MiB and before the end, the part is partial.
  ASSERT_GE(part.size(), 4u << 20);
  ASSERT_LT(part.size(), data_.size());
  auto record = dl::read_part_state(read_file(record_));
  // The record survived the kill in a readable state.
  ASSERT_TRUE(record);

  serve();
  ASSERT_TRUE(fetch());
  EXPECT_EQ(sha256_hex(read_file(dest_)), sha_);
  // The record may lag the part file by the reads in flight; the next call resumes from the record.
  EXPECT_LE(record->downloaded, part.size());
  // The resumed request starts at the record's count, not at the part's length.
  EXPECT_EQ(server_.requests().back().header("range"), "bytes=" + std::to_string(record->downloaded) + "-");
}

}  // namespace
