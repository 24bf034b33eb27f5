#pragma once
// The browser tests' door into the real program: an HTTP server on 127.0.0.1 that passes invokes
// to the command dispatcher, streams every emitted event as Server-Sent Events, lets a test emit
// an event, records the framework calls the interface makes for itself, and serves the interface's
// files, so a page and its bridge share one origin.
//
//   GET  /bridge           {"bridge":"test"}: how the page learns it runs under this server
//   POST /invoke           {"cmd":…,"args":…} → 200 and the value, or 422 and the rejection
//   GET  /events           text/event-stream: "event: NAME\ndata: PAYLOAD\n\n" per event
//   POST /emit             {"event":…,"payload":…} → emitted through the program's handle
//   GET  /framework-calls  [{"cmd":…,"args":…}, …] the "plugin:…" invokes seen so far
//   GET  /anything-else    the interface's file (Handlers::serve, else the folder), with the policy
//
// Test-only controls, each a POST with a JSON object, answered 200 null (400 when malformed):
//   /control/hold     {"cmd":C}   answers of C wait from now on (the command still runs at once)
//   /control/release  {"cmd":C}   stops holding C; every waiting answer goes out
//   /control/answer   {"cmd":C,"value":V} or {"cmd":C,"rejection":R}, optional "times":N
//                     the next N invokes of C (every one without "times") answer V (200) or R
//                     (422) without reaching the program; rules of one command apply in the
//                     order given. Framework calls are still recorded.
//   /control/reset    {}          drops every rule and the recorded framework calls, releases holds
//   /control/clipboard {"text":T} or {"text":null}  the text the program's clipboard offers from
//                     now on (null: none), as clipboard_subscription and
//                     clipboard_text read it
//   /control/seed {"connections":[ROW…],"traffic":[SAMPLE…],"pings":{ID:MS|null,…}}  rows of the
//                     connection table and samples of the traffic ring, in the forms
//                     get_connections and traffic_history answer, and ping results stamped now,
//                     as a finished ping round leaves them (any member may be absent)
//   /control/provider-hold {"hold":B}  with the loopback provider: while B is true its
//                     subscription answers wait (a slow provider); false sends them
//   /control/service  {"name":N,"state":"running"|"stopped"}  a service of that name in the
//                     machine's service table, as the system check finds installed products
//   /control/elevation {"answers":["consent"|"decline"|"no_handle",…]}  how the elevation prompt
//                     answers the next elevated starts, in order (consent once they run out)
//   /control/system-proxy {"server":T,"bypass":B} or {"server":null}  the user's own proxy in the
//                     WinINet stand-in, as another program would leave it: T switched on (with
//                     the bypass list B, when given), or switched off with its texts kept
//   GET /control/held             {"C":N, …} answers waiting per command
//   GET /control/provider         {"url":"https://sub.q58.test/sub/…"}: the loopback provider's
//                                 subscription link, {"url":null} when the bridge runs none
//   GET /control/system-proxy     {"on":B,"server":T|null,"bypass":T|null}: the WinINet
//                                 stand-in's LAN connection (on: the proxy flag is set)
//   GET /control/recorded         {"shellExecute":[{"verb":…,"file":…,"parameters":…}, …],
//                                 "shellExecuteEx":[{"verb":…,"file":…,"parameters":…,"show":N}, …],
//                                 "processStarts":[{"program":…,"arguments":…}, …],
//                                 "exits":[{"code":N|null,"restart":B}, …]}: what the program asked
//                                 of the system (elevated starts, programs such as the explorer
//                                 that selects a file, ends of the process) and the bridge only
//                                 recorded
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "platform/shell/window.hpp"

namespace bridge {

// The value (compact JSON) or the rejection (JSON).
using Answer = std::expected<std::string, std::string>;

struct Handlers {
  // Hands one invoke to the program; `reply` is called exactly once, from any thread.
  std::function<void(std::string cmd, json::Value args, std::function<void(Answer)> reply)> invoke;
  // Emits an event inside the program, as the program's own emitters do.
  std::function<void(std::string event, std::string payload)> emit;
  // The interface's file for a request path (query included); the program's own table in the
  // test bridge. Absent: the files under `ui_root`, when given.
  std::function<std::optional<platform::PageResource>(std::string_view target)> serve;
  std::optional<std::filesystem::path> ui_root;
  // Sent with every file, as the program's scheme does.
  std::string content_security_policy;
  // The loopback provider's subscription link; none without a provider.
  std::optional<std::string> provider_url;
  // Holds back the loopback provider's answers or sends them. Absent: no such door.
  std::function<void(bool held)> hold_provider;
  // Sets what the program's clipboard offers (none: no text). Absent: no such door.
  std::function<void(std::optional<std::string> text)> set_clipboard;
  // The JSON of GET /control/recorded. Absent: no such door.
  std::function<std::string()> recorded;
  // Puts rows into the program's connection table and samples into its traffic ring, as the
  // statistics tasks would, and ping results as a ping round would; answers what was wrong with
  // the request. Absent: no such door.
  std::function<std::optional<std::string>(const json::Value& request)> seed;
  // POST /control/provider-links {"links":[…]}: the share links the provider serves from now on.
  std::function<void(std::vector<std::string> links)> provider_links;
  // Puts a service into the machine's service table ({"name":N,"state":"running"|"stopped"}), as
  // an installed product would; answers what was wrong with the request. Absent: no such door.
  std::function<std::optional<std::string>(const json::Value& request)> set_service;
  // The elevation prompt's next answers ({"answers":["consent"|"decline"|"no_handle",…]}), in
  // order; answers what was wrong with the request. Absent: no such door.
  std::function<std::optional<std::string>(const json::Value& request)> script_elevation;
  // POST /control/system-proxy: sets the user's own proxy in the WinINet stand-in; answers what
  // was wrong with the request. GET: its state as JSON. Absent: no such door.
  std::function<std::optional<std::string>(const json::Value& request)> set_system_proxy;
  std::function<std::string()> system_proxy;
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
