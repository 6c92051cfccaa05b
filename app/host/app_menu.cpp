/*
 * Builds the window's menu bar and shortcuts from GIO actions. Each item names its action by a
 * detailed name: "app." for actions on the application, "win." for actions on the window. Each
 * callback gets the object it acts on as its user data. The six edit actions share one callback,
 * which looks up the action's own name in a table to pick the editing command for the web view.
 */
#include "app/host/app_menu.h"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>

namespace tarnwick_host {

namespace {

struct EditAction {
  const char* name;
  const char* label;
  const char* command;
  const char* accel;
};

// Each row ties an action name to its menu label (the underscore marks the mnemonic letter), the
// WebKit editing command it runs and its shortcut, where <Primary> is the platform's main modifier
// key.
constexpr std::array<EditAction, 6> edit_actions{{
    {"undo", "_Undo", WEBKIT_EDITING_COMMAND_UNDO, "<Primary>z"},
    {"redo", "_Redo", WEBKIT_EDITING_COMMAND_REDO, "<Primary><Shift>z"},
    {"cut", "Cu_t", WEBKIT_EDITING_COMMAND_CUT, "<Primary>x"},
    {"copy", "_Copy", WEBKIT_EDITING_COMMAND_COPY, "<Primary>c"},
    {"paste", "_Paste", WEBKIT_EDITING_COMMAND_PASTE, "<Primary>v"},
    {"select-all", "Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL, "<Primary>a"},
}};

// The shortcuts reach the window before the page, so each one hands its command to the page.
void run_edit_command(GSimpleAction* action, GVariant*, gpointer view) {
  const char* name = g_action_get_name(G_ACTION(action));
  for (const auto& edit : edit_actions) {
    if (g_strcmp0(edit.name, name) == 0) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), edit.command);
  }
}

void quit(GSimpleAction*, GVariant*, gpointer app) { g_application_quit(G_APPLICATION(app)); }

void close_window(GSimpleAction*, GVariant*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }

void minimize(GSimpleAction*, GVariant*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); }

void zoom(GSimpleAction*, GVariant*, gpointer window) {
  if (gtk_window_is_maximized(GTK_WINDOW(window))) {
    gtk_window_unmaximize(GTK_WINDOW(window));
  } else {
    gtk_window_maximize(GTK_WINDOW(window));
  }
}

void full_screen(GSimpleAction*, GVariant*, gpointer window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not yet realized has no GdkWindow and counts as not full screen, so the
  // action then makes it full screen.
  const bool full = gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
  if (full) {
    gtk_window_unfullscreen(GTK_WINDOW(window));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
}

// A plain about box over the window; shown again, not duplicated, when asked twice.
void about(GSimpleAction*, GVariant*, gpointer identity_data) {
  const auto* identity = static_cast<const AppIdentity*>(identity_data);
  GtkApplication* app = GTK_APPLICATION(g_application_get_default());
  // The box is placed over whichever window is active and takes that window's icon as its logo;
  // with no active window, it stands alone without a logo.
  GtkWindow* parent = app ? gtk_application_get_active_window(app) : nullptr;
  gtk_show_about_dialog(parent, "program-name", identity->product_name.c_str(), "version",
                        identity->version_text.c_str(), "logo", parent ? gtk_window_get_icon(parent) : nullptr,
                        nullptr);
}

void add_action(GActionMap* map, const char* name, GCallback activate, gpointer data) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", activate, data);
  g_action_map_add_action(map, G_ACTION(action));
  // The action map holds its own reference, so dropping ours leaves the action alive as long as
  // the map.
  g_object_unref(action);
}

void set_accel(GtkApplication* app, const char* action, const char* accel) {
  // GTK takes a null-terminated list; each action gets exactly one accelerator here, replacing any
  // set before.
  const char* accels[] = {accel, nullptr};
  gtk_application_set_accels_for_action(app, action, accels);
}

GMenu* section_menu(std::initializer_list<std::pair<const char*, const char*>> items) {
  GMenu* menu = g_menu_new();
  for (const auto& [label, action] : items) g_menu_append(menu, label, action);
  return menu;
}

void append_submenu(GMenu* bar, const char* label, GMenu* submenu) {
  g_menu_append_submenu(bar, label, G_MENU_MODEL(submenu));
  // The parent menu keeps its own reference to the submenu, so the one from g_menu_new is released
  // here and the caller must not use the submenu afterwards.
  g_object_unref(submenu);
}

}  // namespace

void install_app_menu(GtkApplication* app, GtkApplicationWindow* window, WebKitWebView* view,
                      const AppIdentity& identity) {
  add_action(G_ACTION_MAP(app), "quit", G_CALLBACK(quit), app);
  add_action(G_ACTION_MAP(app), "about", G_CALLBACK(about), const_cast<AppIdentity*>(&identity));
  add_action(G_ACTION_MAP(window), "close", G_CALLBACK(close_window), window);
  add_action(G_ACTION_MAP(window), "minimize", G_CALLBACK(minimize), window);
  add_action(G_ACTION_MAP(window), "zoom", G_CALLBACK(zoom), window);
  add_action(G_ACTION_MAP(window), "fullscreen", G_CALLBACK(full_screen), window);
  // The edit actions live on the window and get the web view as their data, so their detailed
  // names below start with "win.".
  for (const auto& edit : edit_actions) add_action(G_ACTION_MAP(window), edit.name, G_CALLBACK(run_edit_command), view);

  set_accel(app, "app.quit", "<Primary>q");
  set_accel(app, "win.close", "<Primary>w");
  set_accel(app, "win.minimize", "<Primary>m");
  set_accel(app, "win.fullscreen", "F11");
  GMenu* edit = g_menu_new();
  for (const auto& action : edit_actions) {
    const std::string detailed = std::string("win.") + action.name;
    set_accel(app, detailed.c_str(), action.accel);
    g_menu_append(edit, action.label, detailed.c_str());
  }

  GMenu* bar = g_menu_new();
  append_submenu(bar, "_File", section_menu({{"_Close Window", "win.close"}, {"_Quit", "app.quit"}}));
  append_submenu(bar, "_Edit", edit);
  append_submenu(bar, "_View", section_menu({{"_Full Screen", "win.fullscreen"}}));
  append_submenu(bar, "_Window", section_menu({{"_Minimize", "win.minimize"}, {"_Zoom", "win.zoom"}}));
  const std::string about_label = "_About " + identity.product_name;
  append_submenu(bar, "_Help", section_menu({{about_label.c_str(), "app.about"}}));
  // The application keeps the menubar model, so our reference is released right after.
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

}  // namespace tarnwick_host
