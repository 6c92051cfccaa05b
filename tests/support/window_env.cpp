/*
 * Starts a virtual X screen with a session bus by running xvfb-run, dbus-run-session and a helper
 * script, then reads back from a report file the display, bus address and X authority that the
 * script writes. These three values feed the environments given to the app under test and to the
 * xdotool and dbus-send calls that inspect the screen. The report file also serves as the stop
 * signal, and the destructor removes it.
 */
#include "support/window_env.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "support/poll.h"

namespace tarnwick_test {

namespace {

// Blank lines are dropped, so the report and tool outputs are counted by their non-empty lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

WindowEnv::WindowEnv() {
  const auto report = dir_ / "env.txt";
  const std::string script = std::string(TARNWICK_SOURCE_DIR) + "/tests/support/window-env.sh";
  // "-a" lets xvfb-run pick a free display number; the script gets the report path and this test's
  // pid.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", script,
                               report.string(), std::to_string(getpid())},
      ChildEnv{}, false);
  // Stops waiting as soon as the report appears or the server exits early, at most 30 seconds.
  poll_until([&] { return std::filesystem::exists(report) || server_->wait_for_exit(std::chrono::milliseconds(0)); },
             std::chrono::seconds(30));
  if (!std::filesystem::exists(report)) throw std::runtime_error("the virtual screen did not start");
  const auto lines = lines_of(read_file(report));
  // The three lines are display, bus address and authority, in that order.
  if (lines.size() != 3) throw std::runtime_error("the virtual screen reported no display, bus and authority");
  display_ = lines[0];
  bus_address_ = lines[1];
  xauthority_ = lines[2];
}

// Asks the screen to end by removing its report; a signal would leave xvfb-run's folder behind.
WindowEnv::~WindowEnv() {
  std::error_code ignored;
  std::filesystem::remove(dir_ / "env.txt", ignored);
  server_->wait_for_exit(ending_limit);
}

ChildEnv WindowEnv::app_env(const std::string& instance_id, const std::filesystem::path& data_home, bool with_bus,
                            bool automation) const {
  ChildEnv env;
  env.set["DISPLAY"] = display_;
  env.set["XAUTHORITY"] = xauthority_;
  // Data and cache folders under data_home keep each window's files apart.
  env.set["XDG_DATA_HOME"] = (data_home / "data").string();
  env.set["XDG_CACHE_HOME"] = (data_home / "cache").string();
  env.set["TARNWICK_TEST_INSTANCE_ID"] = instance_id;
  env.set["NO_AT_BRIDGE"] = "1";
  if (automation) env.set["TARNWICK_TEST_AUTOMATION"] = "1";
  env.unset = {"WAYLAND_DISPLAY", "TARNWICK_TEST_AUTOMATION"};
  if (with_bus) {
    env.set["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  } else {
    // No address and a runtime folder without a bus socket: nothing to find a session bus by.
    env.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
    // owner_all is 0700: a runtime folder only its owner can enter.
    std::filesystem::create_directories(data_home / "runtime");
    std::filesystem::permissions(data_home / "runtime", std::filesystem::perms::owner_all);
    env.set["XDG_RUNTIME_DIR"] = (data_home / "runtime").string();
  }
  return env;
}

// Sets only the screen and the bus for the helper tools.
ChildEnv WindowEnv::tool_env() const {
  ChildEnv env;
  env.set["DISPLAY"] = display_;
  env.set["XAUTHORITY"] = xauthority_;
  env.set["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  return env;
}

std::vector<std::string> WindowEnv::xdotool(std::vector<std::string> args) const {
  args.insert(args.begin(), "xdotool");
  return lines_of(run_captured(args, tool_env()).out);
}

bool WindowEnv::bus_has_name(const std::string& name) const {
  const auto answer = run_captured({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                                   tool_env());
  // A failed call prints no "boolean true" and so answers false.
  return answer.out.find("boolean true") != std::string::npos;
}

std::vector<std::string> WindowEnv::windows_titled(const std::string& title) const {
  // xdotool reads the anchored title as a regular expression that must match the whole name.
  return xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
}

std::string WindowEnv::active_window() const {
  auto lines = xdotool({"getactivewindow"});
  return lines.empty() ? "" : lines.front();
}

std::string WindowEnv::window_size(const std::string& window) const {
  for (const auto& line : xdotool({"getwindowgeometry", window})) {
    const auto at = line.find("Geometry: ");
    // 10 is the length of "Geometry: ", so "  Geometry: 920x700" answers "920x700"; with no such
    // line the answer is "".
    if (at != std::string::npos) return line.substr(at + 10);
  }
  return "";
}

void WindowEnv::press_keys(const std::vector<std::string>& keys) const {
  // --clearmodifiers keeps modifier keys that are held down from joining the pressed ones.
  std::vector<std::string> args{"key", "--clearmodifiers"};
  args.insert(args.end(), keys.begin(), keys.end());
  xdotool(args);
}

}  // namespace tarnwick_test
