#pragma once
// Subscription addresses: the host allow-list, host and registrable-domain extraction for the
// redirect policy, checks on header values naming URLs or hosts, and mirror rebuilds.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace subscription {

// The host when the trimmed text is an https URL on one of `hosts` (ASCII case ignored), with
// no user information, no explicit port other than 443, and a domain rather than an IP host.
std::optional<std::string> check_subscription_url(std::string_view url_text, std::span<const std::string_view> hosts);
// check_subscription_url against the built-in subscription hosts.
bool subscription_host_allowed(std::string_view url_text);
// A bare host (no '/', '\', '@', '?' or '#') that would pass as "https://HOST/".
bool subscription_bare_host_allowed(std::string_view host);

// The lower-cased authority after its last '@', port included; absent without "://".
std::optional<std::string> url_host(std::string_view url_text);
// url_host without a port; a bare IPv6 address keeps all its groups.
std::optional<std::string> host_without_port(std::string_view url_text);
// The last two labels, or three under a two-letter country label after "co", "com", "net" and
// the like; IP addresses and bracketed hosts come back as they are.
std::string registrable_domain(std::string_view host);

// Begins with "https://" in any ASCII letter case.
bool has_https_prefix(std::string_view text);
// "https://" and something, 9 to 512 bytes, with no white space or control character.
bool is_clean_https_url(std::string_view text);
// A dotted host name of letters, digits and '-', with an optional ":port".
bool split_host_port(std::string_view text);
// The URL with its authority (user information and port included) replaced by `host`; absent
// without "://".
std::optional<std::string> replace_url_host(std::string_view url_text, std::string_view host);

}  // namespace subscription
