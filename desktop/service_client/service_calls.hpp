#pragma once
// What the shell needs of the privileged service: whether it is installed and running, and one
// pipe request. The program registers the real calls (desktop/service_client/service_pipe.hpp) with the
// application handle; tests register recording ones.
#include <expected>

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

class ServiceCalls {
 public:
  virtual ~ServiceCalls() = default;
  virtual bool query_service_installed() const = 0;
  virtual bool query_service_running() const = 0;
  // One request (a JSON object such as {"cmd":"status"}) and its answer.
  virtual boost::asio::awaitable<std::expected<json::Value, command_error::CommandError>> call_service(
      json::Value request) const = 0;
};

}  // namespace service_client
