#pragma once
// What the user types into the site check, turned into the one host the check looks at, and a
// host turned into the rule a quick route rule stores.
#include <optional>
#include <string>
#include <string_view>

namespace sitecheck {

struct SiteHost {
  std::string host;  // a lower-case domain, a dotted-quad IPv4 address or an IPv6 address without brackets
  bool is_ip = false;
  bool operator==(const SiteHost&) const = default;
};

// A URL with the http or https scheme, or a host name or address with anything a URL may carry
// around it. Absent for anything else: other schemes, shortened or numeric IPv4 forms, names
// without a dot or outside the host grammar, white space inside, more than 2048 bytes.
std::optional<SiteHost> normalise_site_input(std::string_view input);

// Trailing dots removed and ASCII lower-cased; a name of three labels or more cut to its
// registrable part: the last two labels, or three under a two-letter country code whose
// second-level label is one of the fixed zones ("co", "com", "msk", ...). Addresses stay whole.
// Anything else is passed through for the rule parser to refuse.
std::string reduce_rule_host(std::string_view host);

}  // namespace sitecheck
