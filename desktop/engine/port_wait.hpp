#pragma once
// Waiting for an engine's local ports: open, and held by that engine rather than by another
// program that happens to sit on the same port. Every wait of a connection start also gives way
// to the state's stop signal.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/engine/engine_process.hpp"
#include "desktop/model/command_error.hpp"
#include "platform/base/clock.hpp"

namespace state {
struct AppState;
}

namespace engine {

// One listening socket: its owner (the engine's id when the engine holds it, else any other
// id), its port and its address kind (0 unspecified, 1 loopback 127.0.0.1, 2 other).
struct ListenerEntry {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  int kind = 2;
  bool operator==(const ListenerEntry&) const = default;
};

// Reads the listener table of one family for the engine `pid`; none when it cannot be read.
using ListenerTable = std::function<std::optional<std::vector<ListenerEntry>>(std::uint32_t pid, bool v6)>;

// LISTEN rows of /proc/net/tcp (or tcp6): a row is the engine's when its socket inode is among
// the links of /proc/<pid>/fd, else another process's (reported with id UINT32_MAX).
std::optional<std::vector<ListenerEntry>> system_listener_table(std::uint32_t pid, bool v6);
// The rows of one /proc/net/tcp text; `ours` tells the engine's inodes. Split out for tests.
std::vector<ListenerEntry> parse_listener_rows(std::string_view text, bool v6, std::uint32_t pid,
                                               const std::function<bool(std::uint64_t inode)>& ours);

enum class PortOwner : std::uint8_t { ours, busy, undecided };
struct PortOwnership {
  PortOwner owner = PortOwner::undecided;
  std::uint16_t port = 0;  // the busy port
  bool operator==(const PortOwnership&) const = default;
};

// Whether the engine `pid` (0 without one) listens on every port with no other process holding a
// conflicting listener; busy names the first port another process holds.
PortOwnership port_held_by_other(std::span<const std::uint16_t> ports, std::uint32_t pid, const ListenerTable& tables);

// What a wait needs of the world: the clock, the pause between polls and the listener tables;
// tests drive all three.
class WaitEnv {
 public:
  virtual ~WaitEnv() = default;
  virtual std::int64_t monotonic_ms() const = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) const = 0;
  virtual std::optional<std::vector<ListenerEntry>> listener_table(std::uint32_t pid, bool v6) const = 0;
};
using WaitEnvPtr = std::shared_ptr<const WaitEnv>;
// The real clock, timers and tables.
WaitEnvPtr system_wait_env();

using WaitResult = std::expected<void, command_error::CommandError>;

// Both hold their world: a cancelled wait goes on unobserved until its next poll.
// Polls every 100 ms: "core_failed" once the engine has ended, success when the first port
// accepts and the engine holds them all, "port_busy" (the port) when another process holds one,
// "core_timeout" after the limit. No cancellation of its own.
boost::asio::awaitable<WaitResult> wait_core_port(WaitEnvPtr env, std::chrono::milliseconds limit,
                                                  std::vector<std::uint16_t> ports, CoreProcess core);
// A connection to 127.0.0.1:port accepted within the limit, else "core_timeout".
boost::asio::awaitable<WaitResult> wait_local_port(WaitEnvPtr env, std::uint16_t port, std::chrono::milliseconds limit);

// The same two raced against the state's stop signal (desktop/engine/stop_race.hpp).
boost::asio::awaitable<WaitResult> wait_core_port_cancellable(state::AppState& state, WaitEnvPtr env,
                                                              std::chrono::milliseconds limit,
                                                              std::vector<std::uint16_t> ports, CoreProcess core);
boost::asio::awaitable<WaitResult> wait_local_port_cancellable(state::AppState& state, WaitEnvPtr env,
                                                               std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace engine
