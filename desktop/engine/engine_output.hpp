#pragma once
// What the engines print. Each line of an engine's output and error stream is read here and goes
// where it belongs: xray's access lines to the connection table (never to the log), xray's DNS
// failures to the DNS watch, xray's route failures to the supervisor, mihomo's debug chatter
// nowhere, and the rest to the log under the engine's name.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/checks/dns_watch.hpp"
#include "desktop/model/connection_table.hpp"
#include "platform/base/clock.hpp"
#include "platform/system/tcp_table.hpp"

namespace state {
struct AppState;
}

namespace engine {

// Where attribution looks: the owners of local TCP ports, a process's creation time (none when
// it cannot be read) and its full image path (none likewise).
struct PortOwnerSources {
  std::function<std::vector<platform::TcpOwner>()> tcp_owners;
  std::function<std::optional<std::uint64_t>(std::uint32_t)> start_time;
  std::function<std::optional<std::string>(std::uint32_t)> image_path;
};
std::shared_ptr<const PortOwnerSources> system_port_owner_sources();

// What one access line needs of the world besides the table.
struct AccessContext {
  const PortOwnerSources& sources;
  const platform::Clock& clock;  // monotonic for the snapshot's age, wall for the rows
};

// The name the program's own probes are listed under.
inline constexpr std::string_view kOwnProcessName = "Q58 VPN";
// A port snapshot this old is taken again for a port it lacks, and this old for one it has.
inline constexpr std::int64_t kMissingPortSnapshotMs = 100;
inline constexpr std::int64_t kKnownPortSnapshotMs = 500;
inline constexpr std::size_t kMaxCachedNames = 512;
inline constexpr std::size_t kReadChunk = 8192;

// An engine that never ends its line would otherwise grow the reader's buffer without bound.
inline constexpr std::size_t kMaxLineBytes = 0x10000;

// Takes every complete line off the front of `buffer`, without its line feed; a line longer than
// kMaxLineBytes comes off in pieces of that size, the last piece waiting for its line feed.
std::vector<std::string> take_lines(std::string& buffer);
// The raw line as text: invalid UTF-8 replaced, trailing white space (a CR too) cut.
std::string clean_line(std::string_view raw);

// One xray access line, parsed.
struct AccessLine {
  std::string source;                       // the text between " from " and " accepted "
  std::optional<std::uint16_t> sourcePort;  // none when unreadable: no attribution then
  std::string host;                         // without IPv6 brackets
  std::uint16_t port = 0;
  std::string tag;  // the outbound tag
  bool operator==(const AccessLine&) const = default;
};
// None when the line is not an access line (a piece missing, or no valid destination port).
std::optional<AccessLine> parse_access_line(std::string_view line);

// Notes the route verdict and, unless the TUN front feeds the table or the route is DNS, adds the
// connection with the local program that opened it (when `attribute` allows and the source is a
// loopback address). True when the line was an access line.
bool handle_access_line(connection_table::ConnectionTable& table, std::string_view line, bool attribute,
                        const AccessContext& context);

// The executable name of the program owning the local TCP port, through the table's cache; none
// when the port has no owner we can see or the cache's lock is poisoned.
std::optional<std::string> attribute_local_port(connection_table::ConnectionTable& table, std::uint16_t port,
                                                const AccessContext& context);

// Counts an xray DNS failure against the running session's servers and, when a side counts as
// failing, hands the live DNS switch its request. Never waits for the engine lock: a failure
// that finds it taken is dropped.
void note_dns_failure(state::AppState& state, const dns_watch::DnsFailureLine& failure);

// One cleaned, non-empty line of the engine `name` ("xray", "sing-box", "mihomo").
void handle_core_line(state::AppState& state, std::string_view name, std::string line);

// Reads the stream of the engine `name` line by line until it ends; owns the descriptor.
boost::asio::awaitable<void> read_core_output(int fd, std::shared_ptr<state::AppState> state, std::string name);

}  // namespace engine
