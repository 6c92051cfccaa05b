/*
 * Exercises the image-writing pipeline against real zip archives and a scripted in-memory helper.
 * Archives are built with the zip library and then damaged at the byte level to reach each archive
 * check: a flipped stored byte, or a rewritten CRC-32 or size field. RecordingTransport stands in
 * for the helper. It logs every call in order and echoes segment digests and file hashes back so
 * that a run succeeds, while letting a test inject one failure or tamper with one answer. The
 * tests pin verify_image_zip and run_write to identical errors. They also pin the call order
 * hello, data, segment exchange, on_inject, finish, the cases that send cancel, and how
 * SegmentHasher cuts a stream into segments.
 */
#include "core/pipeline.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/hexutil.h"
#include "support/temp_dir.h"

namespace {

namespace pipeline = tarnwick_core::pipeline;
using pipeline::SegmentTable;
using tarnwick_core::CoreError;
using tarnwick_core::Result;
using tarnwick_core::hexutil::sha256_hex;
using tarnwick_core::protocol::InjectFileMsg;
using tarnwick_core::protocol::InjectHashMsg;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

using Entries = std::vector<std::pair<std::string, std::string>>;

// A real archive written by the zip library; stored entries keep their bytes findable in the file.
void make_zip(const std::filesystem::path& path, const Entries& entries, bool store = false) {
  int error = 0;
  // ZIP_TRUNCATE lets a test rebuild the same path, as the loops over odd.zip and any.zip do.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, bytes] : entries) {
    // The source points into entries, which the caller keeps alive until zip_close below.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // Named either way: left to itself the library stores what deflating would not shrink.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The archive is written out when it is closed, so a failed close leaves no usable file.
  ASSERT_EQ(zip_close(archive), 0);
}

// The zip library writes no archive without entries; this is the bare end-of-directory record.
void make_empty_zip(const std::filesystem::path& path) {
  // The signature is followed by 18 zero bytes, so every count and offset the record holds is
  // zero.
  write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Flips one byte inside the stored entry so that only its CRC-32 tells.
void corrupt_entry(const std::filesystem::path& path, const std::string& content) {
  std::string bytes = read_file(path);
  // Only a stored entry keeps its bytes verbatim, so only such an entry can be found this way; the
  // first match is taken.
  auto at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  // XOR with 0x20 changes the middle byte while the length and both headers stay untouched.
  bytes[at + content.size() / 2] ^= 0x20;
  write_file(path, bytes);
}

// The header fields that record an entry's CRC-32 and its uncompressed size.
enum class Recorded { crc32, size };

// Rewrites a recorded field of the one entry, in its local and its central header alike.
void rewrite_recorded(const std::filesystem::path& path, Recorded field, std::uint32_t value) {
  std::string bytes = read_file(path);
  const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
  // The one local header is expected at the file start, and the first central header found belongs
  // to that same entry.
  ASSERT_TRUE(bytes.starts_with(std::string("PK\x03\x04", 4)));
  ASSERT_NE(central, std::string::npos);
  // Per the zip header layout, the local header keeps the CRC-32 at 14 and the uncompressed size
  // at 22. The central header holds each field two bytes further on.
  const std::size_t local_at = field == Recorded::crc32 ? 14 : 22;
  for (std::size_t at : {local_at, central + local_at + 2}) {
    // Little-endian: byte i takes bits 8*i to 8*i+7, so 1000 (0x3E8) is written as E8 03 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  }
  write_file(path, bytes);
}

// 131 is odd, so i*131 runs through all 256 byte values every 256 bytes. The i/977 term shifts
// that cycle every 977 bytes, so the data has no short period.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return data;
}

// Yields a default CoreError on success, so a check on its code fails instead of reading an error
// that is not there.
template <class T>
CoreError error_of(const Result<T>& result) {
  return result ? CoreError{} : result.error();
}

// Passing each byte as unsigned char keeps toupper defined for bytes above 0x7f.
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Records every call and answers as a well-behaved helper unless a test scripts otherwise.
struct RecordingTransport : pipeline::HelperTransport {
  std::vector<std::string> calls;
  std::string token;
  // Running total of bytes accepted by send_data; it is also the value reported to on_progress.
  std::uint64_t received = 0;
  // Digest of every accepted byte, in order, compared against the image digest.
  tarnwick_core::hexutil::Sha256 received_digest;
  std::size_t largest_send = 0;
  // Copy of the last table passed to exchange_segments, kept even when the exchange is scripted to
  // fail.
  SegmentTable table;
  std::vector<InjectFileMsg> files;

  std::optional<CoreError> hello_error, exchange_error, finish_error;
  int fail_send_at = -1;  // index of the data call that fails
  // Applied to each answer just before it is returned; the defaults leave answers unchanged.
  std::function<void(std::vector<std::string>&)> tamper_segments = [](auto&) {};
  std::function<void(std::vector<InjectHashMsg>&)> tamper_readback = [](auto&) {};

  // The token is stored before the scripted error, so a test can read it either way.
  Result<void> hello(const std::string& t) override {
    calls.push_back("hello");
    token = t;
    if (hello_error) return std::unexpected(*hello_error);
    return {};
  }
  Result<void> send_data(std::span<const std::uint8_t> bytes, const pipeline::CountReport& on_progress) override {
    // Counts earlier data calls. With fail_send_at 1 the first call succeeds; the second is logged
    // but adds no bytes and fails.
    if (static_cast<int>(std::ranges::count(calls, "send_data")) == fail_send_at) {
      calls.push_back("send_data");
      return tarnwick_core::fail("EF-MEDIA-REMOVED", "gone");
    }
    calls.push_back("send_data");
    received += bytes.size();
    received_digest.update(bytes);
    largest_send = std::max(largest_send, bytes.size());
    on_progress(received);
    return {};
  }
  Result<std::vector<std::string>> exchange_segments(const SegmentTable& t,
                                                     const pipeline::CountReport& on_verify) override {
    calls.push_back("exchange_segments");
    table = t;
    if (exchange_error) return std::unexpected(*exchange_error);
    // Reports verify progress twice, at half and at the full count, so a test can see run_write
    // pass both values on.
    on_verify(received / 2);
    on_verify(received);
    // Echoes the caller's own hashes, so verification passes unless tamper_segments alters them.
    std::vector<std::string> answer = t.hashes;
    tamper_segments(answer);
    return answer;
  }
  Result<std::vector<InjectHashMsg>> finish(const std::vector<InjectFileMsg>& f) override {
    calls.push_back("finish");
    files = f;
    if (finish_error) return std::unexpected(*finish_error);
    std::vector<InjectHashMsg> answer;
    // Answers each file by name with the digest of its text, in the order the files were given.
    for (const auto& file : f) answer.push_back({file.name, sha256_hex(file.text)});
    tamper_readback(answer);
    return answer;
  }
  void cancel() override { calls.push_back("cancel"); }

  // Drops send_data entries, whose number depends on chunking, and keeps only the order of the
  // other calls.
  std::vector<std::string> calls_without_data() const {
    std::vector<std::string> out;
    std::ranges::copy_if(calls, std::back_inserter(out), [](const auto& c) { return c != "send_data"; });
    return out;
  }
};

// Two files in a fixed order; readback checks compare the helper's answer against this order,
// position by position.
const std::vector<InjectFileMsg> card_files = {{"identity.json", R"({"model":"raspberry-pi-5-8gb"})"},
                                               {"network.json", R"({"wifi_ssid":"home"})"}};

// Each test starts from image.zip holding the single entry content. helper and the progress
// vectors collect everything run_write does.
class PipelineTest : public ::testing::Test {
 protected:
  // 2.5 read chunks, so a stream has three data calls.
  const std::string content = pattern(pipeline::read_chunk * 5 / 2);
  const std::string digest = sha256_hex(content);
  TempDir dir;
  std::filesystem::path image = dir / "image.zip";
  RecordingTransport helper;
  std::vector<std::uint64_t> written, verified;
  int injects = 0;

  void SetUp() override { make_zip(image, {{"image.img", content}}); }

  // The fixed token "f00d" goes to hello. The inject callback appends on_inject to helper.calls,
  // so its place among the helper calls is recorded.
  Result<pipeline::WriteSummary> write(const std::filesystem::path& zip, std::uint64_t size, const std::string& sha,
                                       const std::vector<InjectFileMsg>& files = card_files) {
    return pipeline::run_write(
        zip, size, sha, "f00d", helper, [&](std::uint64_t n) { written.push_back(n); },
        [&](std::uint64_t n) { verified.push_back(n); }, files,
        [&] {
          ++injects;
          helper.calls.push_back("on_inject");
        });
  }
};

TEST_F(PipelineTest, ArchiveChecksFailBothOperationsAndOnlyAFinalCrcFaultReachesTheHelper) {
  make_zip(dir / "two.zip", {{"a.img", content}, {"b.img", "x"}});
  make_empty_zip(dir / "empty.zip");
  write_file(dir / "plain.zip", "not an archive at all, just text");
  make_zip(dir / "crc.zip", {{"image.img", content}}, /*store=*/true);
  corrupt_entry(dir / "crc.zip", content);
  // A good archive, but reached through a link at its name: nothing in the cache folder is.
  std::filesystem::create_symlink(image, dir / "link.zip");
  const auto size = content.size();
  const std::string size_text = std::to_string(size);
  struct Case {
    std::string zip;
    std::uint64_t size;
    std::string sha;
    std::string code;
    std::optional<std::string> detail;  // checked when given
    bool reaches_helper = false;
  };
  // Only the CRC case passes the upfront checks. Every other case is refused before hello, so
  // helper.calls stays empty.
  const std::vector<Case> cases = {
      {"missing.zip", size, digest, "EF-DL-IO", std::nullopt},
      {"link.zip", size, digest, "EF-DL-IO", (dir / "link.zip").string() + " is a symbolic link"},
      {"plain.zip", size, digest, "EF-IMAGE-FORMAT", std::nullopt},
      {"two.zip", size, digest, "EF-IMAGE-FORMAT", "zip must contain exactly 1 entry, got 2"},
      {"empty.zip", size, digest, "EF-IMAGE-FORMAT", "zip must contain exactly 1 entry, got 0"},
      {"image.zip", size + 1, digest, "EF-IMAGE-FORMAT",
       "entry size " + size_text + " != catalog " + std::to_string(size + 1)},
      {"image.zip", size - 1, digest, "EF-IMAGE-FORMAT",
       "entry size " + size_text + " != catalog " + std::to_string(size - 1)},
      {"crc.zip", size, digest, "EF-DL-IO", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip + " " + std::to_string(c.size));
    auto checked = pipeline::verify_image_zip(dir / c.zip, c.size, c.sha);
    // A fresh transport for each case keeps calls and byte counts from carrying over; write uses
    // it through the fixture.
    RecordingTransport fresh;
    helper = std::move(fresh);
    auto run = write(dir / c.zip, c.size, c.sha);
    // Both entry points must give the same code, each with exactly one parameter.
    for (const CoreError& error : {error_of(checked), error_of(run)}) {
      EXPECT_EQ(error.code, c.code);
      ASSERT_EQ(error.params.size(), 1u);
      if (c.detail) {
        EXPECT_EQ(error.params.at("detail"), *c.detail);
      }
      // Cases without a fixed detail still need a detail that is not empty.
      EXPECT_FALSE(error.params.at("detail").empty());
    }
    if (c.reaches_helper) {
      // The damage shows only at the end of the entry: everything was streamed, and no cancel follows.
      EXPECT_EQ(helper.calls_without_data(), std::vector<std::string>{"hello"});
      EXPECT_EQ(helper.received, size);
    } else {
      EXPECT_TRUE(helper.calls.empty());
    }
  }
}

TEST_F(PipelineTest, AnEntryHoldingOtherThanItsRecordedLengthIsRefusedBeforeAnyByteIsSent) {
  // Recorded 1,000 bytes, holding 10 whose digest is the one expected; and the other way round.
  const std::string ten = "0123456789";
  const std::string long_content = pattern(2000);
  struct Case {
    std::string what;
    std::string content;
    std::uint32_t recorded;
    bool store;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"deflated, short", ten, 1000, false, "entry holds 10 bytes, recorded 1000"},
      {"stored, short", ten, 1000, true, "entry holds 10 bytes, recorded 1000"},
      {"deflated, long", long_content, 1000, false, "entry holds more than 1000 bytes, recorded 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same path is rebuilt for each case, each time with the compression the case asks for.
    make_zip(dir / "odd.zip", {{"image.img", c.content}}, c.store);
    ASSERT_EQ(read_file(dir / "odd.zip")[8], c.store ? 0 : 8);  // the compression method as meant
    // Only the recorded size changes, so the digest still matches the real content and the length
    // check alone must catch the mismatch.
    rewrite_recorded(dir / "odd.zip", Recorded::size, c.recorded);
    const CoreError expected = CoreError::make("EF-IMAGE-FORMAT").with("detail", c.detail);
    // The catalogue size equals the recorded size, so the header-versus-catalogue check passes and
    // the refusal comes from the content length.
    auto checked = pipeline::verify_image_zip(dir / "odd.zip", c.recorded, sha256_hex(c.content));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), expected);
    RecordingTransport fresh;
    helper = std::move(fresh);
    auto run = write(dir / "odd.zip", c.recorded, sha256_hex(c.content));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), expected);
    // Refused with the archive checks, or on the first read: no image byte reached the helper.
    EXPECT_TRUE(helper.calls.empty() || helper.calls == std::vector<std::string>{"hello"});
    EXPECT_EQ(helper.received, 0u);
  }
}

TEST_F(PipelineTest, ADeflatedEntryWhoseRecordedCrcDiffersFailsAtItsEnd) {
  make_zip(dir / "crc.zip", {{"image.img", content}});
  // The data stays intact; only the recorded CRC-32 changes, in both headers.
  rewrite_recorded(dir / "crc.zip", Recorded::crc32, 0x12345678);
  auto checked = pipeline::verify_image_zip(dir / "crc.zip", content.size(), digest);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), CoreError::make("EF-DL-IO").with("detail", "CRC error"));
}

TEST_F(PipelineTest, StoredAndDeflatedEntriesOfTheSameImageWriteAlike) {
  for (bool store : {false, true}) {
    SCOPED_TRACE(store ? "stored" : "deflated");
    make_zip(dir / "any.zip", {{"image.img", content}}, store);
    EXPECT_TRUE(pipeline::verify_image_zip(dir / "any.zip", content.size(), digest));
    RecordingTransport fresh;
    helper = std::move(fresh);
    // No files are passed, so no injection takes place.
    auto summary = write(dir / "any.zip", content.size(), digest, {});
    ASSERT_TRUE(summary) << summary.error().code;
    EXPECT_EQ(helper.received_digest.hex(), digest);
    // The image fits in one segment, whose digest is therefore the whole image's digest.
    EXPECT_EQ(helper.table, (SegmentTable{{digest}, pipeline::segment_len}));
  }
}

TEST_F(PipelineTest, VerifyComparesTheDigestExactlyAsGiven) {
  EXPECT_TRUE(pipeline::verify_image_zip(image, content.size(), digest));
  auto upper_case = pipeline::verify_image_zip(image, content.size(), upper(digest));
  ASSERT_FALSE(upper_case);
  // expected keeps the given upper-case text, and got holds the computed digest.
  EXPECT_EQ(upper_case.error(), CoreError::make("EF-IMAGE-HASH").with("expected", upper(digest)).with("got", digest));
}

TEST_F(PipelineTest, WritesVerifiesAndPlacesTheFilesInOrder) {
  auto summary = write(image, content.size(), digest);
  ASSERT_TRUE(summary) << summary.error().code;
  // The summary holds the content size, one segment and the two card files.
  EXPECT_EQ(*summary, (pipeline::WriteSummary{content.size(), 1, 2}));
  EXPECT_EQ(helper.token, "f00d");
  EXPECT_EQ(helper.calls_without_data(),
            (std::vector<std::string>{"hello", "exchange_segments", "on_inject", "finish"}));
  EXPECT_EQ(helper.received, content.size());
  EXPECT_EQ(helper.received_digest.hex(), digest);
  // No data call exceeds read_chunk, though the image spans 2.5 chunks.
  EXPECT_LE(helper.largest_send, pipeline::read_chunk);
  EXPECT_EQ(helper.table, (SegmentTable{{digest}, pipeline::segment_len}));
  EXPECT_EQ(helper.files, card_files);
  EXPECT_EQ(written.back(), content.size());
  // Verify progress is exactly the two values the transport reported, passed on unchanged.
  EXPECT_EQ(verified, (std::vector<std::uint64_t>{content.size() / 2, content.size()}));
  EXPECT_EQ(injects, 1);
}

TEST_F(PipelineTest, WithoutFilesTheSessionIsCompletedAndNoInjectionIsReported) {
  auto summary = write(image, content.size(), digest, {});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->injected_files, 0u);
  // finish still runs, with an empty list, to close the session, but on_inject is never called.
  EXPECT_EQ(helper.calls_without_data(), (std::vector<std::string>{"hello", "exchange_segments", "finish"}));
  EXPECT_TRUE(helper.files.empty());
  EXPECT_EQ(injects, 0);
}

TEST_F(PipelineTest, AnEmptyImageSendsNoDataAndExchangesNoSegments) {
  make_zip(dir / "zero.zip", {{"image.img", ""}});
  auto summary = write(dir / "zero.zip", 0, sha256_hex(""), {});
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (pipeline::WriteSummary{0, 0, 0}));
  // This is the full call list, data included: an empty entry produces no send_data call at all.
  EXPECT_EQ(helper.calls, (std::vector<std::string>{"hello", "exchange_segments", "finish"}));
  EXPECT_EQ(helper.table, (SegmentTable{{}, pipeline::segment_len}));
}

TEST_F(PipelineTest, FailuresEndTheRunAndCancelOnlyAfterADataFaultOrTheOwnDigestCheck) {
  const CoreError helper_error = CoreError::make("EF-WRITE-IO").with("detail", "read back failed");
  struct Case {
    std::string name;
    std::function<void(RecordingTransport&)> script;
    std::string sha;
    CoreError expected;
    std::vector<std::string> calls;  // data calls left out
  };
  // A digest of other text, so run_write's own digest check fails once the whole image has been
  // streamed.
  const std::string other = sha256_hex("other");
  // calls leaves out data. cancel follows only a failed data call or a mismatch of run_write's own
  // digest; a refusal by the helper ends the run without one. Answers are compared exactly and by
  // position: an upper-case digest fails at segment 0, reversed files fail on the first name, and
  // a dropped file fails on the count.
  const std::vector<Case> cases = {
      {"hello refused", [&](auto& h) { h.hello_error = helper_error; }, digest, helper_error, {"hello"}},
      {"data send fails",
       [](auto& h) { h.fail_send_at = 1; },
       digest,
       CoreError::make("EF-MEDIA-REMOVED").with("detail", "gone"),
       {"hello", "cancel"}},
      {"own digest differs",
       [](auto&) {},
       other,
       CoreError::make("EF-IMAGE-HASH").with("expected", other).with("got", digest),
       {"hello", "cancel"}},
      {"read-back fails",
       [&](auto& h) { h.exchange_error = helper_error; },
       digest,
       helper_error,
       {"hello", "exchange_segments"}},
      {"extra segment digest",
       [](auto& h) { h.tamper_segments = [](auto& s) { s.push_back(s[0]); }; },
       digest,
       CoreError::make("EF-VERIFY-FAIL").with("detail", "segment count: got 2, want 1"),
       {"hello", "exchange_segments"}},
      {"upper-case digest",
       [](auto& h) { h.tamper_segments = [](auto& s) { s[0] = upper(s[0]); }; },
       digest,
       CoreError::make("EF-VERIFY-FAIL").with("segment", "0").with("offset_bytes", "0"),
       {"hello", "exchange_segments"}},
      {"placing fails",
       [&](auto& h) { h.finish_error = helper_error; },
       digest,
       helper_error,
       {"hello", "exchange_segments", "on_inject", "finish"}},
      {"files in another order",
       [](auto& h) { h.tamper_readback = [](auto& f) { std::ranges::reverse(f); }; },
       digest,
       CoreError::make("EF-INJECT-VERIFY").with("detail", "inject readback mismatch: identity.json"),
       {"hello", "exchange_segments", "on_inject", "finish"}},
      {"second file differs",
       [](auto& h) { h.tamper_readback = [](auto& f) { f[1].sha256 = sha256_hex("x"); }; },
       digest,
       CoreError::make("EF-INJECT-VERIFY").with("detail", "inject readback mismatch: network.json"),
       {"hello", "exchange_segments", "on_inject", "finish"}},
      {"a file missing",
       [](auto& h) { h.tamper_readback = [](auto& f) { f.pop_back(); }; },
       digest,
       CoreError::make("EF-INJECT-VERIFY").with("detail", "inject readback count: got 1, want 2"),
       {"hello", "exchange_segments", "on_inject", "finish"}},
  };
  // Each case scripts a fresh helper before its run, so one case's hooks never reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTransport fresh;
    helper = std::move(fresh);
    c.script(helper);
    auto run = write(image, content.size(), c.sha);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.expected);
    EXPECT_EQ(helper.calls_without_data(), c.calls);
  }
  // The failed data call was the second; nothing was sent after it.
  RecordingTransport fresh;
  helper = std::move(fresh);
  helper.fail_send_at = 1;
  ASSERT_FALSE(write(image, content.size(), digest));
  // The third data call never happens: the run stops at the failure and cancels.
  EXPECT_EQ(helper.calls, (std::vector<std::string>{"hello", "send_data", "send_data", "cancel"}));
}

TEST(PipelineSegmentsTest, AnImageOneByteOverASegmentHasTwoAndAMismatchNamesItsOffset) {
  // One byte over a segment, so the second segment holds only the final 'z'.
  std::string content(pipeline::segment_len + 1, '\0');
  content[7] = 'a';
  content.back() = 'z';
  TempDir dir;
  make_zip(dir / "image.zip", {{"image.img", content}});
  const std::string digest = sha256_hex(content);
  // The expected table, built independently: digests of the first segment_len bytes and of "z".
  const SegmentTable own{{sha256_hex(std::string_view(content).substr(0, pipeline::segment_len)), sha256_hex("z")},
                         pipeline::segment_len};

  for (bool tamper : {false, true}) {
    RecordingTransport helper;
    // Only the second digest is altered; the reported offset is where segment 1 starts, one
    // segment_len into the image.
    if (tamper) helper.tamper_segments = [](auto& s) { s[1] = sha256_hex("y"); };
    auto run = pipeline::run_write(
        dir / "image.zip", content.size(), digest, "t", helper, [](auto) {}, [](auto) {}, {}, [] {});
    // The table sent is the same whether or not the answer is tampered with.
    EXPECT_EQ(helper.table, own);
    if (tamper) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), CoreError::make("EF-VERIFY-FAIL").with("segment", "1").with("offset_bytes", "67108864"));
    } else {
      ASSERT_TRUE(run);
      EXPECT_EQ(run->segments, 2u);
    }
  }
}

TEST(SegmentHasherTest, SegmentsCloseAtTheirLengthHoweverTheStreamIsSplit) {
  constexpr std::uint64_t seg = 4;
  const std::string stream = pattern(9);
  // With segment length 4, 9 bytes give 3 segments (4, 4, 1) and 8 bytes give 2 with no empty one
  // after. 0 bytes give none.
  for (std::size_t length : {0, 3, 4, 5, 8, 9}) {
    std::string data = stream.substr(0, length);
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < length; at += seg) expected.push_back(sha256_hex(data.substr(at, seg)));
    // Whole, byte by byte, and split across a segment boundary; with and without the whole digest.
    for (std::size_t piece : {length + 1, std::size_t{1}, std::size_t{3}}) {
      for (auto whole : {pipeline::WholeDigest::keep, pipeline::WholeDigest::skip}) {
        SCOPED_TRACE(std::to_string(length) + " in pieces of " + std::to_string(piece) +
                     (whole == pipeline::WholeDigest::keep ? ", whole kept" : ", whole skipped"));
        pipeline::SegmentHasher hasher(seg, whole);
        // Pieces of 3 over 9 bytes cover 0-3, 3-6 and 6-9, so they straddle the segment boundaries
        // at 4 and 8.
        for (std::size_t at = 0; at < length; at += piece) {
          std::string_view part = std::string_view(data).substr(at, piece);
          hasher.update({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
        }
        // An empty update must change neither the total nor the table.
        hasher.update({});
        // finish is called on an rvalue, so the hasher is spent afterwards.
        auto digest = std::move(hasher).finish();
        // With skip the whole digest is left empty, while total and table are still filled in.
        EXPECT_EQ(digest.whole_sha256, whole == pipeline::WholeDigest::keep ? sha256_hex(data) : "");
        EXPECT_EQ(digest.total, length);
        EXPECT_EQ(digest.table, (SegmentTable{expected, seg}));
      }
    }
  }
}

}  // namespace
