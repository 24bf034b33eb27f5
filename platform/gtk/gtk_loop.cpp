#include "platform/gtk/gtk_loop.hpp"

#include <gtk/gtk.h>

#include <exception>
#include <mutex>

namespace platform::gtk {

bool gtk_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = gtk_init_check(nullptr, nullptr); });
  return available;
}

namespace {

gboolean run_posted(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
    // Unwinding through GLib's C frames is undefined; the terminate handler writes the crash line.
    std::terminate();
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GtkMainLoop::post(std::function<void()> work) {
  // An idle source rather than g_main_context_invoke_full: that one runs the work at once when
  // the caller already owns the context, and a closure posted from a window handler must run
  // after that handler, not inside it. Sources of one priority dispatch in the order attached.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GtkMainLoop::run() { gtk_main(); }

void GtkMainLoop::quit() { gtk_main_quit(); }

}  // namespace platform::gtk
