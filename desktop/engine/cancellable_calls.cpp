/*
 * Races two awaitable operations of a connection start against the stop signal. Each public
 * function wraps its work in a coroutine of its own and hands that to race_stop_signal, whose
 * result it returns. The AppState goes in by reference, so it must outlive the await.
 */
#include "desktop/engine/cancellable_calls.hpp"

#include "desktop/engine/stop_race.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

// Holds the std::function in this coroutine's frame until the answer is in, since a coroutine
// lambda reads its captures from the callable itself.
asio::awaitable<std::expected<json::Value, command_error::CommandError>> call(ServiceCall call, json::Value request) {
  auto answer = call(std::move(request));
  co_return co_await std::move(answer);
}

asio::awaitable<std::expected<std::vector<std::string>, command_error::CommandError>> resolve(
    std::vector<std::string> hosts, dns::DnsServer direct_dns, bool want_v6, net::DnsLookup lookup) {
  auto resolved = net::resolve_server_hosts(std::move(hosts), std::move(direct_dns), want_v6, std::move(lookup));
  co_return co_await std::move(resolved);
}

}  // namespace

asio::awaitable<std::expected<json::Value, command_error::CommandError>> call_service_cancellable(
    state::AppState& state, ServiceCall service, json::Value request) {
  auto inner = call(std::move(service), std::move(request));
  auto raced = race_stop_signal<json::Value>(state, std::move(inner));
  co_return co_await std::move(raced);
}

asio::awaitable<std::expected<std::vector<std::string>, command_error::CommandError>> resolve_bypass_cancellable(
    state::AppState& state, std::vector<std::string> hosts, dns::DnsServer direct_dns, bool want_v6,
    net::DnsLookup lookup) {
  auto inner = resolve(std::move(hosts), std::move(direct_dns), want_v6, std::move(lookup));
  auto raced = race_stop_signal<std::vector<std::string>>(state, std::move(inner));
  co_return co_await std::move(raced);
}

}  // namespace engine
