#pragma once
// What the shell needs of the privileged service before its client exists: whether it is
// installed and running, and one pipe request. The program registers the real calls with the
// application handle; tests register recording ones.
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/base/json/json.hpp"
#include "desktop/command_error.hpp"

namespace service {

struct ServiceStatus {
  bool installed = false;
  bool running = false;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceCalls {
  std::function<bool()> query_service_installed;
  std::function<bool()> query_service_running;
  // One request (a JSON object such as {"cmd":"status"}) and its answer.
  std::function<boost::asio::awaitable<std::expected<json::Value, commands::CommandError>>(json::Value request)>
      call_service;
};

// The pipe requests {"cmd":"status"} and {"cmd":"stop"}.
inline json::Value status_request() { return json::Value{{"cmd", "status"}}; }
inline json::Value stop_request() { return json::Value{{"cmd", "stop"}}; }

}  // namespace service
