/*
 * Turns the raw output of a running engine into connection records, DNS failure counts and log
 * lines. The reader coroutine collects pipe bytes, cuts them into lines, cleans them and hands
 * each non-empty one to the dispatcher, which picks the treatment by engine name. Access lines of
 * xray feed the connection table, where a cached port snapshot can name the local program behind a
 * connection. DNS failures are matched to the remote or direct server of the current session and
 * counted per connection generation; when the count says so, the switch handler is called. The
 * attribution cache and the DNS window are shared state, each behind its own lock.
 */
#include "desktop/engine/engine_output.hpp"

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/base/ip.hpp"
#include "core/base/text.hpp"
#include "core/base/winpath.hpp"
#include "core/checks/engine_diagnostics.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/system/process.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

std::string_view between(std::string_view text, std::size_t from, std::size_t to) {
  return text.substr(from, to - from);
}

std::string_view strip_network(std::string_view text) {
  if (text.starts_with("tcp:")) text.remove_prefix(4);
  if (text.starts_with("udp:")) text.remove_prefix(4);
  return text;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

// Empty when the field parser rejects the text or its limit of 65535 is passed, so the narrowing
// cast cannot lose bits.
std::optional<std::uint16_t> read_port(std::string_view text) {
  const auto value = ip::parse_decimal_field(text, 0xffff);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// 127.0.0.0/8 or ::1: only there can the source port be a local program's.
bool loopback_source(std::string_view line, std::size_t from_end) {
  std::string_view source = line.substr(from_end);
  source = strip_network(source.substr(0, source.find(' ')));
  const auto colon = source.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto address = ip::parse_address(strip_brackets(source.substr(0, colon)));
  if (!address) return false;
  if (!address->v6) return address->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address->bytes == kLoopback6;
}

// Compares parsed addresses rather than text, so two spellings of one IPv6 address are equal. A
// host name does not parse and makes the result false.
bool same_address(std::string_view a, std::string_view b) {
  const auto x = ip::parse_address(a);
  const auto y = ip::parse_address(b);
  return x && y && *x == *y;
}

}  // namespace

std::shared_ptr<const PortOwnerSources> system_port_owner_sources() {
  auto sources = std::make_shared<PortOwnerSources>();
  sources->tcp_owners = platform::ipv4_tcp_owners;
  sources->start_time = process_start_time;
  sources->image_path = platform::process_image_path;
  return sources;
}

// Moves the finished lines out of the buffer and leaves the unfinished rest for the next read:
// "a\nb\nc" yields "a" and "b" and keeps "c". The line feed itself is dropped.
std::vector<std::string> take_lines(std::string& buffer) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = buffer.find('\n', start);
    const std::size_t length = (end == std::string::npos ? buffer.size() : end) - start;
    // An overlong line is cut into pieces of kMaxLineBytes even before its line feed arrives, so
    // output without line feeds cannot grow the buffer without limit. No byte is skipped between
    // pieces, and the remainder stays in the buffer or ends at the next line feed.
    if (length > kMaxLineBytes) {
      lines.emplace_back(buffer, start, kMaxLineBytes);
      start += kMaxLineBytes;
      continue;
    }
    if (end == std::string::npos) break;
    lines.emplace_back(buffer, start, length);
    start = end + 1;
  }
  buffer.erase(0, start);
  return lines;
}

// Decoding waits until the line is cut out, because a read may end in the middle of a multi-byte
// character.
std::string clean_line(std::string_view raw) {
  const std::string decoded = text::to_valid_utf8(raw);
  return std::string(text::trim_end(decoded));
}

std::optional<AccessLine> parse_access_line(std::string_view line) {
  static constexpr std::string_view kFrom = " from ", kAccepted = " accepted ", kOpen = " [";
  const auto from = line.find(kFrom);
  if (from == std::string_view::npos) return std::nullopt;
  const auto accepted = line.find(kAccepted, from + kFrom.size());
  if (accepted == std::string_view::npos) return std::nullopt;
  const auto open = line.find(kOpen, accepted + kAccepted.size());
  if (open == std::string_view::npos) return std::nullopt;

  AccessLine out;
  out.source = between(line, from + kFrom.size(), accepted);
  const auto source_colon = out.source.rfind(':');
  out.sourcePort = read_port(source_colon == std::string::npos ? std::string_view(out.source)
                                                               : std::string_view(out.source).substr(source_colon + 1));

  const std::string_view destination = strip_network(text::trim(between(line, accepted + kAccepted.size(), open)));
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443" gives
  // "::1" and 443.
  const auto colon = destination.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = read_port(destination.substr(colon + 1));
  if (!port) return std::nullopt;
  out.host = strip_brackets(destination.substr(0, colon));
  out.port = *port;

  std::string_view tag = line.substr(open + kOpen.size());
  tag = tag.substr(0, tag.find(']'));
  // The outbound is the part after the last arrow, with " >> " tried before " -> "; without an
  // arrow the whole bracket content is the tag.
  if (const auto arrow = tag.rfind(" >> "); arrow != std::string_view::npos)
    tag.remove_prefix(arrow + 4);
  else if (const auto dash = tag.rfind(" -> "); dash != std::string_view::npos)
    tag.remove_prefix(dash + 4);
  out.tag = text::trim(tag);
  return out;
}

// Finds the program that owns a local TCP port through a cached snapshot of the system's table.
// The cache lock is held throughout, lookups included, so concurrent callers share one refresh.
// Any failed lookup gives no name.
std::optional<std::string> attribute_local_port(connection_table::ConnectionTable& table, std::uint16_t port,
                                                const AccessContext& context) {
  auto cache = table.attribution.lock();
  if (cache.poisoned()) return std::nullopt;
  const std::int64_t now = context.clock.monotonic_ms();
  // A port in the snapshot and one missing from it have separate age limits, so a newly opened
  // port can force a refresh on its own schedule.
  const bool known = cache->ports.contains(port);
  const bool stale =
      !cache->snapshotAt || now - *cache->snapshotAt >= (known ? kKnownPortSnapshotMs : kMissingPortSnapshotMs);
  if (stale) {
    if (cache->names.size() > kMaxCachedNames) cache->names.clear();
    cache->snapshotAt = now;
    cache->ports.clear();
    for (const platform::TcpOwner& row : context.sources.tcp_owners()) cache->ports[row.port] = row.pid;
  }
  const auto owner = cache->ports.find(port);
  if (owner == cache->ports.end()) return std::nullopt;
  // The process start time is part of the key because the system reuses process ids; a new process
  // with an old id must not inherit the cached name.
  const std::pair key{owner->second, context.sources.start_time(owner->second)};
  if (const auto named = cache->names.find(key); named != cache->names.end()) return named->second;
  const auto path = context.sources.image_path(owner->second);
  // A failed path lookup is not cached, so a later line for this process tries again.
  if (!path) return std::nullopt;
  std::string name(winpath::after_last_separator(*path));
  cache->names.emplace(key, name);
  return name;
}

// True means the line was an access line and is used up, even when no connection was recorded; the
// caller then keeps it out of the log.
bool handle_access_line(connection_table::ConnectionTable& table, std::string_view line, bool attribute,
                        const AccessContext& context) {
  const auto access = parse_access_line(line);
  if (!access) return false;
  const auto route = connection_table::classify_outbound_tag(access->tag);
  const std::string hosts[] = {access->host};
  connection_table::note_route_verdicts(table, hosts, access->port, route);
  // The route verdict is noted before this exit, so it is kept even when the TUN front feeds the
  // table or the tag has no known route.
  if (table.tunFrontFeeds.load() || !route) return true;

  std::optional<std::string> process;
  if (line.find("[probe-in ") != std::string_view::npos) {
    // Connections from the probe inbound are the program's own, so no port lookup is needed.
    process = std::string(kOwnProcessName);
  } else if (attribute && access->sourcePort && line.find(" accepted tcp:") != std::string_view::npos &&
             loopback_source(line, line.find(" from ") + 6)) {
    // The lookup covers TCP owners only, hence the test for TCP and for a loopback source; a
    // remote device's port number could match an unrelated local program.
    process = attribute_local_port(table, *access->sourcePort, context);
  }
  connection_table::record_connection(table, access->host, access->port, process, route, 0, 0, true,
                                      context.clock.now_ms());
  return true;
}

// Works in three steps: assign the failure to a side under the engine lock, check that the
// connection is up, then count it. Side 0 is the remote server and side 1 the direct one. Anything
// that cannot be assigned clearly is dropped.
void note_dns_failure(state::AppState& state, const dns_watch::DnsFailureLine& failure) {
  dns::DnsServer remote, direct;
  std::uint64_t generation = 0;
  std::uint8_t side = 0;
  {
    // Only tries the lock: when the engine is busy this failure is lost rather than holding up the
    // output reader.
    auto engine = state.runtime->engine->try_lock_engine();
    if (!engine) return;
    const auto& session = (*engine)->session;
    if (!session || !session->request.settings.dns.autoSwitch || session->kind != engine_types::EngineKind::xray)
      return;
    const engine_types::ConnectRequest& request = session->request;
    const bool panel_mode = session->routing_mode == options::RoutingMode::panel && request.node.panel;
    const bool panel_dns = panel_mode && request.node.panel->dns && request.node.panel->dns->is_object();
    remote = request.remote_dns;
    direct = request.direct_dns;
    generation = session->generation;

    // Collects the forms under which the direct server can appear in a failure. In panel mode a
    // UDP server is also listed as TCP.
    std::vector<dns::DnsServer> forms;
    if (direct.kind == dns::DnsKind::udp && ip::is_literal(direct.host) && same_address(direct.host, remote.host)) {
      // xray would send both sides' queries to one address over UDP; it reaches the direct one by TCP.
      dns::DnsServer tcp = direct;
      tcp.kind = dns::DnsKind::tcp;
      forms.push_back(tcp);
    } else {
      forms.push_back(direct);
    }
    if (panel_mode && forms.front().kind == dns::DnsKind::udp) {
      dns::DnsServer tcp = forms.front();
      tcp.kind = dns::DnsKind::tcp;
      forms.push_back(tcp);
    }

    if (failure.server) {
      if (!panel_dns && *failure.server == remote)
        side = 0;
      else if (dns::dns_server_list_contains(*failure.server, forms))
        side = 1;
      else
        return;
    } else {
      // Unnamed failures come from a TCP server; when both sides could be meant, neither is.
      const bool remote_tcp = !panel_dns && remote.kind == dns::DnsKind::tcp;
      // With a TCP remote and a UDP direct server outside panel mode, an unnamed failure goes to
      // side 0. If both or neither can be TCP, it is dropped.
      const bool direct_tcp =
          std::ranges::any_of(forms, [](const dns::DnsServer& s) { return s.kind == dns::DnsKind::tcp; });
      if (direct_tcp == remote_tcp) return;
      side = direct_tcp ? 1 : 0;
    }

    // With the panel's own DNS, a failure counts only if its domain is covered by the panel's
    // outbounds or the fragment's domains.
    if (panel_dns) {
      std::optional<std::span<const std::string>> rules;
      if (request.fragment) rules = std::span<const std::string>(request.fragment->domains);
      if (!dns_watch::domain_covered_by_rules(request.node.panel->outbounds, rules, failure.domain)) return;
    }
  }

  const auto status = state::connection_status_snapshot(*state.runtime);
  if (status.status != connection_status::ConnectionState::connected || status.probeFailed) return;

  std::pair<bool, std::size_t> counted;
  {
    auto watch = state.dns_watch.lock();
    // A new generation starts with an empty window, so failures of an earlier connection do not
    // count against this one.
    if (watch->generation != generation) {
      watch->window = {};
      watch->generation = generation;
    }
    counted = dns_watch::record_dns_event(
        watch->window, static_cast<std::int64_t>(state::now_ms(*state.runtime->clock)), side, failure.domain);
  }
  // Both locks are released by now, so the handler may take either. The generation goes along to
  // tie the request to the connection it was counted for.
  if (counted.first && state.dns_switch_handler)
    state.dns_switch_handler(state::DnsSwitchRequest{remote, direct, generation, counted.second, side});
}

// Access lines end here. DNS and route failures trigger their reaction and still reach the log,
// while mihomo's noise is dropped.
void handle_core_line(state::AppState& state, std::string_view name, std::string line) {
  if (name == "xray") {
    const AccessContext context{*state.port_owner_sources, *state.runtime->clock};
    if (handle_access_line(state.connection_table, line, state.proxy_mode_run.load(), context)) return;
    if (const auto failure = dns_watch::parse_dns_failure_line(line)) note_dns_failure(state, *failure);
    if (engine_diagnostics::is_route_failure_line(line)) state.tunnel_wakeup.notify_waiters();
  } else if (name == "mihomo" && engine_diagnostics::engine_log_is_noise(line)) {
    return;
  }
  state::append_log_line(*state.runtime, name, std::move(line));
}

asio::awaitable<void> read_core_output(int fd, std::shared_ptr<state::AppState> state, std::string name) {
  // The descriptor takes ownership of fd and closes it when the coroutine ends. State and name are
  // held by value because they must outlive each suspension.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::array<char, kReadChunk> chunk;
  std::string buffer;
  const auto deliver = [&](std::string_view raw) {
    std::string line = clean_line(raw);
    if (!line.empty()) handle_core_line(*state, name, std::move(line));
  };
  for (;;) {
    boost::system::error_code ec;
    auto read = pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(read);
    // The bytes are handled before the error is examined, so data delivered together with an error
    // is not lost.
    buffer.append(chunk.data(), n);
    for (const std::string& raw : take_lines(buffer)) deliver(raw);
    if (ec) {
      // A last line without its line feed still counts; any other failure just ends the reader.
      if (ec == asio::error::eof && !buffer.empty()) deliver(buffer);
      co_return;
    }
  }
}

}  // namespace engine
