/*
 * Two test doubles that forward each call to a function the test assigns, and fall back to a fixed
 * answer while that function is empty. The member is looked up afresh at every call, so a test can
 * change a script between calls. The coroutine methods start only when awaited, so they test and
 * call their script then, not when the awaitable is made.
 */
#pragma once
// The machine's probes and the catalogue's rounds as a test scripts them: each method runs its
// `on_` member. An unscripted probe answers false, the failure "not scripted" or empty figures;
// an unscripted ping answers an empty table and an unscripted refresh the failure "internal".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/measurements/command_neighbours.hpp"
#include "tests/support/net_failures.hpp"

namespace fakes {

class ScriptedProbes final : public measurements::MachineProbes {
 public:
  std::function<bool()> on_elevated;
  std::function<bool()> on_token_is_limited;
  std::function<boost::asio::awaitable<net::TimedQuery>(dns::DnsServer)> on_time_dns_query;
  std::function<measurements::StatsSample()> on_engine_process_stats;

  // An empty std::function throws when called, so && tests it first and an unscripted probe yields
  // false.
  bool elevated() override { return on_elevated && on_elevated(); }
  bool token_is_limited() override { return on_token_is_limited && on_token_is_limited(); }
  boost::asio::awaitable<net::TimedQuery> time_dns_query(dns::DnsServer server) override {
    if (!on_time_dns_query) co_return std::unexpected(test_support::net_error_of("not scripted"));
    // If the script is a lambda coroutine, its captures live inside the `on_` member: don't
    // reassign that member while a query is suspended.
    auto query = on_time_dns_query(std::move(server));
    // An awaitable can't be copied, and co_await takes it as an rvalue, hence the move.
    co_return co_await std::move(query);
  }
  measurements::StatsSample engine_process_stats() override {
    return on_engine_process_stats ? on_engine_process_stats() : measurements::StatsSample{};
  }
};

class ScriptedRounds final : public measurements::CatalogueRounds {
 public:
  std::function<boost::asio::awaitable<measurements::LatencyMap>(std::shared_ptr<lib::AppHandle>,
                                                                 std::optional<std::vector<std::string>>)>
      on_ping_locations;
  std::function<boost::asio::awaitable<std::expected<void, command_error::CommandError>>(
      std::shared_ptr<lib::AppHandle>, std::optional<std::string>, bool)>
      on_run_subscription_refresh;

  boost::asio::awaitable<measurements::LatencyMap> ping_locations(
      std::shared_ptr<lib::AppHandle> app, std::optional<std::vector<std::string>> ids) override {
    // The ids aren't looked at here, so even a request that names locations gets no entries.
    if (!on_ping_locations) co_return measurements::LatencyMap{};
    auto pinging = on_ping_locations(std::move(app), std::move(ids));
    co_return co_await std::move(pinging);
  }
  boost::asio::awaitable<std::expected<void, command_error::CommandError>> run_subscription_refresh(
      std::shared_ptr<lib::AppHandle> app, std::optional<std::string> link, bool ping_after) override {
    if (!on_run_subscription_refresh)
      co_return std::unexpected(command_error::error_with_message(command_error::Code::internal, "not scripted"));
    // Both pointer and link are moved on, so the script owns them for as long as its coroutine
    // runs.
    auto refreshing = on_run_subscription_refresh(std::move(app), std::move(link), ping_after);
    co_return co_await std::move(refreshing);
  }
};

}  // namespace fakes
