#include "desktop/engine/connect_handoff.hpp"

#include <utility>

#include "desktop/state/app_state.hpp"

namespace engine {
namespace {

runtime::Task<state::FlowResult> run_request(std::shared_ptr<state::AppState> state, std::shared_ptr<const RunEnv> env,
                                             ConnectRequest request) {
  auto running = connect_run(std::move(state), std::move(env), std::move(request));
  co_return co_await std::move(running);
}

boost::asio::awaitable<ConnectRequest> refresh_rules_and_dns(std::shared_ptr<state::AppState> state,
                                                             state::ConnectFlowEnv flow, ConnectRequest request) {
  auto dropping = state::drop_rules_missing_geodata(
      state, state::EngineRules{.settings = std::move(request.settings), .fragment = std::move(request.fragment)}, flow);
  state::EngineRules rules = co_await std::move(dropping);
  request.settings = std::move(rules.settings);
  request.fragment = std::move(rules.fragment);
  auto preparing = state::prepare_engine_dns(state, settings::clone_settings(request.settings), flow);
  const state::EngineDns dns = co_await std::move(preparing);
  request.remote_dns = dns.remote;
  request.direct_dns = dns.direct;
  co_return request;
}

}  // namespace

state::ConnectRun connect_run_handoff(std::shared_ptr<const RunEnv> env) {
  return [env](std::shared_ptr<state::AppState> state, ConnectRequest request) {
    return run_request(std::move(state), env, std::move(request));
  };
}

RunEnv::RequestStep flow_retry_step(std::function<state::ConnectFlowEnv()> make_env) {
  return [make_env](std::shared_ptr<state::AppState> state, ConnectRequest request) {
    return refresh_rules_and_dns(std::move(state), make_env ? make_env() : state::ConnectFlowEnv{}, std::move(request));
  };
}

}  // namespace engine
