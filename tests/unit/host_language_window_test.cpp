// Language changes in the real window at its smallest size: what is drawn of the footer (and of the
// top bar and step bar above the scrolling content) afterwards is what a fresh start in the new
// language draws, with nothing of the former texts left in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/png_image.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/webdriver_session.h"
#include "support/window_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tarnwick_test::PngImage;
using tarnwick_test::WebDriverSession;
using tarnwick_test::WindowEnv;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

class HostLanguage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { screen_ = std::make_unique<WindowEnv>(); }
  static void TearDownTestSuite() { screen_.reset(); }

  // The page fetches the catalogue and checks for updates at start: both fail at once here, and the
  // page lists every machine, long enough to scroll at the smallest size.
  std::unique_ptr<WebDriverSession> open_smallest_window() const {
    const std::string id = "com.quorbel.tarnwick.test.language" + std::to_string(getpid());
    auto env = screen_->app_env(id, home_.path(), true, true);
    env.set["TARNWICK_CATALOG_JSON"] = (home_ / "no-catalog.json").string();
    env.set["TARNWICK_UPDATER_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
    auto window = std::make_unique<WebDriverSession>(env);
    EXPECT_TRUE(window->wait_for("document.body && document.body.dataset.ready === 'true'"));
    window->command("POST", "/window/rect", {{"width", 780}, {"height", 600}});
    return window;
  }

  // A fresh start of the page in `lang`, once its start-up calls have answered.
  static void load_in(WebDriverSession& window, const std::string& lang) {
    window.execute("localStorage.setItem('tarnwick-lang', arguments[0])", json::array({lang}));
    window.command("POST", "/refresh");
    ASSERT_TRUE(window.wait_for("document.body && document.body.dataset.ready === 'true' && !upd.busy"));
  }

  static void choose_in_menu(WebDriverSession& window, const std::string& lang) {
    window.execute(R"JS(
      const menu = document.getElementById('langSel');
      menu.value = arguments[0];
      menu.dispatchEvent(new Event('change'));
    )JS",
                   json::array({lang}));
  }

  // The footer, and the bars above the error box that the failed catalogue fetch shows (its text
  // stays in the language it was shown in).
  static Box box_of(WebDriverSession& window, const std::string& part) {
    const json r = window.execute(R"JS(
      const footer = document.querySelector('footer').getBoundingClientRect();
      const error = document.getElementById('errBox').getBoundingClientRect();
      const r = arguments[0] === 'footer' ? footer : new DOMRect(0, 0, innerWidth, error.top);
      return [r.left, r.top, r.width, r.height].map(Math.round);
    )JS",
                                  json::array({part}));
    return {r[0], r[1], r[2], r[3]};
  }

  // Pixels that differ clearly: text drawn or missing, not the edge shading of a rounded corner,
  // which differs a little from one start to the next.
  static std::size_t unlike(const PngImage& a, const PngImage& b, Box box) {
    return a.pixels_unlike(b, box.x, box.y, box.w, box.h, 64);
  }

  static PngImage screenshot(WebDriverSession& window, const std::string& keep_as) {
    return tarnwick_test::decode_png_base64(window.command("GET", "/screenshot").get<std::string>(),
                                            tarnwick_test::artifacts_dir() / "window" / keep_as);
  }

  // The window as drawn once two screenshots in a row agree on `box` (a screenshot may be a frame behind).
  static PngImage settled(WebDriverSession& window, Box box, const std::string& keep_as) {
    PngImage last = screenshot(window, keep_as);
    tarnwick_test::poll_until(
        [&] {
          PngImage next = screenshot(window, keep_as);
          const bool same = unlike(next, last, box) == 0;
          last = std::move(next);
          return same && last.pixels_unlike_corner(box.x, box.y, box.w, box.h) > 200;
        },
        30s, 150ms);
    return last;
  }

  static inline std::unique_ptr<WindowEnv> screen_;
  tarnwick_test::TempDir home_;
};

TEST_F(HostLanguage, FooterIsDrawnAnewInTheNewLanguageAtTheSmallestSize) {
  auto window = open_smallest_window();
  EXPECT_EQ(window->execute("const c = document.getElementById('content'); return c.scrollHeight > c.clientHeight"),
            true)
      << "the page should be long enough to scroll";

  struct Change {
    const char* from;
    const char* to;
  };
  for (const Change& change : {Change{"zh", "en"}, Change{"zh", "es"}, Change{"en", "zh"}}) {
    SCOPED_TRACE(std::string(change.from) + " -> " + change.to);
    const std::string name = std::string("footer-") + change.from + "-" + change.to;
    load_in(*window, change.to);
    const Box box = box_of(*window, "footer");
    const Box bars = box_of(*window, "bars");
    const PngImage fresh = settled(*window, box, name + "-fresh.png");

    load_in(*window, change.from);
    settled(*window, box, name + "-before.png");
    choose_in_menu(*window, change.to);
    ASSERT_EQ(window->execute("return twLang"), change.to);
    EXPECT_EQ(box_of(*window, "footer").y, box.y);

    std::size_t in_footer = 0, in_bars = 0;
    const bool redrawn = tarnwick_test::poll_until(
        [&] {
          const PngImage now = screenshot(*window, name + "-after.png");
          in_footer = unlike(now, fresh, box);
          in_bars = unlike(now, fresh, bars);
          return in_footer == 0 && in_bars == 0;
        },
        30s, 150ms);
    EXPECT_TRUE(redrawn) << in_footer << " pixels of the footer and " << in_bars
                         << " of the bars above differ from a fresh start in " << change.to;
  }
}

}  // namespace
