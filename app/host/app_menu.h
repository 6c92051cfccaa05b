#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/host/app_context.h"

namespace tarnwick_host {

// The standard application menu, which GTK does not give by default: File (Close Window, Quit),
// Edit (Undo, Redo, Cut, Copy, Paste, Select All, acting on the page), View (Full Screen), Window
// (Minimize, Zoom) and Help (About, naming the program and its version), with their usual shortcuts.
// `identity` must outlive the application.
void install_app_menu(GtkApplication* app, GtkApplicationWindow* window, WebKitWebView* view,
                      const AppIdentity& identity);

}  // namespace tarnwick_host
