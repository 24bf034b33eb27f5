/*
 * Works on URL text in two ways. check_subscription_url goes through the full parser to decide
 * whether a URL may serve as a subscription address, and the two allow checks build on it with a
 * fixed host list. The host extractors and replace_url_host just cut the text around the span that
 * find_authority locates, so they also answer for URLs that the checks refuse. The rest test or
 * shorten single host or URL texts. No function keeps state between calls.
 */
#include "core/import/subscription/subscription_url.hpp"

#include "core/base/ip.hpp"

#include <vector>

#include "core/base/codec.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/import/builtin_hosts.hpp"

namespace subscription {
namespace {

// The authority of a URL text: after the first "://" up to the first '/', '?' or '#'.
struct Authority {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<Authority> find_authority(std::string_view url_text) {
  const std::size_t sep = url_text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t begin = sep + 3;
  const std::size_t end = std::min(url_text.find_first_of("/?#", begin), url_text.size());
  return Authority{begin, end};
}

bool is_host_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string> check_subscription_url(std::string_view url_text, std::span<const std::string_view> hosts) {
  const auto parsed = url::parse(text::trim(url_text));
  if (!parsed || parsed->scheme != "https") return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->port) return std::nullopt;
  if (parsed->host_kind != url::HostKind::domain || !parsed->host) return std::nullopt;
  for (std::string_view h : hosts)
    if (text::iequals_ascii(*parsed->host, h)) return *parsed->host;
  return std::nullopt;
}

bool subscription_host_allowed(std::string_view url_text) {
  return check_subscription_url(url_text, builtin_hosts::SUBSCRIPTION_HOSTS).has_value();
}

bool subscription_bare_host_allowed(std::string_view host) {
  // These characters would shift the host's borders once the text is pasted into a URL: "x@HOST"
  // would be judged by HOST although the text holds more than a host.
  if (host.find_first_of("/\\@?#") != std::string_view::npos) return false;
  return subscription_host_allowed("https://" + std::string(host) + "/");
}

std::optional<std::string> url_host(std::string_view url_text) {
  const auto authority = find_authority(url_text);
  if (!authority) return std::nullopt;
  std::string_view host = url_text.substr(authority->begin, authority->end - authority->begin);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return text::to_lower(host);
}

std::optional<std::string> host_without_port(std::string_view url_text) {
  auto host = url_host(url_text);
  if (!host) return std::nullopt;
  const std::size_t colon = host->rfind(':');
  if (colon == std::string::npos) return host;
  const std::string_view before = std::string_view(*host).substr(0, colon);
  const std::string_view after = std::string_view(*host).substr(colon + 1);
  // An empty rest counts as digits, so "host:" loses its colon. "[::1]:443" becomes "[::1]", while
  // in "2001:db8::1" the last group looks like a port but the part before it has colons and no
  // closing bracket, so the text stays whole.
  const bool digits_only = after.find_first_not_of("0123456789") == std::string_view::npos;
  // Only a bracketed IPv6 host or a name can carry a port; a bare IPv6 text keeps its groups.
  const bool port_possible = before.ends_with(']') || before.find(':') == std::string_view::npos;
  if (digits_only && port_possible) host->resize(colon);
  return host;
}

std::string registrable_domain(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string lower = text::to_lower(host);
  if (lower.starts_with('[') || ip::is_literal(lower)) return lower;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = lower.find('.', start);
    labels.push_back(std::string_view(lower).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  static constexpr std::string_view kSecondLevel[] = {"co", "ac", "or", "ne", "com", "net", "org", "gov", "edu"};
  std::size_t keep = 2;
  // "a.b.co.uk" keeps "b.co.uk" and "a.b.example.com" keeps "example.com"; a plain "co.uk" has too
  // few labels for this rule and stays as it is.
  if (labels.size() >= 3 && labels.back().size() == 2 &&
      std::find(std::begin(kSecondLevel), std::end(kSecondLevel), labels[labels.size() - 2]) != std::end(kSecondLevel))
    keep = 3;
  // A single label such as "localhost" lowers keep to 1; otherwise the unsigned start index of the
  // loop below would wrap.
  keep = std::min(keep, labels.size());
  std::string out;
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (!out.empty() || i != labels.size() - keep) out += '.';
    out += labels[i];
  }
  return out;
}

bool has_https_prefix(std::string_view text) { return text::starts_with_ascii_ci(text, "https://"); }

bool is_clean_https_url(std::string_view text) {
  if (text.size() < 9 || text.size() > 512 || !has_https_prefix(text)) return false;
  std::size_t pos = 8;
  while (pos < text.size()) {
    // next_code_point moves pos past the character it reads, which is what ends the loop.
    const char32_t c = text::next_code_point(text, pos);
    if (text::is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool split_host_port(std::string_view text) {
  std::string_view host = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so in "a.b:1:2" the host part is "a.b:1" and fails the
    // character test below.
    if (!codec::parse_unsigned(text.substr(colon + 1), 65535)) return false;
    host = text.substr(0, colon);
  }
  if (host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    // The empty-label test refuses ".a.b", "a..b" and "a.b.".
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_host_label_char)) return false;
    if (dot == host.size()) return true;
    start = dot + 1;
  }
}

std::optional<std::string> replace_url_host(std::string_view url_text, std::string_view host) {
  const auto authority = find_authority(url_text);
  if (!authority) return std::nullopt;
  std::string out(url_text.substr(0, authority->begin));
  out += host;
  out += url_text.substr(authority->end);
  return out;
}

}  // namespace subscription
