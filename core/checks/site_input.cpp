#include "core/checks/site_input.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/ip.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

namespace sitecheck {
namespace {

constexpr std::size_t kMaxInput = 2048;
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads whole code points rather than bytes, so white space outside ASCII is found too. The loop
// has no step of its own: next_code_point moves pos.
bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_white_space(text::next_code_point(s, pos))) return true;
  return false;
}

// "scheme://…" with a scheme the URL grammar allows; anything else is a bare host to put after
// "https://".
bool names_a_scheme(std::string_view s) {
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_ascii_letter(s[0])) return false;
  return std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// The host as written in the URL text: after "://", before the path, after any user
// information, before the port.
std::string_view written_host(std::string_view url_text) {
  // Needs "://" in the text, which the caller ensures by adding a scheme where none was named. The
  // path is cut before '@' is sought, so an '@' in the path is not taken for user information.
  // Cutting at the first ':' would break a bracketed IPv6 host, so this serves only the IPv4 case.
  std::string_view rest = url_text.substr(url_text.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest.substr(0, rest.find(':'));
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
}

bool valid_domain(std::string_view name) {
  if (name.find('.') == std::string_view::npos || name.size() > kMaxName) return false;
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    last = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_label(last)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // After the loop `last` is the final label. It needs a letter, so "example.123" is refused.
  return std::any_of(last.begin(), last.end(), is_ascii_letter);
}

}  // namespace

std::optional<SiteHost> normalise_site_input(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty() || trimmed.size() > kMaxInput || has_white_space(trimmed)) return std::nullopt;
  const std::string url_text = names_a_scheme(trimmed) ? std::string(trimmed) : "https://" + std::string(trimmed);
  const auto parsed = url::parse(url_text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
    return std::nullopt;
  const std::string& host = *parsed->host;
  switch (parsed->host_kind) {
    // The parser's host keeps its brackets: "[::1]" has 5 characters, and the 3 from index 1 give
    // "::1".
    case url::HostKind::ipv6: return SiteHost{.host = host.substr(1, host.size() - 2), .is_ip = true};
    case url::HostKind::ipv4: {
      // The URL parser also reads "127.1" and "2130706433" as addresses; only the dotted quad
      // the user wrote counts.
      const auto written = ip::parse_address(written_host(url_text));
      // The written text, parsed on its own, must be IPv4 and print exactly as the host the URL
      // parser arrived at.
      if (!written || written->v6 || ip::to_string(*written) != host) return std::nullopt;
      return SiteHost{.host = host, .is_ip = true};
    }
    case url::HostKind::domain: {
      // Trailing dots go before validation, as "example.com." would otherwise end in an empty
      // label and fail.
      std::string name = text::ascii_lower(host);
      while (!name.empty() && name.back() == '.') name.pop_back();
      if (!valid_domain(name)) return std::nullopt;
      return SiteHost{.host = std::move(name), .is_ip = false};
    }
    case url::HostKind::opaque: break;
  }
  return std::nullopt;
}

std::string reduce_rule_host(std::string_view host) {
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  name = text::ascii_lower(name);
  if (ip::parse_address(name)) return name;
  // The labels are views into `name`, which must stay unchanged from here on.
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    labels.push_back(std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Also guarantees that `keep`, at most 3, never exceeds the label count in the subtraction
  // below.
  if (labels.size() < 3) return name;
  static constexpr std::array<std::string_view, 9> kZones = {"com", "net", "org", "gov", "edu",
                                                             "msk", "spb", "co",  "ac"};
  const std::string_view second = labels[labels.size() - 2];
  const bool zone = labels.back().size() == 2 && std::find(kZones.begin(), kZones.end(), second) != kZones.end();
  const std::size_t keep = zone ? 3 : 2;
  const std::size_t first = labels.size() - keep;
  std::string reduced(labels[first]);
  for (std::size_t i = first + 1; i < labels.size(); ++i) {
    reduced += '.';
    reduced += labels[i];
  }
  return reduced;
}

}  // namespace sitecheck
