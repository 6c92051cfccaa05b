#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/host/app_context.h"
#include "app/host/page_bridge.h"

namespace tarnwick_host {

// The window "main": its web view, the app scheme, persistent storage, the bridge and the menu.
class MainWindow {
 public:
  // With `automation` the web context accepts a WebDriver session, which is handed this view.
  MainWindow(GtkApplication* app, const AppContext& context, PageBridge& bridge, bool automation);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Brings the window to the front with the keyboard focus; nothing when it is already gone.
  void present();

 private:
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);

  const AppContext& context_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace tarnwick_host
