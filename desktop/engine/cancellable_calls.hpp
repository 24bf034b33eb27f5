#pragma once
// The service call and the bypass resolution of a connection start, each raced against the
// stop signal (desktop/engine/stop_race.hpp).
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/json/json.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/net/host_resolve.hpp"

namespace state {
struct AppState;
}

namespace engine {

// One request to the service and its answer; the pipe client lands with its own issue, so the
// caller passes it in.
using ServiceCall =
    std::function<boost::asio::awaitable<std::expected<json::Value, command_error::CommandError>>(json::Value request)>;

boost::asio::awaitable<std::expected<json::Value, command_error::CommandError>> call_service_cancellable(
    state::AppState& state, ServiceCall call, json::Value request);

boost::asio::awaitable<std::expected<std::vector<std::string>, command_error::CommandError>> resolve_bypass_cancellable(
    state::AppState& state, std::vector<std::string> hosts, dns::DnsServer direct_dns, bool want_v6,
    net::DnsLookup lookup);

}  // namespace engine
