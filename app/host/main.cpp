// The windowed program: start-up, the single-instance guard and the window event loop.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

#include "app/host/app_context.h"
#include "app/host/big_stack_thread.h"
#include "app/host/child_processes.h"
#include "app/host/instance_socket.h"
#include "app/host/main_window.h"
#include "app/host/page_bridge.h"
#include "app/host/page_set.h"
#include "app/host/window_host.h"
#include "app/shell/app_state.h"
#include "app/shell/test_faults.h"
#include "core/http.h"

namespace {

using namespace tarnwick_host;

constexpr int startup_failure_status = 101;

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(startup_failure_status);
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Tests run their own instance, so a running copy of the program does not take their start.
std::string application_id() {
  const std::string test_id = env_text("TARNWICK_TEST_INSTANCE_ID");
  return test_id.empty() ? std::string(app_identifier) : test_id;
}

// Tests drive the window through WebDriver only when they ask for it.
bool automation_requested() { return env_text("TARNWICK_TEST_AUTOMATION") == "1"; }

struct Shell {
  GtkApplication* app = nullptr;
  const AppContext* context = nullptr;
  PageBridge* bridge = nullptr;
  WindowHost* host = nullptr;
  std::unique_ptr<MainWindow> window;

  // A later start of the program: bring "main" to the front; its arguments are not used.
  void on_second_instance() {
    if (window) window->present();
  }
};

void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) return shell->on_second_instance();
  shell->window = std::make_unique<MainWindow>(shell->app, *shell->context, *shell->bridge, automation_requested());
  shell->host->set_event_sink([bridge = shell->bridge](const std::string& event, const std::string& payload) {
    bridge->deliver_event(event, payload);
  });
}

AppContext build_context_on_its_thread() {
  std::expected<AppContext, std::string> context = std::unexpected("the context was not built");
  auto ran = run_on_thread_with_stack(context_thread_stack,
                                      [&context] { context = build_app_context(compiled_pages(), window_icon_png()); });
  if (!ran) fail_startup("unable to create thread with 8MiB stack: " + ran.error());
  if (!context) fail_startup("error while building the application context: " + context.error());
  return std::move(*context);
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick_core::http::global_init();
  const std::string id = application_id();
  if (!g_application_id_is_valid(id.c_str()))
    fail_startup("error while running Tarnwick: invalid application id " + id);

  // 1. The application object with its default settings.
  Shell shell;
  shell.app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // 2. The single-instance guard: over the session bus a later start activates this instance;
  // without a bus the socket does the same.
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  InstanceSocket socket_guard(id, [&shell] { shell.on_second_instance(); });
  // 3. The process-exit service of the pages.
  int exit_status = 0;
  auto exit_service = [&exit_status, app = shell.app](int status) {
    exit_status = status;
    g_application_quit(G_APPLICATION(app));
  };
  // 4. The application state.
  tarnwick_app::AppState state;
  // 5. The command dispatcher, reached through the page bridge.
  WindowHost host;
  PageBridge bridge(state, host, exit_service);
  shell.bridge = &bridge;
  shell.host = &host;
  // 6. The application context, built on a thread of its own.
  const AppContext context = build_context_on_its_thread();
  shell.context = &context;

  // 7. The window event loop.
  if (!gtk_init_check(&argc, &argv)) {
    fail_startup("error while running Tarnwick: cannot open display " + env_text("DISPLAY"));
  }
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    fail_startup(std::string("error while running Tarnwick: ") + error->message);
  }
  if (!g_application_get_is_remote(G_APPLICATION(shell.app)) &&
      socket_guard.claim() == InstanceSocket::Claim::handed_over) {
    return 0;
  }
  // The second start's arguments are not used, so none are handed on.
  const int run_status = g_application_run(G_APPLICATION(shell.app), 1, argv);
  tarnwick_app::make_sanitizer_fault_if_asked();
  shell.window.reset();
  // The page's storage (language, theme) is on disk only once the web view's processes have ended.
  wait_for_child_processes(std::chrono::seconds(3));
  host.set_event_sink(nullptr);
  const int status = run_status != 0 ? run_status : exit_status;
  // A task still at work holds the state: end without tearing it down under the task.
  if (host.busy()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  g_object_unref(shell.app);
  return status;
}
