#pragma once
// The site check's HTTPS probe: one GET to the site's root, directly at the addresses the check's
// own lookup found or through the running engine, judged by its response head alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/checks/site_verdict.hpp"
#include "desktop/net/http.hpp"

namespace net {

enum class SiteProbeError { blocked, timeout, dns, refused, reset, tls, other };

// "blocked", "timeout", ...: the answer's class.
std::string_view probe_error_code(SiteProbeError error);

struct SiteProbeOutcome {
  sitecheck::ProbeState outcome = sitecheck::ProbeState::failed;
  std::optional<std::uint16_t> status;
  std::optional<std::uint32_t> ms;  // from sending to the head, at least 1
  std::optional<SiteProbeError> error;
  bool operator==(const SiteProbeOutcome&) const = default;
};

SiteProbeOutcome not_connected_outcome();
SiteProbeOutcome failed_outcome(SiteProbeError error);

inline constexpr std::chrono::seconds kSiteProbeTimeout{8};

struct SiteProbeEnv {
  net::ClientEnv client;  // tests: their authority and connect-to map
  // The port the lookup's addresses are pinned at: 443, or where a test's connect-to map sends it.
  std::uint16_t pin_port = 443;
  std::chrono::milliseconds timeout = kSiteProbeTimeout;  // total and connect
  std::stop_token cancel;
};

// "https://host/", the address in brackets for IPv6.
std::string probe_url(std::string_view host);

// The probe's client: HTTP/1.1, no proxy but the engine's (socks5h), the product's user agent,
// the time-out for connect and whole exchange, a fresh connection kept by nobody, two redirects
// followed, a name pinned at the lookup's addresses without a proxy, no connect to 0.0.0.0 or ::.
// Error: the proxy's refusal.
std::expected<net::Client, net::NetError> probe_client(std::string_view host, std::span<const std::string> addresses,
                                                       const std::optional<net::LocalProxy>& proxy,
                                                       const SiteProbeEnv& env);

// The class of a failed request: the client's time-out; then the system error of the transfer
// (refused, reset and its kin, timed out) or a reply cut short; then words of the text.
SiteProbeError classify_failure(net::TransferKind kind, int system_error, std::string_view text);

// Blocking. `addresses` are the lookup's answer (ignored through a proxy or for an address host).
// Answers ok with the status (any but 451) or failed with its class; 451 fails "blocked" keeping
// status and time.
SiteProbeOutcome probe_https(std::string_view host, std::span<const std::string> addresses,
                             const std::optional<net::LocalProxy>& proxy, const SiteProbeEnv& env = {});

}  // namespace net
