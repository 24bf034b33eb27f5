#pragma once
// What the shell needs of the privileged service: whether it is installed and running, and one
// pipe request. The program registers the real calls (desktop/service_client/service_pipe.hpp) with the
// application handle; tests register recording ones.
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/base/json/json.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/service_client/service_pipe.hpp"

namespace service_client {

struct ServiceStatus {
  bool installed = false;
  bool running = false;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceCalls {
  std::function<bool()> query_service_installed;
  std::function<bool()> query_service_running;
  // One request (a JSON object such as {"cmd":"status"}) and its answer.
  std::function<boost::asio::awaitable<std::expected<json::Value, command_error::CommandError>>(json::Value request)>
      call_service;
};

}  // namespace service_client
