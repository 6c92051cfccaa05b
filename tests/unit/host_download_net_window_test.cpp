// The real window during a slow image download: the window keeps drawing and answering while the
// download runs, and the page calls made meanwhile are answered after it, in call order, also while
// WebDriver keeps reading the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/hexutil.h"
#include "support/http_test_server.h"
#include "support/image_fixture.h"
#include "support/png_image.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/webdriver_session.h"
#include "support/window_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tarnwick_test::Exchange;
using tarnwick_test::HttpTestServer;
using tarnwick_test::WebDriverSession;
using tarnwick_test::WindowEnv;

const std::string laptop_fixture = std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/lsblk_laptop_usb_sd.json";

// Serves the image's first half, then holds the rest back until the test lets it go (or a
// generous time has passed, so that a broken window cannot hang the test).
class HeldDownload {
 public:
  explicit HeldDownload(std::string archive) : archive_(std::move(archive)) {}

  void serve(Exchange& exchange) {
    if (exchange.request().target != tarnwick_test::image_url_path) {
      exchange.reply(404, "");
      return;
    }
    const std::size_t half = archive_.size() / 2;
    exchange.head(200, archive_.size());
    exchange.send(std::string_view(archive_).substr(0, half));
    {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 90s, [this] { return released_; });
    }
    exchange.send(std::string_view(archive_).substr(half));
  }

  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return held_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string archive_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Serves the image at about 2 MiB/s, so that a download of 24 MiB takes some twelve seconds.
void serve_throttled(Exchange& exchange, const std::string& archive) {
  if (exchange.request().target != tarnwick_test::image_url_path) {
    exchange.reply(404, "");
    return;
  }
  constexpr std::size_t piece = 64 * 1024;
  exchange.head(200, archive.size());
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    if (!exchange.send(std::string_view(archive).substr(at, piece))) return;
    std::this_thread::sleep_for(31ms);
  }
}

class HostDownloadWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { screen_ = std::make_unique<WindowEnv>(); }
  static void TearDownTestSuite() { screen_.reset(); }

  void SetUp() override { make_image(1 << 20); }

  void make_image(std::size_t size) {
    port_ = tarnwick_test::download_host_port();
    if (!port_) GTEST_SKIP() << "not a test build: the download host is not on 127.0.0.1";
    // Random bytes: the archive stays about as large as the image.
    std::string image(size, '\0');
    std::mt19937 random(7);
    for (char& byte : image) byte = static_cast<char>(random());
    archive_ = tarnwick_test::single_entry_zip(image);
    const json entry = tarnwick_test::os_image_entry(archive_, image.size(), tarnwick_core::hexutil::sha256_hex(image));
    tarnwick_test::write_file(dir_ / "catalog.json", tarnwick_test::catalog_of(json::array({tarnwick_test::model_entry(
                                                         "orin-nano-super-devkit", 8000000000, entry)})));
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "tmp");
  }

  // The user's way to the download: the model, Next, the card, Next, Next.
  static void start_download(WebDriverSession& window) {
    ASSERT_TRUE(window.wait_for("document.body && document.body.dataset.ready === 'true'"));
    window.execute("document.querySelector('#modelList .card').click();");
    ASSERT_TRUE(window.wait_for("!document.getElementById('nextBtn').disabled"));
    window.execute("document.getElementById('nextBtn').click();");
    ASSERT_TRUE(window.wait_for("document.querySelector('#mediaList .card')"));
    window.execute("document.querySelector('#mediaList .card').click();");
    ASSERT_TRUE(window.wait_for("!document.getElementById('nextBtn').disabled"));
    window.execute(R"JS(
      document.getElementById('nextBtn').click();
      document.getElementById('nextBtn').click();
    )JS");
  }

  tarnwick_test::ChildEnv app_env() const {
    const std::string id = "com.quorbel.tarnwick.test.download" + std::to_string(getpid());
    auto env = screen_->app_env(id, dir_.path(), true, true);
    env.set["SSL_CERT_FILE"] = ca_.ca_file().string();
    env.set["TARNWICK_CACHE"] = (dir_ / "cache").string();
    env.set["TARNWICK_CATALOG_JSON"] = (dir_ / "catalog.json").string();
    env.set["TARNWICK_STANDIN_LSBLK_JSON"] = laptop_fixture;
    env.set["TARNWICK_UPDATER_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
    env.set["TMPDIR"] = (dir_ / "tmp").string();
    return env;
  }

  static inline std::unique_ptr<WindowEnv> screen_;
  std::optional<std::uint16_t> port_;
  tarnwick_test::TestCa ca_;
  tarnwick_test::TempDir dir_;
  std::string archive_;
};

TEST_F(HostDownloadWindow, KeepsDrawingDuringADownloadAndAnswersLaterCallsAfterItInOrder) {
  HeldDownload download(archive_);
  HttpTestServer server([&download](Exchange& exchange) { download.serve(exchange); },
                        HttpTestServer::Options{.port = *port_, .tls = &ca_});
  // However the test ends, the server's held answer goes on, so that the server can stop.
  const std::unique_ptr<HeldDownload, void (*)(HeldDownload*)> release_at_end(&download,
                                                                              [](HeldDownload* d) { d->release(); });
  WebDriverSession window(app_env());

  start_download(window);
  ASSERT_TRUE(download.wait_until_held());

  // Page calls made while the download runs: their answers are kept in the order they come.
  window.execute(R"JS(
    window.answers = [];
    const names = ['wizard_get', 'update_current_version', 'machines_list', 'wizard_get'];
    names.forEach((name, i) => window.__TARNWICK__.invoke(name).then(
        (answer) => window.answers.push([i, answer]), (e) => window.answers.push([i, 'failed', e])));
  )JS");

  // The window draws: the status text the page set is on the screen, and a resize takes effect.
  EXPECT_EQ(window.execute("return document.getElementById('dlStatus').textContent"),
            window.execute("return t('download.verify')"));
  const json box = window.execute(R"JS(
    const r = document.getElementById('dlStatus').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height].map(Math.round);
  )JS");
  // A screenshot shows the window as last presented, which may be a frame behind: ask until the
  // status text is there.
  const auto status_drawn = [&] {
    const auto shot = tarnwick_test::decode_png_base64(window.command("GET", "/screenshot").get<std::string>(),
                                                       tarnwick_test::artifacts_dir() / "window/downloading.png");
    return shot.pixels_unlike_corner(box[0], box[1], box[2], box[3]) > 100;
  };
  EXPECT_TRUE(tarnwick_test::poll_until(status_drawn, 20s, 100ms)) << "no status text on the screen at " << box;
  window.command("POST", "/window/rect", {{"width", 1000}, {"height", 720}});
  const json rect = window.command("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 1000);
  EXPECT_EQ(rect["height"], 720);
  // Nothing answered yet: the calls wait for the download.
  EXPECT_EQ(window.execute("return window.answers.length"), 0);

  download.release();
  ASSERT_TRUE(window.wait_for("window.answers.length === 4", 60));
  EXPECT_EQ(window.execute("return window.answers.map(([i]) => i)"), json::array({0, 1, 2, 3}));
  // The first call was answered after the download had verified the image.
  EXPECT_EQ(window.execute("return window.answers[0][1].image_verified"), true);
  EXPECT_EQ(window.execute("return window.answers[0][1].step"), "write");
  EXPECT_TRUE(window.wait_for("!document.getElementById('confirmModal').hidden"));
  EXPECT_EQ(window.execute("return document.getElementById('dlStatus').textContent"),
            window.execute("return t('download.done')"));
}

// A call that waits behind a download is answered when the download ends, while WebDriver, a
// second reader of the page, reads it twice a second: the window must outlive the answer, run
// after run, and the answer must be the call's own.
TEST_F(HostDownloadWindow, CallsAnsweredAfterADownloadWhileWebDriverReadsThePageLeaveTheWindowWhole) {
  make_image(24 << 20);
  const std::string archive = archive_;
  HttpTestServer server([&archive](Exchange& exchange) { serve_throttled(exchange, archive); },
                        HttpTestServer::Options{.port = *port_, .tls = &ca_});
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove_all(dir_ / "cache");
    fs::create_directories(dir_ / "cache");
    WebDriverSession window(app_env());
    start_download(window);
    ASSERT_TRUE(window.wait_for("document.getElementById('dlStatus').textContent === t('download.verify')"));
    // The answer went wrong only for calls made some ten seconds or more into the download.
    std::this_thread::sleep_for(10s);
    window.execute(R"JS(
      window.answers = [];
      const record = (name) => window.__TARNWICK__.invoke(name).then(
          (answer) => window.answers.push([name, answer]), (e) => window.answers.push([name, 'failed', e]));
      record('wizard_get');
      record('update_current_version');
    )JS");
    // WebDriver reads the page every half second until both answers are there.
    bool answered = false;
    for (int poll = 0; poll < 120 && !answered; ++poll) {
      ASSERT_TRUE(tarnwick_test::process_alive(window.app_pid())) << "the window ended during the download";
      answered = window.execute(R"JS(
        document.getElementById('dlStatus').getBoundingClientRect();
        return [document.getElementById('dlStatus').textContent, window.answers.length === 2];
      )JS")[1] == true;
      if (!answered) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(window.execute("return window.answers.map(([name]) => name)"),
              json::array({"wizard_get", "update_current_version"}));
    EXPECT_EQ(window.execute("return window.answers[0][1].image_verified"), true);
    EXPECT_EQ(window.execute("return window.answers[1][1]"), "0.3.0");
    // The window lives on and still answers: a call made now is answered at once.
    EXPECT_TRUE(window.wait_for("!document.getElementById('confirmModal').hidden"));
    EXPECT_EQ(window.execute_async("window.__TARNWICK__.invoke('wizard_get').then((w) => arguments[0](w.step));"),
              "write");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(tarnwick_test::process_alive(window.app_pid()));
  }
}

}  // namespace
