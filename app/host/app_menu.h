#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tarnwick_host {

// The standard application menu, which GTK does not give by default: File (Close Window, Quit),
// Edit (Undo, Redo, Cut, Copy, Paste, Select All, acting on the page), View (Full Screen) and
// Window (Minimize, Zoom), with their usual shortcuts.
void install_app_menu(GtkApplication* app, GtkApplicationWindow* window, WebKitWebView* view);

}  // namespace tarnwick_host
