// The compiled-in style sheet and theme script in the real window: computed styles of sample
// elements placed into the served page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "support/webdriver_session.h"
#include "support/window_env.h"

namespace {

using nlohmann::json;
using tarnwick_test::WebDriverSession;
using tarnwick_test::WindowEnv;

// The page's samples: the parts whose look depends on their state, and the dictionary script. The
// dialogs are invisible so that they do not cover the cards that the pointer hovers; the samples go
// first in the page so that the cards are in view.
constexpr const char* add_samples = R"JS(
  document.body.insertAdjacentHTML('afterbegin', `
    <button id="primary" class="primary" disabled>Next</button>
    <div class="cards"><div id="card" class="card">a</div><div id="static" class="card static">b</div></div>
    <div id="banner" class="updateBanner">u</div>
    <div id="forced" class="updateBanner forced">f</div>
    <div id="modal" class="modal" style="visibility: hidden"><div id="modalCard" class="modal-card">m</div></div>
    <div id="narrow" class="modal" style="position: absolute; width: 500px; visibility: hidden"><div id="narrowCard" class="modal-card">n</div></div>
    <div id="hiddenModal" class="modal" hidden></div>`);
  const script = document.createElement('script');
  script.src = 'i18n.js';
  document.head.appendChild(script);
)JS";

// Returns each colour custom property of the root element's computed style as a trimmed
// name-to-value object. It lists the same fifteen names as the keys of light_tokens and
// dark_tokens, so a whole map can be compared in one step.
constexpr const char* read_tokens = R"JS(
  const style = getComputedStyle(document.documentElement);
  const names = ['--teal', '--teal-text', '--ink', '--muted', '--bg', '--card', '--line', '--danger', '--track',
                 '--teal-soft', '--warn-bg', '--warn-ink', '--danger-bg', '--danger-line', '--overlay'];
  return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name).trim()]));
)JS";

// These are the expected values while the root's theme is light, and also after the data-theme
// attribute is removed, as the end of the first test checks.
const std::map<std::string, std::string> light_tokens = {
    {"--teal", "#00a79a"},      {"--teal-text", "#00796e"},   {"--ink", "#1c2b2a"},
    {"--muted", "#5d6d6a"},     {"--bg", "#f7f5ef"},          {"--card", "#ffffff"},
    {"--line", "#e3ded2"},      {"--danger", "#c0392b"},      {"--track", "#eceade"},
    {"--teal-soft", "#cfe9e6"}, {"--warn-bg", "#fdf3e0"},     {"--warn-ink", "#8a5a00"},
    {"--danger-bg", "#fdecea"}, {"--danger-line", "#f3c1bb"}, {"--overlay", "rgba(20, 30, 29, 0.45)"},
};

// In the dark set --teal is unchanged, while --teal-text takes the same value as --teal.
const std::map<std::string, std::string> dark_tokens = {
    {"--teal", "#00a79a"},      {"--teal-text", "#00a79a"},   {"--ink", "#e9efec"},
    {"--muted", "#9db3af"},     {"--bg", "#0f1618"},          {"--card", "#1a2325"},
    {"--line", "#33413f"},      {"--danger", "#ff8f80"},      {"--track", "#263230"},
    {"--teal-soft", "#17423d"}, {"--warn-bg", "#3a2c12"},     {"--warn-ink", "#f2bd55"},
    {"--danger-bg", "#3c201c"}, {"--danger-line", "#71403a"}, {"--overlay", "rgba(0, 0, 0, 0.62)"},
};

// One WindowEnv serves the whole suite and is reset after its last test. Each test gets a new
// fixture, and with it its own home_ temp folder.
class HostStyles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { screen_ = std::make_unique<WindowEnv>(); }
  static void TearDownTestSuite() { screen_.reset(); }

  // A window of its own (own instance id and data folder) with the samples in its page.
  std::unique_ptr<WebDriverSession> open_samples() const {
    // The test's name goes into the instance id, so the two tests in one process never open
    // windows with the same id.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string id = "com.quorbel.tarnwick.test.styles" + std::to_string(getpid()) + "." + name;
    auto window = std::make_unique<WebDriverSession>(screen_->app_env(id, home_.path(), true, true));
    EXPECT_TRUE(window->wait_for("document.body && document.body.dataset.ready === 'true'"));
    window->execute(add_samples);
    // add_samples only appends the script tag. Waiting for toggleTheme to exist keeps the checks
    // from running before the page's scripts are in place.
    EXPECT_TRUE(window->wait_for("typeof toggleTheme === 'function'"));
    return window;
  }

  // Reads one computed style property by its camelCase name, such as borderTopColor. Colours come
  // back as rgb() text, which is why the expected values below are written that way.
  static std::string style_of(WebDriverSession& window, const std::string& id, const std::string& property) {
    return window
        .execute("return getComputedStyle(document.getElementById(arguments[0]))[arguments[1]]",
                 json::array({id, property}))
        .get<std::string>();
  }

  static std::map<std::string, std::string> tokens(WebDriverSession& window) {
    return window.execute(read_tokens).get<std::map<std::string, std::string>>();
  }

  static inline std::unique_ptr<WindowEnv> screen_;
  tarnwick_test::TempDir home_;
};

TEST_F(HostStyles, ThemeSwitchesBetweenTheLightAndDarkColourSets) {
  auto window = open_samples();
  // The test screen reports no dark preference, so the page starts light.
  EXPECT_EQ(window->execute("return document.documentElement.dataset.theme"), "light");
  EXPECT_EQ(tokens(*window), light_tokens);
  // In light, the forced banner's border is --danger: #c0392b gives rgb(192, 57, 43). The plain
  // banner's border is --teal: #00a79a gives rgb(0, 167, 154).
  EXPECT_EQ(style_of(*window, "forced", "borderTopColor"), "rgb(192, 57, 43)");
  EXPECT_EQ(style_of(*window, "banner", "borderTopColor"), "rgb(0, 167, 154)");

  window->execute("toggleTheme()");
  EXPECT_EQ(window->execute("return document.documentElement.dataset.theme"), "dark");
  EXPECT_EQ(tokens(*window), dark_tokens);
  // #0f1618, the dark --bg, gives rgb(15, 22, 24).
  EXPECT_EQ(window->execute("return getComputedStyle(document.body).backgroundColor"), "rgb(15, 22, 24)");
  EXPECT_EQ(window->execute("return getComputedStyle(document.documentElement).colorScheme"), "dark");
  // The forced banner's border takes the dark --danger, #ff8f80, which gives rgb(255, 143, 128).
  // The plain banner stays teal because --teal is the same in both sets.
  EXPECT_EQ(style_of(*window, "forced", "borderTopColor"), "rgb(255, 143, 128)");
  EXPECT_EQ(style_of(*window, "banner", "borderTopColor"), "rgb(0, 167, 154)");

  // With no data-theme attribute, the tokens fall back to the light set.
  window->execute("document.documentElement.removeAttribute('data-theme')");
  EXPECT_EQ(tokens(*window), light_tokens);
}

TEST_F(HostStyles, StatesOfButtonsCardsAndDialog) {
  auto window = open_samples();
  // A disabled primary button is dimmed to 0.45 and shows the default cursor, not a pointer.
  EXPECT_EQ(style_of(*window, "primary", "opacity"), "0.45");
  EXPECT_EQ(style_of(*window, "primary", "cursor"), "default");
  EXPECT_EQ(style_of(*window, "static", "cursor"), "default");
  EXPECT_EQ(style_of(*window, "card", "cursor"), "pointer");

  // The dialog card is 520px wide in the full window. Inside the 500px #narrow overlay it is
  // 452px, 48px less than its container.
  EXPECT_EQ(style_of(*window, "modalCard", "width"), "520px");
  EXPECT_EQ(style_of(*window, "narrowCard", "width"), "452px");
  // The hidden attribute must keep a .modal out of layout.
  EXPECT_EQ(style_of(*window, "hiddenModal", "display"), "none");

  // A hovered card turns teal; a hovered static card keeps its line colour.
  const auto hover = [&](const std::string& selector) {
    // Finds the element by CSS selector and moves the pointer to it with one WebDriver pointer
    // action. x and y of 0 are offsets from the centre of the element.
    const json element = window->command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
    const json move = {{"type", "pointerMove"}, {"origin", element}, {"x", 0}, {"y", 0}};
    window->command(
        "POST", "/actions",
        {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"}, {"actions", json::array({move})}}})}});
  };
  hover("#card");
  // #e3ded2, the light --line, gives rgb(227, 222, 210); a static card keeps it under the pointer.
  EXPECT_EQ(style_of(*window, "card", "borderTopColor"), "rgb(0, 167, 154)");
  hover("#static");
  EXPECT_EQ(style_of(*window, "static", "borderTopColor"), "rgb(227, 222, 210)");
  // Moving the pointer to #static ends the hover on #card, so #card's border returns to the line
  // colour.
  EXPECT_EQ(style_of(*window, "card", "borderTopColor"), "rgb(227, 222, 210)");
}

}  // namespace
