#pragma once
// The engine start's world for tests: the port waits' clock, pause and listener tables, the
// start options' lookups and the process's rights, each scripted or left to the machine's own.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/engine_choice.hpp"
#include "desktop/engine/engine_start.hpp"
#include "desktop/engine/port_wait.hpp"
#include "desktop/engine/start_options.hpp"
#include "platform/base/clock.hpp"
#include "platform/system/process.hpp"
#include "support/used_port.hpp"

namespace test_support {

// The waits over the given clock and sleep, and the machine's listener tables unless given.
class ScriptedWait final : public engine::WaitEnv {
 public:
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  ScriptedWait(std::shared_ptr<const platform::Clock> clock, Sleep sleep,
               engine::ListenerTable tables = engine::system_listener_table)
      : clock_(std::move(clock)), sleep_(std::move(sleep)), tables_(std::move(tables)) {}

  std::int64_t monotonic_ms() const override { return clock_->monotonic_ms(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) const override { return sleep_(delay); }
  std::optional<std::vector<engine::ListenerEntry>> listener_table(std::uint32_t pid, bool v6) const override {
    return tables_(pid, v6);
  }

 private:
  std::shared_ptr<const platform::Clock> clock_;
  Sleep sleep_;
  engine::ListenerTable tables_;
};

inline engine::WaitEnvPtr scripted_wait(std::shared_ptr<const platform::Clock> clock, ScriptedWait::Sleep sleep,
                                        engine::ListenerTable tables = engine::system_listener_table) {
  return std::make_shared<ScriptedWait>(std::move(clock), std::move(sleep), std::move(tables));
}

// A bypass lookup that finds no addresses.
inline net::DnsLookup no_addresses() {
  return [](dns::DnsServer, std::string, bool,
            std::chrono::milliseconds) -> boost::asio::awaitable<std::vector<ip::Address>> {
    co_return std::vector<ip::Address>{};
  };
}

// A port held for the test's engines (see reserve_quiet_ports), failing as the program's start
// options do.
inline std::expected<std::uint16_t, command_error::CommandError> quiet_free_port() {
  auto ports = reserve_quiet_ports(1);
  if (!ports) return std::unexpected(command_error::error_with_message(command_error::Code::io, ports.error()));
  return ports->front();
}

// The start options' world; what a test leaves as it is behaves as the machine's: ports held for
// the test's engines, where parallel tests cannot take them, and the process's own path for real,
// IPv6 usable, no bypass addresses.
struct ScriptedStartOptions final : engine::StartOptionsEnv {
  net::DnsLookup lookup = no_addresses();
  std::function<std::expected<std::uint16_t, command_error::CommandError>()> port = quiet_free_port;
  std::function<std::optional<std::string>()> own_exe = [] { return platform::own_executable_path(); };
  bool ipv6_on = true;

  net::DnsLookup bypass_lookup() const override { return lookup; }
  std::expected<std::uint16_t, command_error::CommandError> free_port() const override { return port(); }
  std::optional<std::string> own_executable() const override { return own_exe(); }
  bool ipv6() const override { return ipv6_on; }
};

class FixedElevation final : public engine::Elevation {
 public:
  explicit FixedElevation(bool elevated) : elevated_(elevated) {}
  bool elevated(const state::AppState&) const override { return elevated_; }

 private:
  bool elevated_;
};

}  // namespace test_support
