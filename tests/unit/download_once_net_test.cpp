/*
 * Checks that one image file is downloaded once when several calls want it at the same time.
 * RunningDownloads::run_once keys a run by its destination place: a second call with the same
 * source waits and shares the running outcome, one with another source is refused, and a run that
 * throws becomes a failure that frees the place. The last test drives download_and_verify twice
 * against a local TLS server to show the sharing holds end to end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/shell/app_state.h"
#include "app/shell/commands.h"
#include "core/hexutil.h"
#include "support/http_test_server.h"
#include "support/image_fixture.h"
#include "support/inline_host.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_app::RunningDownloads;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;

TEST(RunningDownloads, OneRunPerPlaceSharedBySameSourceRefusedForAnother) {
  RunningDownloads downloads;
  tarnwick_test::TempDir dir;
  const fs::path place = dir.path() / "image.zip";
  std::promise<void> release;
  std::promise<void> started;
  int runs = 0;
  // The first run signals that it has started, then holds the place until release is set.
  auto first = std::async(std::launch::async, [&] {
    return downloads.run_once(place, "a", [&]() -> RunningDownloads::Outcome {
      ++runs;
      started.set_value();
      release.get_future().wait();
      return place;
    });
  });
  started.get_future().wait();
  // dir/./image.zip names the same place as dir/image.zip, and with source b instead of a the call
  // is refused at once without running its work.
  auto other = downloads.run_once(dir.path() / "." / "image.zip", "b", [&]() -> RunningDownloads::Outcome {
    ++runs;
    return place;
  });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "EF-DL-IO");
  EXPECT_EQ(other.error().params.at("detail"), "another download into " + place.string() + " is running");

  // Same place and source a: this call must wait for the first run and take its outcome; its own
  // work would fail with ran twice.
  auto same = std::async(std::launch::async, [&] {
    return downloads.run_once(place, "a", [&]() -> RunningDownloads::Outcome {
      ++runs;
      return tarnwick_core::fail("EF-DL-IO", "ran twice");
    });
  });
  EXPECT_EQ(same.wait_for(300ms), std::future_status::timeout);  // waits for the running one
  release.set_value();
  // Both calls get the first run's outcome, and the work ran once.
  EXPECT_EQ(first.get(), RunningDownloads::Outcome(place));
  EXPECT_EQ(same.get(), RunningDownloads::Outcome(place));
  EXPECT_EQ(runs, 1);
  // Once it has ended, the place is free again.
  EXPECT_EQ(downloads.run_once(place, "b", [&]() -> RunningDownloads::Outcome { return place; }),
            RunningDownloads::Outcome(place));
}

// A download left by a throw of any kind, a standard exception or not, is answered as a failure
// and frees its place: the next call for it runs, rather than waiting for good.
TEST(RunningDownloads, AThrowOfAnyKindFreesThePlace) {
  RunningDownloads downloads;
  tarnwick_test::TempDir dir;
  const fs::path place = dir.path() / "image.zip";
  // One standard exception and one that is not; the detail is what() or unknown exception.
  const struct {
    void (*work)();
    std::string detail;
  } cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    auto thrown = downloads.run_once(place, "a", [&]() -> RunningDownloads::Outcome {
      c.work();
      return place;
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().code, "EF-DL-IO");
    EXPECT_EQ(thrown.error().params.at("detail"), c.detail);
    // Run on another thread so that a place left taken shows up as a ten-second time-out instead
    // of hanging the test.
    auto next = std::async(std::launch::async, [&] {
      return downloads.run_once(place, "b", [&]() -> RunningDownloads::Outcome { return place; });
    });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << c.detail;
    EXPECT_EQ(next.get(), RunningDownloads::Outcome(place));
  }
}

// Two download_and_verify calls for the same image at once: one request, one correct file, both
// answered with the verified wizard, and no part file or resume record left behind.
TEST(DownloadOnce, TwoCallsForOneImageShareOneDownload) {
  auto port = tarnwick_test::download_host_port();
  if (!port) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
  // 3 MiB of patterned bytes, so a wrongly joined or cut file gives another digest.
  std::string image(3 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7) ^ (i >> 11));
  const std::string archive = tarnwick_test::single_entry_zip(image);
  // Holds the first answer long enough for the second call to come in while it runs.
  HttpTestServer server(
      [&](Exchange& ex) {
        // Sends the first 65536 bytes and then stalls for 1.5 s, so the first download is still
        // running when the second call comes in.
        tarnwick_test::serve_file(ex, archive, tarnwick_test::FileServing::stalling_after(65536, 1500ms));
      },
      HttpTestServer::Options{.port = *port, .tls = &tarnwick_test::trusted_test_ca()});
  tarnwick_test::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  ::setenv("TARNWICK_CACHE", cache.c_str(), 1);

  tarnwick_app::AppState state;
  // The catalog holds one model whose OS image is the archive, with the unpacked image's size and
  // digest.
  const nlohmann::json entry =
      tarnwick_test::os_image_entry(archive, image.size(), tarnwick_core::hexutil::sha256_hex(image));
  auto catalog = tarnwick_core::catalog::parse_catalog(
      tarnwick_test::catalog_of(
          nlohmann::json::array({tarnwick_test::model_entry("orin-nano-super-devkit", 8000000000, entry)})),
      std::nullopt);
  ASSERT_TRUE(catalog) << catalog.error().params["detail"];
  state.catalog.with([&](auto& c) { c = *catalog; });
  state.wizard->with([](tarnwick_core::wizard::Wizard& w) {
    w.model_id = "orin-nano-super-devkit";
    w.media_position_id = "sda";
  });

  tarnwick_test::InlineHost host;
  const nlohmann::json args = {{"kind", "os"}};
  auto press = [&] {
    return tarnwick_app::commands::download_and_verify(tarnwick_app::Call{state, host, args, "download_and_verify"});
  };
  auto first = std::async(std::launch::async, press);
  // The second call starts only after the server has seen the first request.
  ASSERT_TRUE(tarnwick_test::poll_until([&] { return !server.requests().empty(); }, 30s));
  auto second = std::async(std::launch::async, press);
  for (auto* pressed : {&first, &second}) {
    auto outcome = pressed->get();
    auto* answer = std::get_if<tarnwick_app::Answer>(&outcome);
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(answer->has_value()) << answer->error().code;
    // Each answer is the wizard moved on to the write step.
    EXPECT_EQ((**answer)["step"], "write");
  }
  // Only one HTTP request was made for both calls.
  EXPECT_EQ(server.requests().size(), 1u);
  const fs::path file = cache / entry["file"].get<std::string>();
  EXPECT_EQ(tarnwick_test::read_file(file), archive);
  // Neither the part file nor its resume record is left after success.
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
  EXPECT_FALSE(fs::exists(file.string() + ".part.state.json"));
  ::unsetenv("TARNWICK_CACHE");
}

}  // namespace
