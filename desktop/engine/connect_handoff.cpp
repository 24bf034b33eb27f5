/*
 * Finishes a retry's request in two awaited steps: the rules are trimmed first, then the DNS
 * servers are settled from the settings that came back. The order counts, because the second step
 * must see the trimmed settings. Both steps share one checks object, and the request is returned
 * whole.
 */
#include "desktop/engine/connect_handoff.hpp"

#include <utility>

#include "desktop/state/app_state.hpp"

namespace engine {
namespace {

class FlowRetryRefresh final : public RetryRefresh {
 public:
  FlowRetryRefresh(runtime::Runtime* runtime, const lib::AppHandleCell& cell,
                   std::shared_ptr<engine::RequestChecks> checks)
      : runtime_(runtime), cell_(cell), checks_(std::move(checks)) {}

  boost::asio::awaitable<engine_types::ConnectRequest> finish(std::shared_ptr<state::AppState> state,
                                                              engine_types::ConnectRequest request) override {
    auto dropping = engine::drop_rules_missing_geodata(
        state, engine::EngineRules{.settings = std::move(request.settings), .fragment = std::move(request.fragment)},
        checks_, runtime_);
    engine::EngineRules rules = co_await std::move(dropping);
    request.settings = std::move(rules.settings);
    request.fragment = std::move(rules.fragment);
    // The DNS step gets a clone, because request keeps its own settings and is returned with them.
    auto preparing = engine::prepare_engine_dns(state, settings::clone_settings(request.settings), checks_, cell_);
    const engine::EngineDns dns = co_await std::move(preparing);
    request.remote_dns = dns.remote;
    request.direct_dns = dns.direct;
    co_return request;
  }

 private:
  runtime::Runtime* runtime_;
  // Kept by reference, so the cell must outlive this object, which callers hold through a shared
  // pointer.
  const lib::AppHandleCell& cell_;
  std::shared_ptr<engine::RequestChecks> checks_;
};

}  // namespace

std::shared_ptr<RetryRefresh> flow_retry_refresh(runtime::Runtime* runtime, const lib::AppHandleCell& cell,
                                                 std::shared_ptr<engine::RequestChecks> checks) {
  return std::make_shared<FlowRetryRefresh>(runtime, cell, std::move(checks));
}

}  // namespace engine
