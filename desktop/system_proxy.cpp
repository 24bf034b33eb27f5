/*
 * Gathers the registry, process and starter helpers that proxy code works through into one
 * SystemProxyHost. The proxy operations here have fixed answers: reading and restoring report "not
 * available", the run-once setting does nothing, and a takeover changes nothing.
 */
#include "desktop/system_proxy.hpp"

#include <unistd.h>

#include "desktop/state.hpp"
#include "platform/process.hpp"

namespace engine {

std::optional<std::uint64_t> process_start_time(std::uint32_t) { return std::nullopt; }

std::shared_ptr<SystemProxyHost> system_proxy_host() {
  auto host = std::make_shared<SystemProxyHost>();
  // One registry object is shared by the host and its Wininet, so both work on the same instance.
  auto registry = std::make_shared<const platform::Registry>(platform::Registry::for_platform_root());
  host->registry = registry;
  host->wininet = std::make_shared<platform::Wininet>(registry);
  host->starter = std::make_shared<platform::DetachedStarter>();
  host->own_executable_path = platform::own_executable_path;
  host->own_pid = [] { return static_cast<std::uint32_t>(::getpid()); };
  host->process_alive = platform::process_alive;
  host->process_start_time = process_start_time;
  return host;
}

std::expected<ProxySnapshot, std::string> read_wininet_proxy(const SystemProxyHost&, std::uint32_t) {
  return std::unexpected(std::string("not available"));
}

std::expected<void, std::string> restore_proxy_snapshot(const SystemProxyHost&, const std::optional<ProxySnapshot>&) {
  return std::unexpected(std::string("not available"));
}

void set_proxy_cleanup_runonce(const SystemProxyHost&, bool) {}

// Hands back the session it was given, so a caller carries on as after a successful takeover.
boost::asio::awaitable<std::expected<std::shared_ptr<EngineSession>, commands::CommandError>> take_over_system_proxy(
    std::shared_ptr<EngineSession> session, std::uint16_t) {
  co_return session;
}

}  // namespace engine

namespace state {

std::shared_ptr<engine::SystemProxyHost> make_system_proxy_host() { return engine::system_proxy_host(); }

}  // namespace state
