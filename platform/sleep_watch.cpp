#include "platform/sleep_watch.hpp"

#include <gio/gio.h>

#include <thread>

namespace platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(params, "(b)", &going_to_sleep);
  if (!going_to_sleep) (*static_cast<Resumed*>(data))();
}

}  // namespace

std::expected<void, std::string> watch_resume(Resumed resumed, const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* bus = bus_address.empty()
                             ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                             : g_dbus_connection_new_for_address_sync(
                                   bus_address.c_str(),
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no bus";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // Signals are delivered on the context that is the thread default when subscribing: a context
  // of our own, run by the watcher's thread. Both live until the process ends.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto* callback = new Resumed(std::move(resumed));
  // Matching on the sender makes the bus deliver only what the owner of logind's name sends.
  g_dbus_connection_signal_subscribe(bus, kLogind, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep,
                                     callback, nullptr);
  g_main_context_pop_thread_default(context);
  std::thread([context] {
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  return {};
}

}  // namespace platform
