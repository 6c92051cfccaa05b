// The real window under Xvfb with a window manager, driven through WebKitWebDriver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/host/page_set.h"
#include "support/child_process.h"
#include "support/drive_session.h"
#include "support/http_test_server.h"
#include "support/png_image.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/webdriver_session.h"
#include "support/window_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tarnwick_test::ChildProcess;
using tarnwick_test::WebDriverSession;
using tarnwick_test::WindowEnv;

// Absolute path to the built program, formed from a build-time directory macro; SecondLaunch and
// HostStartup start it directly as a plain child process.
const std::string app_path = std::string(TARNWICK_BIN_DIR) + "/tarnwick";

// Calls a bridge operation and answers {"ok": value} or {"rejected": reason}; a function answer is
// given as the text "function".
constexpr const char* call_bridge = R"JS(
  const [object, operation, args, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
  window[object][operation](...args).then(
      (v) => done({ ok: typeof v === 'function' ? 'function' : v === undefined ? null : v }),
      (e) => done({ rejected: e }));
)JS";

// Per test, this fixture gives the program a fresh temporary home and an instance id taken from
// the test's name. All tests in the suite share one display environment, which is built once. Each
// test's program therefore starts apart from any copy left running by another test.
class HostWindow : public ::testing::Test {
 protected:
  // The WindowEnv lives from before the first test to after the last, in static inline storage, so
  // static helpers and lambdas without a captured fixture (as in the About poll) can reach it.
  static void SetUpTestSuite() { screen_ = std::make_unique<WindowEnv>(); }
  static void TearDownTestSuite() { screen_.reset(); }

  // Each test runs its own instance: a running copy elsewhere must not take its start.
  std::string instance_id() const {
    // The pid keeps concurrent runs of the test binary apart: the id is the fixed prefix, then "p"
    // and the pid, then a dot and the filtered test name.
    std::string id = "com.quorbel.tarnwick.test.p" + std::to_string(getpid()) + ".";
    // Only letters and digits of the test name are kept, because the id also serves as a D-Bus
    // name and, with dots made slashes, as an object path; e.g.
    // "PresentsTheRunningWindowAndEnds/WithSessionBus" becomes
    // "PresentsTheRunningWindowAndEndsWithSessionBus". The unsigned char cast keeps isalnum
    // defined for bytes above 127.
    for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
      if (std::isalnum(static_cast<unsigned char>(c))) id += c;
    }
    return id;
  }

  // The page fetches the catalogue and checks for updates at start: keep both off the shared test ports.
  tarnwick_test::ChildEnv app_env(bool with_bus = true, bool automation = true) const {
    // with_bus and automation are passed through to WindowEnv; SecondLaunch turns automation off
    // for the copy it starts by hand.
    auto env = screen_->app_env(instance_id(), home_.path(), with_bus, automation);
    // The catalogue path names a file in the temporary home that nothing in this file creates.
    env.set["TARNWICK_CATALOG_JSON"] = (home_ / "no-catalog.json").string();
    // Tests that need a real update server overwrite this key after calling app_env, as the two
    // task-command tests do.
    env.set["TARNWICK_UPDATER_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
    return env;
  }

  // EXPECT rather than ASSERT, so the session is still returned when the page never gets ready and
  // the caller's later checks report what went wrong.
  std::unique_ptr<WebDriverSession> open_window(const tarnwick_test::ChildEnv& env,
                                                const json& capabilities = json::object()) const {
    auto window = std::make_unique<WebDriverSession>(env, capabilities);
    EXPECT_TRUE(window->wait_for("document.body && document.body.dataset.ready === 'true'"));
    return window;
  }

  // The answer is always an object holding either "ok" or "rejected", so a rejected promise comes
  // back as data instead of a script error. Passing "window" as the object reaches a function
  // stored on the page, and "__TARNWICK_INTERNALS__" reaches the lower-level bridge.
  static json bridge(WebDriverSession& window, const std::string& operation, json args = json::array(),
                     const std::string& object = "__TARNWICK__") {
    return window.execute_async(call_bridge, json::array({object, operation, args}));
  }

  // Checks every 20 ms; true only if the process was gone before the limit passed.
  static bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    return tarnwick_test::poll_until([pid] { return !tarnwick_test::process_alive(pid); }, limit, 20ms);
  }

  static inline std::unique_ptr<WindowEnv> screen_;
  // Serves as the program's home for one test. Storage and data written there stay for the rest of
  // that test, across restarts, as LocalStorageLastsFromOneRunToTheNext needs.
  tarnwick_test::TempDir home_;
};

// The window opens at 920x700 and is held to a minimum of 780x600. The size is checked both as
// WebDriver reports it and as the window manager sees it.
TEST_F(HostWindow, OpensAtItsSizeTitledAndCannotShrinkBelowItsMinimum) {
  auto window = open_window(app_env());
  // Exactly one window may carry the title; its handle is reused to ask the window manager for
  // sizes.
  const auto titled = screen_->windows_titled("Tarnwick");
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(screen_->window_size(titled[0]), "920x700");
  EXPECT_EQ(window->command("GET", "/window/rect")["width"], 920);

  struct Case {
    int width, height;
    const char* expected;
  };
  // Each axis is clamped on its own: 400x300 becomes 780x600, 700x650 only gains width (780x650),
  // 900x500 only gains height (900x600), and 1200x740 is kept as asked.
  for (const Case& c :
       {Case{400, 300, "780x600"}, Case{700, 650, "780x650"}, Case{900, 500, "900x600"}, Case{1200, 740, "1200x740"}}) {
    window->command("POST", "/window/rect", {{"width", c.width}, {"height", c.height}});
    const json rect = window->command("GET", "/window/rect");
    EXPECT_EQ(std::to_string(rect["width"].get<int>()) + "x" + std::to_string(rect["height"].get<int>()), c.expected)
        << "asked for " << c.width << "x" << c.height;
    EXPECT_EQ(screen_->window_size(titled[0]), c.expected);
  }
}

// The layout checks of the browser tests, run in the real window on its start screen.
TEST_F(HostWindow, StartScreenLaysOutItsStepBarAsPills) {
  auto window = open_window(app_env());
  // The checks file holds a function expression. It is wrapped in parentheses, called with an
  // empty array, and its result is the list of faults; an empty list passes.
  const std::string checks =
      tarnwick_test::read_file(std::string(TARNWICK_SOURCE_DIR) + "/tests/pages/layout_checks.js");
  const json faults = window->execute("return (" + checks + ")(arguments[0]);", json::array({json::array()}));
  EXPECT_EQ(faults, json::array()) << faults.dump(1);
  // The bar's labels must match the page's own STEPS list, numbered from 1 and translated through
  // t, e.g. "1. " followed by the text for "step.model".
  EXPECT_EQ(window->execute("return [...document.querySelectorAll('#stepsBar .step')].map((s) => s.textContent)"),
            window->execute("return STEPS.map((s, i) => (i + 1) + '. ' + t('step.' + s))"));

  // The screenshot shows the step bar: its box is not empty (a screenshot may be a frame behind).
  const json bar = window->execute(R"JS(
    const r = document.getElementById('stepsBar').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height].map(Math.round);
  )JS");
  tarnwick_test::PngImage shot;
  // Screenshots are retaken every 100 ms for up to 30 s, each saved as an artifact. The check
  // passes once more than 1000 pixels inside the bar's rounded box differ from the corner colour.
  EXPECT_TRUE(tarnwick_test::poll_until(
      [&] {
        shot = tarnwick_test::decode_png_base64(window->command("GET", "/screenshot").get<std::string>(),
                                                tarnwick_test::artifacts_dir() / "window/start-screen.png");
        return shot.pixels_unlike_corner(bar[0], bar[1], bar[2], bar[3]) > 1000;
      },
      30s, 100ms));
  // The image is the size of the page's viewport, so box coordinates read from the page index the
  // screenshot directly.
  EXPECT_EQ(json::array({shot.width, shot.height}), window->execute("return [innerWidth, innerHeight]"));
}

// The menu bar as the program publishes it on the session bus, and its About entry at work.
TEST_F(HostWindow, HelpMenuHoldsAboutNamingTheProgramAndVersion) {
  auto window = open_window(app_env());
  // Connects to the environment's own bus address as an authenticating client that registers with
  // the bus, so calls can be sent to the program's instance id as a bus name.
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(screen_->bus_address().c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // e.g. an id "a.b.p42.Name" gives the object path "/a/b/p42/Name", under which the program's
  // menus and actions are looked for.
  std::string object_path = "/" + instance_id();
  std::replace(object_path.begin(), object_path.end(), '.', '/');
  // Calls synchronously with a 30 s time-out. An error becomes a non-fatal failure and the reply
  // is then null, so callers check it before use and unref it after.
  const auto call = [&](const std::string& path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, instance_id().c_str(), path.c_str(), interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (error) ADD_FAILURE() << method << ": " << error->message;
    g_clear_error(&error);
    return reply;
  };

  // Every menu of the bar, group by group: item labels with their submenus or actions.
  GVariantBuilder groups;
  // Start subscribes to the listed menu groups; asking for 0 through 15 takes in submenus whose
  // group numbers are not known beforehand.
  g_variant_builder_init(&groups, G_VARIANT_TYPE("au"));
  for (guint32 group = 0; group < 16; ++group) g_variant_builder_add(&groups, "u", group);
  GVariant* menus = call(object_path + "/menus/menubar", "org.gtk.Menus", "Start", g_variant_new("(au)", &groups));
  ASSERT_NE(menus, nullptr);
  // Keyed by (group, menu); each item is an a{sv} of attributes. The references taken here are
  // released together after the checks.
  std::map<std::pair<guint32, guint32>, std::vector<GVariant*>> items;
  GVariantIter* iter = nullptr;
  // The reply is one array of (group, menu, items) triples; each triple's inner iterator is freed
  // once its items are stored.
  g_variant_get(menus, "(a(uuaa{sv}))", &iter);
  guint32 group = 0, menu = 0;
  GVariantIter* entries = nullptr;
  while (g_variant_iter_next(iter, "(uuaa{sv})", &group, &menu, &entries)) {
    GVariant* item = nullptr;
    while ((item = g_variant_iter_next_value(entries))) items[{group, menu}].push_back(item);
    g_variant_iter_free(entries);
  }
  g_variant_iter_free(iter);
  // Gives a string attribute, or an empty string when the key is missing. "&s" borrows from the
  // item, so the text is copied before the item can be released.
  const auto text_of = [](GVariant* item, const char* key) {
    const char* value = nullptr;
    return g_variant_lookup(item, key, "&s", &value) ? std::string(value) : std::string();
  };
  std::vector<std::string> bar;
  std::vector<std::string> help;
  // Group 0, menu 0 is the bar itself. The Help item's ":submenu" attribute names the (group,
  // menu) pair of its submenu, which is then read from the same map.
  for (GVariant* item : items[{0, 0}]) {
    bar.push_back(text_of(item, "label"));
    guint32 sub_group = 0, sub_menu = 0;
    if (text_of(item, "label") != "_Help" || !g_variant_lookup(item, ":submenu", "(uu)", &sub_group, &sub_menu))
      continue;
    for (GVariant* entry : items[{sub_group, sub_menu}])
      help.push_back(text_of(entry, "label") + " " + text_of(entry, "action"));
  }
  EXPECT_EQ(bar, (std::vector<std::string>{"_File", "_Edit", "_View", "_Window", "_Help"}));
  EXPECT_EQ(help, (std::vector<std::string>{"_About Tarnwick app.about"}));
  for (auto& [key, list] : items)
    for (GVariant* item : list) g_variant_unref(item);
  g_variant_unref(menus);

  // About opens one dialog over the window, however often it is asked for.
  for (int i = 0; i < 2; ++i) {
    GVariant* done =
        call(object_path, "org.gtk.Actions", "Activate",
             g_variant_new("(s@av@a{sv})", "about", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                           g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    if (done) g_variant_unref(done);
  }
  // Polls because the dialog appears some time after the activation call returns.
  EXPECT_TRUE(tarnwick_test::poll_until([] { return screen_->windows_titled("About Tarnwick").size() == 1; }, 30s));
  g_object_unref(bus);
}

TEST_F(HostWindow, PageGetsTheSnapshotAndVersionThroughTheBridge) {
  auto window = open_window(app_env());
  // JSON.stringify makes this a text comparison, so key order matters as well as the values.
  EXPECT_EQ(window->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__TARNWICK__.invoke('wizard_get').then((w) => done(JSON.stringify(w)), (e) => done(String(e)));
  )JS"),
            tarnwick_test::initial_wizard_json);
  // The footer shows the version that the program answers.
  EXPECT_EQ(window->execute("return document.getElementById('verText').textContent"),
            window->execute("return t('update.current', { version: '0.3.0' })"));

  // Refusals are plain texts; a failing command rejects with its error object.
  const json unknown = bridge(*window, "invoke", {"Wizard_get", json::object()});
  ASSERT_TRUE(unknown["rejected"].is_string()) << unknown;
  EXPECT_NE(unknown["rejected"].get<std::string>().find("Wizard_get"), std::string::npos);
  // A number where modelId is given as a string elsewhere in this file is refused with a text
  // naming the field.
  const json undecodable = bridge(*window, "invoke", {"wizard_select_model", {{"modelId", 5}}});
  ASSERT_TRUE(undecodable["rejected"].is_string()) << undecodable;
  EXPECT_NE(undecodable["rejected"].get<std::string>().find("modelId"), std::string::npos);
  // Arguments the program cannot read (a lone surrogate, nesting past its limit) are still answered.
  const json unreadable = window->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    let deep = 1;
    for (let i = 0; i < 300; i++) deep = [deep];
    const calls = [{ positionId: '\uD800' }, { ['\uDC00']: 1 }, { deep }].map((args) =>
        window.__TARNWICK__.invoke('wizard_select_media', args).then((v) => ({ ok: v }), (e) => ({ rejected: e })));
    Promise.all(calls).then(done);
  )JS");
  ASSERT_EQ(unreadable.size(), 3u) << unreadable;
  for (const json& answer : unreadable) EXPECT_EQ(answer, (json{{"rejected", "malformed bridge message"}}));
  // update_install fails here and rejects with a structured error, a code string and a params
  // object, unlike the plain-text refusals above.
  const json failed = bridge(*window, "invoke", {"update_install"});
  ASSERT_TRUE(failed["rejected"].is_object()) << failed;
  EXPECT_TRUE(failed["rejected"]["code"].is_string());
  EXPECT_TRUE(failed["rejected"]["params"].is_object());

  // The lower-level object offers invoke alone.
  EXPECT_EQ(window->execute("return Object.keys(window.__TARNWICK_INTERNALS__)"), json::array({"invoke"}));
  // The internals object answers the same version as the public bridge.
  EXPECT_EQ(bridge(*window, "invoke", {"update_current_version"}, "__TARNWICK_INTERNALS__"), (json{{"ok", "0.3.0"}}));
}

TEST_F(HostWindow, TaskCommandsAnswerLaterWhileThePageKeepsBeingAnswered) {
  std::atomic<bool> asked{false};
  std::atomic<bool> released{false};
  // Records that the update check arrived, then holds the request in 50 ms stalls, at most 1200 of
  // them (60 s), until the test releases it, and answers 404.
  tarnwick_test::HttpTestServer server([&](tarnwick_test::Exchange& exchange) {
    asked = true;
    // Held until the page's other call is answered; the limit only keeps a broken program from
    // hanging the test.
    for (int i = 0; i < 1200 && !released; ++i) exchange.stall(50ms);
    exchange.reply(404, "gone");
  });
  auto env = app_env();
  // Sends the program's update checks, including the one made at start, to the holding server.
  env.set["TARNWICK_UPDATER_ENDPOINT"] = server.url("/latest.json");
  auto window = open_window(env);
  // The script starts update_check, then wizard_get. answeredFirst is true only if wizard_get was
  // answered while the held check was still open.
  const json outcome = window->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const bridge = window.__TARNWICK__;
    let taskEnded = false;
    window.task = bridge.invoke('update_check').then((v) => ({ ok: v }), (e) => ({ rejected: e }));
    window.task.then(() => { taskEnded = true; });
    bridge.invoke('wizard_get').then((wizard) => done({ answeredFirst: !taskEnded, step: wizard.step }));
  )JS");
  // Released only after the outcome is back, so the check could not have ended before wizard_get
  // was answered.
  released = true;
  // Waits for the held check; the 404 turns into a rejection carrying a code.
  const json task = window->execute_async("window.task.then(arguments[arguments.length - 1]);");
  EXPECT_TRUE(asked);
  EXPECT_EQ(outcome["answeredFirst"], true) << outcome;
  // "model" is the wizard's starting step.
  EXPECT_EQ(outcome["step"], "model");
  ASSERT_TRUE(task["rejected"].is_object()) << task;
  EXPECT_TRUE(task["rejected"]["code"].is_string());
}

// Update checks from the page wait on the network together; none waits for another to end.
TEST_F(HostWindow, ManyTaskCommandsRunAtOnce) {
  constexpr int together = 8;  // the start-up check and seven from the page
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  int in_flight = 0;
  int most_in_flight = 0;
  // Under the lock each request counts itself and raises the peak, then waits until all eight have
  // arrived or 60 s pass. The peak reaches 8 only if every check was open at once; checks run one
  // after another would each wait out the 60 s with a peak of 1.
  tarnwick_test::HttpTestServer server([&](tarnwick_test::Exchange& exchange) {
    {
      std::unique_lock lock(mutex);
      ++arrived;
      most_in_flight = std::max(most_in_flight, ++in_flight);
      changed.notify_all();
      // Held until all have come; the limit only keeps a broken program from hanging the test.
      changed.wait_for(lock, 60s, [&] { return arrived >= together; });
      --in_flight;
    }
    exchange.reply(404, "gone");
  });
  auto env = app_env();
  env.set["TARNWICK_UPDATER_ENDPOINT"] = server.url("/latest.json");
  auto window = open_window(env);
  // Seven checks from the page, all awaited together.
  const json answers = window->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const checks = Array.from({ length: 7 }, () => window.__TARNWICK__.invoke('update_check').then(
        (v) => ({ ok: v }), (e) => ({ rejected: e })));
    Promise.all(checks).then(done);
  )JS");
  ASSERT_EQ(answers.size(), 7u) << answers;
  // The server's 404 surfaces as this error code on every check.
  for (const json& answer : answers) EXPECT_EQ(answer["rejected"]["code"], "EF-UPD-MANIFEST") << answer;
  // Locked because the server threads wrote these counters.
  std::lock_guard lock(mutex);
  EXPECT_EQ(most_in_flight, together);
}

TEST_F(HostWindow, ContentPolicyStopsInlineAndForeignScriptsButNotInlineStyles) {
  tarnwick_test::HttpTestServer foreign([](tarnwick_test::Exchange& exchange) {
    exchange.reply(200, "window.foreignRan = true;", {{"Content-Type", "text/javascript"}});
  });
  auto window = open_window(app_env());
  // The answer for an address that is no page carries the policy as well.
  const json headers = window->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    Promise.all(['/index.html', '/nope.html'].map((path) => fetch(path).then(
        (r) => [r.status, r.headers.get('content-security-policy')]))).then(done, (e) => done(String(e)));
  )JS");
  // The expected policy is built by the program's own function from its compiled pages, so the
  // test follows whatever the program serves for the index.
  const std::string policy = tarnwick_host::content_security_policy(tarnwick_host::compiled_pages(), "/index.html");
  EXPECT_EQ(headers, json::array({{200, policy}, {404, policy}}));

  // The served page rewritten with an inline script, an inline handler, a foreign script and an inline style.
  window->execute("document.open(); document.write(arguments[0]); document.close();",
                  json::array({"<!doctype html><html><head><script>window.inlineRan = true;</script>"
                               "<script src=\"" +
                               foreign.url("/foreign.js") +
                               "\"></script></head><body>"
                               "<p id=\"styled\" style=\"color: rgb(1, 2, 3)\">styled</p>"
                               "<img src=\"/missing.png\" onerror=\"window.handlerRan = true\">"
                               "<script src=\"app.js\"></script></body></html>"}));
  ASSERT_TRUE(window->wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(window->execute("return getComputedStyle(document.getElementById('styled')).color"), "rgb(1, 2, 3)");
  EXPECT_EQ(window->execute("return [window.inlineRan, window.handlerRan, window.foreignRan].map(String)"),
            json::array({"undefined", "undefined", "undefined"}));
  // No request at all reached the foreign server, so its script was stopped before loading, not
  // after.
  EXPECT_TRUE(foreign.requests().empty());
  // eval throws under the policy, and the catch turns that into "blocked".
  EXPECT_EQ(window->execute("try { return eval('1'); } catch (e) { return 'blocked'; }"), "blocked");
}

TEST_F(HostWindow, OnlyListenAndExitAreGrantedToThePage) {
  auto window = open_window(app_env());
  const pid_t app = window->app_pid();
  // The stop function is stored only when listen's promise settles; the wait below makes sure it
  // is there before it is tried.
  window->execute(R"JS(
    window.heard = [];
    window.__TARNWICK__.listen('update-progress', (e) => window.heard.push(e.payload)).then((stop) => { window.stopListening = stop; });
  )JS");
  ASSERT_TRUE(window->wait_for("typeof window.stopListening === 'function'"));

  // The four calls that must be refused: emitting, unlistening by an id, the stop function listen
  // handed out, and restart.
  const json refused[] = {
      bridge(*window, "emit", {"update-progress", {{"downloaded", 1}, {"total", 2}}}),
      bridge(*window, "unlisten", {"update-progress", 1}),
      bridge(*window, "stopListening", json::array(), "window"),
      bridge(*window, "restart"),
  };
  for (const json& answer : refused) {
    ASSERT_TRUE(answer.contains("rejected")) << answer;
    EXPECT_TRUE(answer["rejected"].is_string()) << answer;
  }
  // Nothing happened: no event reached the listener, which is still registered; no restart. Anything
  // the program had sent the page would arrive before the answer to a later call.
  ASSERT_EQ(bridge(*window, "invoke", {"update_current_version"}), (json{{"ok", "0.3.0"}}));
  EXPECT_EQ(window->execute("return window.heard"), json::array());
  // Delivering through the page's own hook reaches the listener, so neither the refused unlisten
  // nor the refused stop removed it.
  window->execute("window.__TARNWICK_DELIVER__('update-progress', {downloaded: 5, total: 9});");
  EXPECT_EQ(window->execute("return window.heard"), json::array({{{"downloaded", 5}, {"total", 9}}}));
  // The same pid, still alive, shows the refused restart did not happen.
  EXPECT_EQ(window->app_pid(), app);
  EXPECT_TRUE(tarnwick_test::process_alive(app));

  // exit is the one granted call that ends the program; the process must be gone within 60 s.
  window->execute("window.__TARNWICK__.exit(0);");
  EXPECT_TRUE(ends_within(app, 60s));
}

TEST_F(HostWindow, LocalStorageLastsFromOneRunToTheNext) {
  {
    // The first run writes the value, closes the session and waits for the process to end. Only
    // then does the second run start, with the same home and the same instance id, since the test
    // name is the same.
    auto window = open_window(app_env());
    window->execute("localStorage.setItem('tarnwick-theme', 'dark');");
    const pid_t app = window->app_pid();
    window->close();
    ASSERT_TRUE(ends_within(app, 60s));
  }
  auto window = open_window(app_env());
  EXPECT_EQ(window->execute("return localStorage.getItem('tarnwick-theme')"), "dark");
  // The program keeps its data in a directory of its own under the temporary home.
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "data/com.quorbel.tarnwick"));
}

TEST_F(HostWindow, MenuShortcutsQuitAndEditTheInputs) {
  auto window = open_window(app_env());
  // Two inputs are added, the first filled and focused, so the keys below act on known fields.
  window->execute(R"JS(
    for (const id of ['from', 'to']) {
      const input = document.createElement('input');
      input.id = id;
      document.body.appendChild(input);
    }
    const from = document.getElementById('from');
    from.value = 'hello';
    from.focus();
  )JS");
  // Keys go through the display to the window, not through WebDriver. Select-all and cut must
  // empty the first input, and pasting into the second must bring the text back through the
  // clipboard.
  screen_->press_keys({"ctrl+a", "ctrl+x"});
  ASSERT_TRUE(window->wait_for("document.getElementById('from').value === ''"));
  window->execute("document.getElementById('to').focus();");
  screen_->press_keys({"ctrl+v"});
  EXPECT_TRUE(window->wait_for("document.getElementById('to').value === 'hello'"));

  const pid_t app = window->app_pid();
  // The quit shortcut must end the process.
  screen_->press_keys({"ctrl+q"});
  EXPECT_TRUE(ends_within(app, 60s));
}

// A page of another origin, or an address under the program's scheme that is none of its pages,
// never takes the window's place, however the page asks for it, and no page opens a second window.
// The window would accept the foreign server's certificate, so a navigation that got through would
// load its page.
TEST_F(HostWindow, StaysOnItsOwnPagesAndOpensNoWindow) {
  // This server speaks TLS with the test CA, and each window below is opened with
  // acceptInsecureCerts.
  tarnwick_test::HttpTestServer foreign(
      [](tarnwick_test::Exchange& exchange) {
        exchange.reply(200, "<!doctype html><title>Foreign</title><p>foreign</p>", {{"Content-Type", "text/html"}});
      },
      {.tls = &tarnwick_test::trusted_test_ca()});
  // A link placed over the page, where a real click reaches it.
  const auto click_link = [&](WebDriverSession& window, const std::string& href, const std::string& target) {
    window.execute(R"JS(
      const link = document.createElement('a');
      link.id = 'away';
      link.href = arguments[0];
      link.target = arguments[1];
      link.textContent = 'away';
      link.style.cssText = 'position: fixed; left: 0; top: 0; padding: 20px; z-index: 1000; background: #fff';
      document.body.appendChild(link);
    )JS",
                   json::array({href, target}));
    const json link = window.command("POST", "/element", {{"using", "css selector"}, {"value", "#away"}});
    // The element reference is the only entry of the returned object, so its first value is the
    // element id.
    window.command("POST", "/element/" + link.begin().value().get<std::string>() + "/click");
  };
  // Captures script and address by value, so each callable in the table keeps its own copies.
  const auto run_script = [&](const std::string& script, const std::string& address) {
    return [&, script, address](WebDriverSession& window) { window.execute(script, json::array({address})); };
  };
  const std::string no_page = "tarnwick://localhost/nope.html";
  // The seven attempts are: script navigation, a link, both again to a non-page address under the
  // program's scheme, a form, window.open, and a link with target _blank.
  const std::pair<const char*, std::function<void(WebDriverSession&)>> attempts[] = {
      {"location.href", run_script("location.href = arguments[0];", foreign.url("/script"))},
      {"link", [&](WebDriverSession& window) { click_link(window, foreign.url("/link"), ""); }},
      {"location.href to no page", run_script("location.href = arguments[0];", no_page)},
      {"link to no page", [&](WebDriverSession& window) { click_link(window, "/nope.html", ""); }},
      {"form", run_script(R"JS(
         const form = document.createElement('form');
         form.action = arguments[0];
         document.body.appendChild(form);
         form.submit();
       )JS",
                          foreign.url("/script"))},
      {"window.open", run_script("window.open(arguments[0]);", foreign.url("/script"))},
      {"link to a new window", [&](WebDriverSession& window) { click_link(window, foreign.url("/link"), "_blank"); }},
  };
  for (const auto& [how, attempt] : attempts) {
    SCOPED_TRACE(how);
    // A new window per attempt, so one that got through cannot spoil the next.
    auto window = open_window(app_env(), {{"acceptInsecureCerts", true}});
    const json start_url = window->command("GET", "/url");
    const json handles = window->command("GET", "/window/handles");
    // Set on the current document; it survives only if that document was not replaced.
    window->execute("window.sameDocument = true;");
    // Counts requests so far, so only ones caused by this attempt are noticed.
    const std::size_t asked_before = foreign.requests().size();
    attempt(*window);
    // Refused before anything is asked of the network: the foreign server stays unasked, and the
    // page stays as it was, the wizard drawn and its calls answered.
    EXPECT_FALSE(tarnwick_test::poll_until([&] { return foreign.requests().size() > asked_before; }, 2s));
    EXPECT_EQ(window->command("GET", "/url"), start_url);
    EXPECT_EQ(window->execute("return window.sameDocument === true && document.body.dataset.ready === 'true' && "
                              "document.querySelectorAll('#stepsBar .step').length > 0"),
              true);
    EXPECT_EQ(bridge(*window, "invoke", {"update_current_version"}), (json{{"ok", "0.3.0"}}));
    // Unchanged handles and one titled window mean no second window was opened.
    EXPECT_EQ(window->command("GET", "/window/handles"), handles);
    EXPECT_EQ(screen_->windows_titled("Tarnwick").size(), 1u);
  }
}

// Only the page's own bridge is answered. A frame inside the page that posts to the program itself
// is refused, whatever its origin and however it writes its message, while the page's own calls
// are answered.
TEST_F(HostWindow, FramesInsideThePageAreNotAnswered) {
  // A sandboxed frame allowed scripts has the opaque origin "null"; the frame without a sandbox
  // shares the page's origin.
  const std::pair<const char*, const char*> frames[] = {
      {"sandboxed", "allow-scripts"},
      {"same origin", nullptr},
  };
  for (const auto& [how, sandbox] : frames) {
    SCOPED_TRACE(how);
    auto window = open_window(app_env());
    window->execute(R"JS(
      const frame = document.createElement('iframe');
      if (arguments[0] !== null) frame.sandbox = arguments[0];
      document.body.appendChild(frame);
    )JS",
                    json::array({sandbox ? json(sandbox) : json(nullptr)}));
    const json frame = window->command("POST", "/element", {{"using", "css selector"}, {"value", "iframe"}});
    // Switches WebDriver into the frame, so the script below runs there.
    window->command("POST", "/frame", {{"id", frame}});
    // The frame posts a wizard_select_model call straight to the program's message handler, once
    // as plain text and once wrapped in an array with a page field. It returns its origin to
    // confirm which case is running.
    const json origin = window->execute(R"JS(
      const text = JSON.stringify({ page: '0123456789abcdef0123456789abcdef', call: 1, kind: 'invoke',
                                    cmd: 'wizard_select_model', args: { modelId: 'orin-nano-super-devkit' } });
      const channel = window.webkit.messageHandlers.tarnwick;
      channel.postMessage(text);
      channel.postMessage(['0123456789abcdef0123456789abcdef', text]);
      return origin;
    )JS");
    EXPECT_EQ(origin, sandbox ? "null" : "tarnwick://localhost");
    // Back to the page before its own calls are made.
    window->command("POST", "/frame/parent");

    // Calls are carried out in the order they came: a frame's call that got through would show here.
    EXPECT_EQ(bridge(*window, "invoke", {"wizard_get"})["ok"]["model_id"], nullptr);
    EXPECT_EQ(
        bridge(*window, "invoke", {"wizard_select_model", {{"modelId", "orin-nano-super-devkit"}}})["ok"]["model_id"],
        "orin-nano-super-devkit");
  }
}

// Parameterised on whether a session bus is offered to the program.
class SecondLaunch : public HostWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondLaunch, PresentsTheRunningWindowAndEnds) {
  const bool with_bus = GetParam();
  // The first window is minimised, and the page must report itself hidden before the second copy
  // starts.
  auto window = open_window(app_env(with_bus));
  window->command("POST", "/window/minimize");
  ASSERT_TRUE(window->wait_for("document.visibilityState === 'hidden'"));

  // Same instance id, automation off. The second copy must exit with status 0 within 60 s.
  ChildProcess second({app_path}, app_env(with_bus, false));
  EXPECT_EQ(second.wait_for_exit(60s), 0);
  // The running window must come back visible and focused, and become the active window.
  EXPECT_TRUE(window->wait_for("document.visibilityState === 'visible' && document.hasFocus()"));
  const auto titled = screen_->windows_titled("Tarnwick");
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(screen_->active_window(), titled[0]);
  EXPECT_TRUE(tarnwick_test::process_alive(window->app_pid()));
  // Without a bus the instance is known only by its socket.
  EXPECT_EQ(screen_->bus_has_name(instance_id()), with_bus);
}

// These names become the test-name suffixes, which instance_id keeps after dropping the slash.
INSTANTIATE_TEST_SUITE_P(Bus, SecondLaunch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithSessionBus" : "WithoutSessionBus"; });

TEST(HostStartup, WithoutADisplayEndsWithStatus101) {
  tarnwick_test::ChildEnv env;
  // Both display variables are removed; the instance id is set here because this test has no
  // fixture.
  env.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  env.set["TARNWICK_TEST_INSTANCE_ID"] = "com.quorbel.tarnwick.test.nodisplay";
  const auto run = tarnwick_test::run_captured({app_path}, env, true);
  // Status 101 and this message are expected when no display can be opened.
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.out.find("error while running Tarnwick"), std::string::npos) << run.out;
}

}  // namespace
