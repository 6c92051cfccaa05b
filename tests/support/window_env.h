#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick_test {

// A virtual screen of 1280x800 with a window manager and a session bus (xvfb-run and
// dbus-run-session), for tests with real windows.
class WindowEnv {
 public:
  WindowEnv();
  ~WindowEnv();
  WindowEnv(const WindowEnv&) = delete;
  WindowEnv& operator=(const WindowEnv&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // The environment of a Tarnwick window on this screen: its own instance id (so that no other
  // running copy takes the start), its data folder, WebDriver automation when asked, and the
  // session bus only when `with_bus`.
  ChildEnv app_env(const std::string& instance_id, const std::filesystem::path& data_home, bool with_bus,
                   bool automation) const;

  // X11 windows on this screen whose title is exactly `title`.
  std::vector<std::string> windows_titled(const std::string& title) const;
  std::string active_window() const;
  // Width and height of a window's inside, as "920x700".
  std::string window_size(const std::string& window) const;
  // Whether a name is owned on the session bus of this screen.
  bool bus_has_name(const std::string& name) const;
  // Real key presses through the X server, e.g. "ctrl+q".
  void press_keys(const std::vector<std::string>& keys) const;

 private:
  std::vector<std::string> xdotool(std::vector<std::string> args) const;
  ChildEnv tool_env() const;

  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
  std::string bus_address_;
  std::string xauthority_;
};

}  // namespace tarnwick_test
