#pragma once
// The records the engine start, its retries and its waits share: the connect request, the ports
// of a start and the engine kinds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error_codes.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"
#include "core/routing/dns.hpp"
#include "desktop/model/settings.hpp"

namespace engine_types {

enum class EngineKind : std::uint8_t { xray, sing_box, mihomo };
inline constexpr std::string_view kEngineKindNames[] = {"xray", "sing_box", "mihomo"};

// What a connect flow hands to the connect run and what a retry copies.
struct ConnectRequest {
  // When present the run gives up unless engine_generation still equals it (retries only).
  std::optional<std::uint64_t> generation_guard;
  // When present the run gives up unless connect_seq still equals it.
  std::optional<std::uint64_t> connect_ticket;
  Node node;
  std::vector<Node> candidates;  // further locations for the automatic switch, in order
  settings::Settings settings;
  std::filesystem::path cores_dir;
  std::filesystem::path run_dir;
  // The DNS servers settled for this connection.
  dns::DnsServer remote_dns;
  dns::DnsServer direct_dns;
  std::optional<options::FragmentRule> fragment;
  std::optional<error_codes::Code> previous_failure;  // the code of the failed start this retry follows
  std::uint32_t attempt = 1;                    // 0 counts as 1
  bool auto_ = false;                           // the location was chosen automatically
  bool restarted = false;                       // this attempt restarts the same location
  bool recovering = false;                      // this attempt replaces a broken or failed connection
  // Same-location retries after Windows refused the TUN adapter; restarts for a long-lived session.
  std::uint32_t adapter_retries = 0;
};

// A deep copy: nothing of a retry's request is shared with the run it copies.
ConnectRequest clone_connect_request(const ConnectRequest& request);

// The local ports of one engine start and their accounts.
struct LocalPorts {
  std::optional<options::LocalAuth> inbound_auth;
  std::optional<options::LocalAuth> probe_auth;
  std::uint16_t socks = 0;
  std::uint16_t http = 0;
  std::uint16_t probe = 0;
  std::optional<std::uint16_t> games;
  bool operator==(const LocalPorts&) const = default;
};

// An engine that ended by itself, as the exit watcher hands it on.
struct CoreExit {
  std::string name;  // "xray", "sing-box", "mihomo"
  std::uint64_t seq = 0;
  std::uint64_t generation = 0;
  bool operator==(const CoreExit&) const = default;
};

// SOCKS, HTTP and probe port, then the games port when asked for and present.
std::vector<std::uint16_t> ports_to_wait(const LocalPorts& ports, bool with_games);

}  // namespace engine_types
