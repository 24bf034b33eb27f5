/*
 * Sends one HTTPS GET to a site and reduces the result to a state, a status, a time and an error
 * class. probe_https builds its client with probe_client, either through the local proxy or with
 * the name pinned to addresses already looked up, then times the blocking send. A transfer error
 * goes through classify_failure, which trusts structured facts before it searches the error text.
 * The helpers at the top tell address hosts from names and hold the word lists for that search.
 */
#include "desktop/net/site_probe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace net {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale and bytes above 127 pass
// through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// A test of shape, not of validity: digits and dots are enough, so "999.1" passes too. It only
// decides whether pinning a name makes sense.
bool is_ipv4_text(std::string_view host) {
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_ipv6_text(std::string_view host) { return host.find(':') != std::string_view::npos; }

// One error class with the lower-case words that point to it. Groups with fewer than seven words
// leave the remaining slots empty, and the search has to skip those.
struct WordClass {
  SiteProbeError error;
  std::array<std::string_view, 7> words;
};

// Group by group; the first group with a hit decides. curl's and OpenSSL's texts, and Windows'
// error numbers for when the text comes from its sockets.
constexpr std::array<WordClass, 5> kWordClasses{{
    {SiteProbeError::dns, {"dns error", "failed to lookup", "no such host", "11001"}},
    {SiteProbeError::refused, {"refused", "10061"}},
    {SiteProbeError::reset,
     {"reset", "10054", "forcibly closed", "connection closed", "unexpected eof", "aborted", "10053"}},
    {SiteProbeError::timeout, {"timed out", "10060"}},
    {SiteProbeError::tls, {"tls", "ssl", "certificate", "handshake", "schannel", "0x8009"}},
}};

}  // namespace

std::string_view probe_error_code(SiteProbeError error) {
  switch (error) {
    case SiteProbeError::blocked: return "blocked";
    case SiteProbeError::timeout: return "timeout";
    case SiteProbeError::dns: return "dns";
    case SiteProbeError::refused: return "refused";
    case SiteProbeError::reset: return "reset";
    case SiteProbeError::tls: return "tls";
    case SiteProbeError::other: break;
  }
  return "other";
}

SiteProbeOutcome not_connected_outcome() {
  return {sitecheck::ProbeState::not_connected, std::nullopt, std::nullopt, std::nullopt};
}

SiteProbeOutcome failed_outcome(SiteProbeError error) {
  return {sitecheck::ProbeState::failed, std::nullopt, std::nullopt, error};
}

std::string probe_url(std::string_view host) {
  if (is_ipv6_text(host)) return "https://[" + std::string(host) + "]/";
  return "https://" + std::string(host) + "/";
}

std::expected<net::Client, net::NetError> probe_client(std::string_view host, std::span<const std::string> addresses,
                                                       const std::optional<net::LocalProxy>& proxy,
                                                       const SiteProbeEnv& env) {
  net::Client client;
  net::set_user_agent(client);
  client.http1_only = true;
  client.connect_timeout = env.timeout;
  client.request_timeout = env.timeout;
  client.fresh_connections = true;
  client.redirect_policy = [](std::string_view, std::span<const std::string> chain) {
    return net::redirect_limit(chain);
  };
  client.refuse_unspecified = true;
  client.cancel = env.cancel;
  client.env = env.client;
  if (proxy) {
    // A proxy URL that is refused ends the build here, so the probe never falls back to a direct
    // connection.
    auto made = net::make_proxy(net::socks_proxy_url(*proxy));
    if (!made) return std::unexpected(made.error());
    client.proxy = std::move(*made);
    // A test's connect-to map stands in for the direct dial only: curl would hand its loopback
    // port to the engine instead of the name, which the engine must resolve itself.
    client.env.connect_to.clear();
  } else if (!addresses.empty() && !is_ipv4_text(host) && !is_ipv6_text(host)) {
    // Only a direct probe of a name is pinned; an address host needs no lookup to replace. With an
    // empty address list nothing is pinned.
    client.pinned.push_back({lower(host), env.pin_port, {addresses.begin(), addresses.end()}});
  }
  return client;
}

// Goes from the most to the least reliable evidence: the transfer kind, the system's error number,
// a cut reply, then words in the text. A reply cut short with ETIMEDOUT is therefore a timeout,
// not a reset.
SiteProbeError classify_failure(net::TransferKind kind, int system_error, std::string_view text) {
  if (kind == net::TransferKind::timeout) return SiteProbeError::timeout;
  switch (system_error) {
    case ECONNREFUSED: return SiteProbeError::refused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return SiteProbeError::reset;
    case ETIMEDOUT: return SiteProbeError::timeout;
    default: break;
  }
  if (kind == net::TransferKind::cut_reply) return SiteProbeError::reset;
  // The word lists are lower case, so the text is lowered once before the search.
  std::string words = lower(text);
  // curl's own text for a name that did not resolve says nothing of DNS.
  if (kind == net::TransferKind::resolve) words += " failed to lookup address";
  // Group order settles texts that match twice: "SSL connection timed out" holds both "ssl" and
  // "timed out" and counts as timeout, because that group stands before tls. An empty slot would
  // be found in every text, hence the test for it.
  for (const WordClass& group : kWordClasses)
    for (std::string_view word : group.words)
      if (!word.empty() && words.find(word) != std::string::npos) return group.error;
  return SiteProbeError::other;
}

SiteProbeOutcome probe_https(std::string_view host, std::span<const std::string> addresses,
                             const std::optional<net::LocalProxy>& proxy, const SiteProbeEnv& env) {
  auto client = probe_client(host, addresses, proxy, env);
  if (!client) return failed_outcome(SiteProbeError::other);
  const net::Request request = net::start_request(*client, "GET", probe_url(host));
  // The clock starts after the client and request are built, so the time covers the send alone.
  // The steady clock keeps a change of the system time from distorting it.
  const auto started = std::chrono::steady_clock::now();
  auto response = net::send(request);
  if (!response) {
    const net::NetError& error = response.error();
    return failed_outcome(classify_failure(net::transfer_kind(error), error.system_error, error.detail));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  SiteProbeOutcome outcome;
  outcome.outcome = sitecheck::ProbeState::ok;
  // Clamped before narrowing: a status of 70000 becomes 65535 instead of wrapping to 4464.
  outcome.status = static_cast<std::uint16_t>(std::clamp<long>(response->head().status, 0, 65535));
  // A reply within the same millisecond counts as 1, and a huge value stops at the type's maximum.
  outcome.ms =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed, 1, std::numeric_limits<std::uint32_t>::max()));
  // 451 is HTTP's "Unavailable For Legal Reasons". Only the state and the error are overwritten,
  // so the status and time set above stay in the outcome.
  if (outcome.status == 451) {
    outcome.outcome = sitecheck::ProbeState::failed;
    outcome.error = SiteProbeError::blocked;
  }
  // The body is never read: dropping the response closes the connection.
  return outcome;
}

}  // namespace net
