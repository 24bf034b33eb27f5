#pragma once
// The browser tests' door into the real program: an HTTP server on 127.0.0.1 that passes invokes
// to the command dispatcher, streams every emitted event as Server-Sent Events, lets a test emit
// an event, records the framework calls the interface makes for itself, and serves the interface's
// files, so a page and its bridge share one origin.
//
//   POST /invoke           {"cmd":…,"args":…} → 200 and the value, or 422 and the rejection
//   GET  /events           text/event-stream: "event: NAME\ndata: PAYLOAD\n\n" per event
//   POST /emit             {"event":…,"payload":…} → emitted through the program's handle
//   GET  /framework-calls  [{"cmd":…,"args":…}, …] the "plugin:…" invokes seen so far
//   GET  /anything-else    the file under the interface folder, when one was given
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"

namespace bridge {

// The value (compact JSON) or the rejection (JSON).
using Answer = std::expected<std::string, std::string>;

struct Handlers {
  // Hands one invoke to the program; `reply` is called exactly once, from any thread.
  std::function<void(std::string cmd, json::Value args, std::function<void(Answer)> reply)> invoke;
  // Emits an event inside the program, as the program's own emitters do.
  std::function<void(std::string event, std::string payload)> emit;
  // The interface's built files; none: only the endpoints above.
  std::optional<std::filesystem::path> ui_root;
};

class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) on a thread of its own.
  static std::expected<std::unique_ptr<Server>, std::string> start(Handlers handlers, std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Sends the event to every open event stream; safe from any thread.
  void publish(std::string_view event, std::string_view payload);
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace bridge
