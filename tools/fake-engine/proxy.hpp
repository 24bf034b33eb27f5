#pragma once
// The fake engine's inbounds: SOCKS5 (CONNECT and UDP ASSOCIATE) and HTTP CONNECT proxies (or both
// on one port) that go direct, and the small HTTP answers of the engines' statistics endpoints. Everything listens on
// 127.0.0.1 whatever address the document names, and only loopback targets are reached, so a
// test can never leave the machine.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_engine {

enum class InboundKind : std::uint8_t { socks, http, mixed, plain };

struct Inbound {
  std::uint16_t port = 0;
  InboundKind kind = InboundKind::plain;
  std::vector<std::pair<std::string, std::string>> accounts;  // none: no password asked
  bool refuse_connect = false;  // every CONNECT fails as an unreachable server would
  bool refuse_udp = false;             // UDP ASSOCIATE answers "command not supported" (7)
  bool unspecified_udp_relay = false;  // the ASSOCIATE answer names 0.0.0.0 for its relay
};

// A statistics endpoint: GET `path` answers the next of `bodies` as JSON (the last repeats); with
// a secret only to "Authorization: Bearer <secret>", else 401. Every answer waits `delay_ms`.
struct StatsEndpoint {
  std::uint16_t port = 0;
  std::string path;
  std::vector<std::string> bodies;
  std::optional<std::string> secret;
  std::int64_t delay_ms = 0;
};

// "host:port" as a client names it -> "127.0.0.1:port" it is sent to instead.
using TargetMap = std::map<std::string, std::string>;

// Once a file exists at `path`, the inbounds still accept but forward nothing: a dead tunnel in
// a live process. Empty: always forward.
void stop_forwarding_when_file(std::string path);

// Binds and serves on threads of its own; false when the port cannot be bound.
bool serve_inbound(const Inbound& inbound, const TargetMap& targets);
bool serve_stats(const StatsEndpoint& endpoint);

}  // namespace fake_engine
