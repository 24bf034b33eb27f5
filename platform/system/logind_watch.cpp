#include "platform/system/logind_watch.hpp"

#include <gio/gio.h>

#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean value = FALSE;
  g_variant_get(params, "(b)", &value);
  (*static_cast<LogindSignalHandler*>(data))(value != FALSE);
}

}  // namespace

std::expected<void, ShellError> watch_logind_signal(std::string_view member, LogindSignalHandler handler,
                                                    const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* bus = bus_address.empty()
                             ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                             : g_dbus_connection_new_for_address_sync(
                                   bus_address.c_str(),
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &error);
  if (!bus) {
    ShellError failure{error ? error->message : "no bus"};
    if (error) g_error_free(error);
    return std::unexpected(std::move(failure));
  }
  // Signals are delivered on the context that is the thread default when subscribing: a context
  // of our own, run by the watcher's thread. Both live until the process ends.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto* callback = new LogindSignalHandler(std::move(handler));
  const std::string name(member);
  // Matching on the sender makes the bus deliver only what the owner of logind's name sends.
  const guint subscription = g_dbus_connection_signal_subscribe(bus, kLogind, "org.freedesktop.login1.Manager",
                                                                name.c_str(), "/org/freedesktop/login1", nullptr,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, on_signal, callback, nullptr);
  g_main_context_pop_thread_default(context);
  // The match rule goes to the bus unanswered. The bus handles one connection's messages in order,
  // so once it has answered a call made after it, the rule stands: a signal sent after this
  // function returns is delivered.
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!answer) {
    ShellError failure{error ? error->message : "no answer from the bus"};
    if (error) g_error_free(error);
    // Nothing runs the context yet, so no delivery can still hold the handler.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    delete callback;
    g_main_context_unref(context);
    g_object_unref(bus);
    return std::unexpected(std::move(failure));
  }
  g_variant_unref(answer);
  std::thread([context] {
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  return {};
}

}  // namespace platform
