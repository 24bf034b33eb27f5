#pragma once
// Watch over the engine's DNS failure lines: the line parser, the test whether a failing domain is
// routed explicitly, and the sliding window that tells a burst of failures from the usual few.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/routing/dns.hpp"

namespace dns_watch {

struct DnsFailureLine {
  std::string domain;  // lower case, no trailing dots; empty for a length-read failure
  std::optional<dns::DnsServer> server;

  bool operator==(const DnsFailureLine&) const = default;
};

struct DnsEvent {
  std::int64_t time = 0;  // Unix milliseconds
  std::uint8_t kind = 0;  // events of different kinds are counted apart
  std::string name;
};

// Oldest event at the front. One window per engine run.
struct DnsWatchWindow {
  std::deque<DnsEvent> events;
};

inline constexpr std::int64_t kWindowSpanMs = 30'000;

// Nothing for a line that is not a DNS failure of the engine.
std::optional<DnsFailureLine> parse_dns_failure_line(std::string_view line);

// True when the domain is one of the outbounds' server addresses or a "domain:"/"full:"/bare
// rule matches it.
bool domain_covered_by_rules(std::span<const json::Value> outbounds,
                             const std::optional<std::span<const std::string>>& rules, std::string_view domain);

// Records one failure. Answers (false, distinct names so far) or, once at least 8 failures of the
// kind within 30 s name 3 or more domains (or none at all), (true, distinct parent domains) and
// forgets the events of that kind.
std::pair<bool, std::size_t> record_dns_event(DnsWatchWindow& window, std::int64_t now, std::uint8_t kind,
                                              std::string name);

}  // namespace dns_watch
