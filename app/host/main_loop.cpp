#include "app/host/main_loop.h"

#include <glib.h>

#include "app/shell/contained.h"

namespace tarnwick_host {

namespace {

// A throw must not cross the loop's C frames: work that meets one ends there, told on stderr.
gboolean run_once(gpointer data) {
  tarnwick_app::run_contained("work queued on the main loop ended by a throw",
                              *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// Only the thread running the loop may touch the window's objects. g_main_context_invoke would
// also run the work at once on any thread that manages to acquire the context (before the loop
// runs, or after it has ended), so the work is queued whenever this thread is not the owner.
void on_main_loop(std::function<void()> work) {
  GMainContext* main_context = g_main_context_default();
  if (g_main_context_is_owner(main_context)) return work();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), drop);
  g_source_attach(source, main_context);
  g_source_unref(source);
}

}  // namespace tarnwick_host
