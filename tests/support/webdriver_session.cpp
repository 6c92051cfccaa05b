/*
 * Starts one WebKitWebDriver on a free loopback port, waits until its /status reports ready, and
 * opens one session whose browser binary is the Tarnwick program. The app's pid is then found by
 * scanning /proc for the driver's child. Every call goes through request, a blocking libcurl HTTP
 * exchange that answers the parsed reply; command adds the session path and takes "value". Closing
 * asks the page to exit the app and waits for it before deleting the session; the destructor
 * closes and then stops the driver.
 */
#include "support/webdriver_session.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/poll.h"

namespace tarnwick_test {

namespace {

using nlohmann::json;

// Binding port 0 makes the kernel pick an unused port, which getsockname reads back; the socket is
// then closed so the driver can take that port.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// libcurl write callback: appends each chunk to the string given as WRITEDATA, and returning the
// full count accepts the chunk.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The state letter and parent of a process from /proc/PID/stat, or ' ' when it is gone.
std::pair<char, pid_t> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {' ', 0};
  // The name in parentheses may itself hold ')', so the last one anchors the parse: in "123 (bash)
  // S 1 ..." it is at 9, the state at 11, and the parent starts at 13.
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 4 > line.size()) return {' ', 0};
  char state = line[close_paren + 2];
  pid_t parent = std::stoi(line.substr(close_paren + 4));
  return {state, parent};
}

pid_t child_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (process_state(pid).second == parent) return pid;
  }
  return -1;
}

}  // namespace

bool process_alive(pid_t pid) {
  const char state = process_state(pid).first;
  // 'Z' (zombie) and 'X' (dead) count as gone, like a missing stat file.
  return state != ' ' && state != 'Z' && state != 'X';
}

WebDriverSession::WebDriverSession(const ChildEnv& app_env, const json& capabilities) : port_(free_port()) {
  driver_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, app_env);
  // Until the driver listens, request throws runtime_error, which is read as not ready, for up to
  // 60 seconds.
  const bool ready = poll_until(
      [this] {
        try {
          return request("GET", "/status", nullptr)["value"]["ready"] == true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      std::chrono::seconds(60));
  if (!ready) throw std::runtime_error("WebKitWebDriver did not start");
  // update overwrites top-level keys, so a caller that gives "webkitgtk:browserOptions" replaces
  // this whole object.
  json always = {
      {"webkitgtk:browserOptions", {{"binary", std::string(TARNWICK_BIN_DIR) + "/tarnwick"}, {"args", json::array()}}}};
  always.update(capabilities);
  json created = request("POST", "/session", {{"capabilities", {{"alwaysMatch", always}}}});
  if (!created["value"].contains("sessionId")) throw std::runtime_error("no WebDriver session: " + created.dump());
  session_ = created["value"]["sessionId"];
  // Read right after the session opens, while the app is the driver's child; it is -1 when no
  // child is found.
  app_pid_ = child_of(driver_->pid());
}

WebDriverSession::~WebDriverSession() {
  try {
    close();
  } catch (const std::runtime_error&) {
  }
  driver_->stop();
}

json WebDriverSession::request(const std::string& method, const std::string& path, const json& body) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  // Only POST carries a body; command passes null for the other methods.
  const std::string payload = body.is_null() ? "" : body.dump();
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK)
    throw std::runtime_error(std::string("WebDriver request failed: ") + curl_easy_strerror(result));
  return json::parse(response);
}

json WebDriverSession::command(const std::string& method, const std::string& path, const json& body) {
  if (session_.empty()) throw std::runtime_error("the WebDriver session is closed");
  return request(method, "/session/" + session_ + path, method == "POST" ? body : json(nullptr))["value"];
}

json WebDriverSession::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriverSession::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

bool WebDriverSession::wait_for(const std::string& condition, int seconds) {
  // Boolean() makes any truthy value count as true.
  const std::string script = "return Boolean(" + condition + ");";
  return poll_until([&] { return execute(script) == true; }, std::chrono::seconds(seconds));
}

void WebDriverSession::close() {
  if (session_.empty()) return;
  quit_app();
  const std::string path = "/session/" + session_;
  // Cleared before the DELETE, so a later close returns at once even if the DELETE fails.
  session_.clear();
  request("DELETE", path, nullptr);
}

// The driver kills the app when its session ends, which would skip what runs at the app's exit (the
// leak check of a sanitized build among it): the page's own exit ends it first, as a quit would.
void WebDriverSession::quit_app() {
  constexpr const char* quit = R"JS(
    if (!window.__TARNWICK__) return false;
    setTimeout(() => window.__TARNWICK__.exit(0));
    return true;
  )JS";
  if (!process_alive(app_pid_)) return;
  // The answer may be lost when the app ends first; only a page without the bridge says no.
  bool without_bridge = false;
  try {
    without_bridge = execute(quit) == false;
  } catch (const std::exception&) {
  }
  // Either there is no bridge, or the app is still alive after 60 seconds: the session's end will
  // kill it.
  if (without_bridge || !poll_until([this] { return !process_alive(app_pid_); }, std::chrono::seconds(60)))
    std::fprintf(stderr, "the window program did not quit through its page: it is killed, unchecked at exit\n");
}

}  // namespace tarnwick_test
