#pragma once
// The service calls a test scripts: each answer from its function; unscripted, the service is
// neither installed nor running and a request fails.
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/base/json/json.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/service_client/service_calls.hpp"

namespace fakes {

class ScriptedServiceCalls final : public service_client::ServiceCalls {
 public:
  using Answer = std::expected<json::Value, command_error::CommandError>;

  std::function<bool()> installed = [] { return false; };
  std::function<bool()> running = [] { return false; };
  std::function<boost::asio::awaitable<Answer>(json::Value request)> call =
      [](json::Value) -> boost::asio::awaitable<Answer> {
    co_return std::unexpected(
        command_error::error_with_message(command_error::Code::service_unavailable, "not scripted"));
  };

  bool query_service_installed() const override { return installed(); }
  bool query_service_running() const override { return running(); }
  boost::asio::awaitable<Answer> call_service(json::Value request) const override { return call(std::move(request)); }
};

}  // namespace fakes
