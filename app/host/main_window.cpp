/*
 * Builds and owns the program's single window. That is a web context with its own persistent data
 * folders and the app scheme, a content manager carrying the page bridge, a web view kept on the
 * program's pages, and the GTK window with its icon, minimum size and menu. The destroy handler
 * clears window_ and view_, so present and the destructor never touch a destroyed widget. With
 * automation, the context accepts a WebDriver session, which is handed the existing view rather
 * than a new one, and the view's close request destroys the window.
 */
#include "app/host/main_window.h"

#include <string>

#include "app/host/app_menu.h"
#include "app/host/navigation_policy.h"
#include "app/host/page_scheme.h"

namespace tarnwick_host {

namespace {

// Local storage lasts from one run to the next: the data lives in a folder of the user's own.
WebKitWebsiteDataManager* persistent_data_manager(const std::string& identifier) {
  // Both folders are named after the identity's identifier, under the user's data and cache
  // directories. The allocated paths are freed once the manager has been created.
  gchar* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  return manager;
}

GdkPixbuf* load_icon(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  // Closing the loader finishes the decode. If the write or the close fails, pixbuf stays null and
  // the window keeps its default icon.
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so a reference is taken before the loader is released.
    // configure_window drops that reference after setting the icon.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

void configure_window(GtkWindow* window, const AppContext& context) {
  const WindowConfig& config = context.window;
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, TRUE);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  // Only the minimum size is applied. The other fields of the hints stay zero and are ignored.
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = load_icon(context.window_icon_png)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, const AppContext& context, PageBridge& bridge, bool automation)
    : context_(context) {
  WebKitWebsiteDataManager* data_manager = persistent_data_manager(context.identity.identifier);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  register_page_scheme(web_context_, context);
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  bridge.install(content, context);
  // is-controlled-by-automation is given at construction, together with the web context and the
  // content manager that already holds the bridge script.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  keep_on_own_pages(view_, context);
  bridge.attach(view_);
  if (automation) g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

  window_ = gtk_application_window_new(app);
  configure_window(GTK_WINDOW(window_), context);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  install_app_menu(app, GTK_APPLICATION_WINDOW(window_), view_, context.identity);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // Loading starts only after attach has connected the bridge's load-changed handler and the
  // navigation policy is in place. The first document is therefore counted and checked like any
  // later one.
  webkit_web_view_load_uri(view_, context.start_url().c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

MainWindow::~MainWindow() {
  // The window is destroyed here only if on_destroy has not already cleared window_. The web
  // context reference taken at construction is released last.
  if (window_) gtk_widget_destroy(window_);
  g_object_unref(web_context_);
}

void MainWindow::present() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->window_ = nullptr;
  window->view_ = nullptr;
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, window->context_.identity.product_name.c_str());
  const SemanticVersion& version = window->context_.identity.version;
  webkit_application_info_set_version(info, version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The handler returns the existing view, so the session drives the window the user sees. Once
  // the window has been destroyed, view_ is null and that null is what gets returned.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* MainWindow::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<MainWindow*>(self)->view_;
}

void MainWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // A close request on the view destroys the whole window, which runs on_destroy and clears both
  // pointers. This handler is connected only with automation.
  if (window->window_) gtk_widget_destroy(window->window_);
}

}  // namespace tarnwick_host
