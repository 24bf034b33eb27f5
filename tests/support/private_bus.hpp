#pragma once
// A private D-Bus message bus for tests of the logind watchers, ended with the test, and the
// calls that stand in for logind on it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_support {

class PrivateBus {
 public:
  // address() stays empty when dbus-daemon is missing or does not start.
  PrivateBus() {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
    FILE* out = ::popen("/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512];
    if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = 0;
};

inline GDBusConnection* connect_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Makes `bus` the owner of logind's name, so what it sends counts as logind's.
inline void own_logind_name(GDBusConnection* bus) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

// Broadcasts one of logind's manager signals with its boolean, as logind does. On return the bus
// has routed it: it answered a call `bus` made after the signal, and it handles one connection's
// messages in order. So signals sent one after another through this reach a listener in that
// order, whichever connections sent them.
inline void emit_logind_signal(GDBusConnection* bus, const char* member, bool value) {
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member,
                                g_variant_new("(b)", value), nullptr);
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

}  // namespace test_support
