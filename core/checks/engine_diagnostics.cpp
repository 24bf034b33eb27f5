/*
 * Sorts engine output by plain text search. classify_engine_error lowers a text and takes the
 * class of the first table row that matches, and reclassify_clock_skew can then replace that class
 * when the clock offset is known. The log checks each judge a single line, and the two collectors
 * walk a rule list through a cursor that the rules module moves. Nothing here keeps state between
 * calls.
 */
#include "core/checks/engine_diagnostics.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/base/text.hpp"
#include "core/routing/rules.hpp"

namespace engine_diagnostics {
namespace {

using error_codes::Hint;

// Patterns must be lower case, because they are searched in lowered text. A specific row has to
// stand before a general one: "timed out waiting for device query" is tun_refused, though it also
// contains the timeout pattern "timed out". The list does not own its strings; their arrays live
// as long as the table only because the rows are brace-initialized in place.
struct ClassRow {
  Hint hint;
  std::initializer_list<std::string_view> patterns;
};

// Searched in order; the first row with a pattern in the text wins.
const ClassRow kClassTable[] = {
    {Hint::port_in_use, {"address already in use", "only one usage of each socket address"}},
    {Hint::access_denied,
     {"access is denied", "operation not permitted", "отказано в доступе", "forbidden by its access permissions"}},
    {Hint::antivirus, {"virus", "potentially unwanted software"}},
    {Hint::tun_refused,
     {"failed to setup adapter", "timed out waiting for device query", "start tun interface timeout"}},
    {Hint::tun_adapter,
     {"wintun", "configure tun interface", "create tun", "cannot create a file when that file already exists"}},
    {Hint::geo_missing, {"failed to load geosite", "failed to load geoip", "geosite.dat", "geoip.dat", "rule-set"}},
    {Hint::plaintext_prohibited, {"is prohibited unless"}},
    {Hint::config_incompatible,
     {"unknown field", "failed to parse json", "failed to load config", "decode config", "parse config error",
      "is deprecated", "unknown transport", "not supported"}},
    {Hint::cert_pin, {"against pinnedpeercertsha256", "peer cert is unrecognized"}},
    {Hint::tls_cert, {"x509", "certificate", "tls: failed to verify"}},
    {Hint::reality, {"reality: processed invalid connection", "reality verification failed", "reality"}},
    {Hint::dns_failed, {"no such host", "lookup ", "dns: exchange failed", "server misbehaving"}},
    {Hint::node_refused, {"connection refused", "actively refused"}},
    {Hint::node_reset, {"connection reset", "forcibly closed", "broken pipe"}},
    // The text gets a line feed appended, so "eof\n" catches a text that ends in eof.
    {Hint::handshake_eof, {"unexpected eof", " eof", "eof\n"}},
    {Hint::forbidden, {"403 forbidden", "status code 403", "http 403", "status 403", "response 403", "forbidden"}},
    {Hint::timeout, {"i/o timeout", "context deadline exceeded", "timed out", "timeout"}},
};

// Classes that a clock far off can explain.
constexpr Hint kClockClasses[] = {Hint::reality,   Hint::timeout,    Hint::tls_cert,
                                  Hint::forbidden, Hint::node_reset, Hint::handshake_eof};

constexpr std::int64_t kClockSkewMs = 60'000;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

ErrorClass classify_engine_error(std::string_view text) {
  // A bare "EOF" becomes "eof\n", which the other eof patterns miss for want of a leading word or
  // space. In a text of several lines, any line ending in eof matches too.
  const std::string s = text::to_lower(text) + "\n";
  for (const ClassRow& row : kClassTable)
    for (std::string_view p : row.patterns)
      if (s.find(p) != std::string::npos) return row.hint;
  // No class is an answer of its own: reclassify_clock_skew turns it into clock when the offset is
  // large.
  return std::nullopt;
}

ErrorClass reclassify_clock_skew(ErrorClass error_class, bool offset_known, std::int64_t offset_ms) {
  // Both bounds are strict, so 59,999 ms keeps the class while 60,000 and -60,000 go on. Two
  // comparisons avoid an absolute value, which would overflow for the lowest integer.
  if (!offset_known || (offset_ms > -kClockSkewMs && offset_ms < kClockSkewMs)) return error_class;
  // The empty test comes first and guards the dereference. With an offset of 90,000 ms, timeout
  // becomes clock and port_in_use stays.
  if (!error_class || std::ranges::find(kClockClasses, *error_class) != std::end(kClockClasses)) return Hint::clock;
  return error_class;
}

bool engine_log_is_noise(std::string_view line) {
  std::string_view l = text::trim_start(line);
  if (l.starts_with("time=")) {
    l.remove_prefix(5);
    std::size_t end;
    if (l.starts_with('"')) {
      // The search starts at 1 to pass the opening quote, since a quoted time may contain spaces.
      end = l.find('"', 1);
    } else {
      end = l.find(' ');
    }
    // One past `end` drops the closing quote or the space. A time value without an end leaves
    // nothing, and the line is then not noise.
    l = end == std::string_view::npos ? std::string_view{} : text::trim_start(l.substr(end + 1));
  }
  if (!l.starts_with("level=")) return false;
  l.remove_prefix(6);
  while (l.starts_with('"')) l.remove_prefix(1);
  // Taking letters only ends the word at a closing quote or space, so `level="INFO" msg=x` gives
  // INFO.
  std::size_t n = 0;
  while (n < l.size() && is_ascii_letter(l[n])) ++n;
  const std::string word = text::ascii_lower(l.substr(0, n));
  return word == "debug" || word == "trace" || word == "info";
}

bool is_route_failure_line(std::string_view line) {
  // Unlike the classifier, this search is case-sensitive and runs on the raw line.
  return line.find("failed to find an available destination") != std::string_view::npos ||
         line.find("splithttp: failed to") != std::string_view::npos;
}

std::vector<std::string> collect_rules_missing_geo(std::span<const std::string> list,
                                                   const rules::GeodataIndex& index) {
  std::vector<std::string> out;
  // The cursor lives outside the loop because each call resumes where the previous one stopped.
  std::size_t pos = 0;
  while (auto r = rules::next_valid_rule_missing_geo(list, pos, index)) out.push_back(std::move(*r));
  return out;
}

std::vector<std::string> collect_rules_known_to_geo(std::span<const std::string> list,
                                                    const rules::GeodataIndex& index) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto r = rules::next_rule_with_known_geo(list, pos, index)) out.push_back(std::move(*r));
  return out;
}

}  // namespace engine_diagnostics
