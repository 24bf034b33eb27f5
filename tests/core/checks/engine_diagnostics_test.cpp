/*
 * Checks how the engine's text output is turned into decisions. An error text becomes an optional
 * hint, which a large clock offset can then replace; a log line is judged as noise or as a route
 * failure; a rule list is split by what the geodata index knows. The tests share no state, and the
 * table-driven ones run their rows through a single assertion.
 */
#include "core/checks/engine_diagnostics.hpp"
#include "core/routing/rules.hpp"

#include <gtest/gtest.h>

namespace {

using engine_diagnostics::ErrorClass;
using error_codes::Hint;

TEST(EngineDiagnostics, ClassifiesErrorTexts) {
  struct Case {
    std::string_view name, text;
    // An empty value means that the text matched no known class.
    ErrorClass expected;
  };
  // Some texts fit more than one class, and these rows fix which one wins: the certificate text
  // also holds "i/o timeout" but must give tls_cert. Matching ignores letter case, Cyrillic
  // included. "EOF" counts after a blank or at the end of the text, so "readEOF" matches and
  // "readeofs" does not.
  const Case cases[] = {
      {"port", "bind: Address already in use", Hint::port_in_use},
      {"row 10 before row 17", "x509: certificate signed by unknown authority; i/o timeout", Hint::tls_cert},
      {"reset", "read: connection reset by peer", Hint::node_reset},
      {"eof after a blank", "proxy: EOF", Hint::handshake_eof},
      {"eof at the end", "readEOF", Hint::handshake_eof},
      {"eof inside a word", "readeofs", std::nullopt},
      {"reality anywhere", "something about REALITY here", Hint::reality},
      {"cyrillic lowered", "Отказано в доступе", Hint::access_denied},
      {"lookup with its blank", "lookup example.com on 1.1.1.1:53", Hint::dns_failed},
      {"geo before config", "failed to load config: geosite.dat missing", Hint::geo_missing},
      {"pin before tls", "tls: peer cert is unrecognized certificate", Hint::cert_pin},
      {"403", "got response 403 from server", Hint::forbidden},
      {"deadline", "context deadline exceeded", Hint::timeout},
      {"empty", "", std::nullopt},
      {"nothing known", "all good", std::nullopt},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure message, since the rows share one assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_diagnostics::classify_engine_error(c.text), c.expected);
  }
}

TEST(EngineDiagnostics, ClockSkewOverride) {
  struct Case {
    std::string_view name;
    ErrorClass in;
    // When false, the offset must be ignored however large it is.
    bool known;
    std::int64_t offset;
    ErrorClass expected;
  };
  // The limit is 60,000 ms in either direction and includes that value: 60,000 turns a timeout
  // into clock, 59,999 leaves it. An error without a class also becomes clock, while port_in_use
  // stays. INT64_MIN is the edge case for taking a magnitude, because its negation does not fit in
  // 64 bits.
  const Case cases[] = {
      {"a minute ahead", Hint::timeout, true, 60'000, Hint::clock},
      {"a minute behind", Hint::timeout, true, -60'000, Hint::clock},
      {"other classes stay", Hint::port_in_use, true, 60'000, Hint::port_in_use},
      {"just under a minute", Hint::timeout, true, 59'999, Hint::timeout},
      {"just under a minute behind", Hint::reality, true, -59'999, Hint::reality},
      {"no class", std::nullopt, true, 90'000, Hint::clock},
      {"unknown offset", Hint::timeout, false, 90'000, Hint::timeout},
      {"unknown offset, no class", std::nullopt, false, 90'000, std::nullopt},
      {"most negative offset", Hint::handshake_eof, true, INT64_MIN, Hint::clock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_diagnostics::reclassify_clock_skew(c.in, c.known, c.offset), c.expected);
  }
}

TEST(EngineDiagnostics, NoiseLines) {
  struct Case {
    std::string_view line;
    bool noise;
  };
  // Trace, debug and info lines are noise in any letter case, even with doubled quotes around the
  // level. A line without a readable level must be kept: in the last row the unclosed quote
  // swallows the rest, so its "level=info" is not seen as a field.
  const Case cases[] = {
      {"time=12:00 level=debug msg=x", true},
      {"level=INFO text", true},
      {"  time=\"2025-01-01 12:00:00\"  level=trace msg=\"x\"", true},
      {"level=\"\"info\" msg", true},
      {"level=warning msg=x", false},
      {"level=error msg=x", false},
      {"plain line", false},
      {"time=12:00:00", false},
      {"time=\"unclosed level=info", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(engine_diagnostics::engine_log_is_noise(c.line), c.noise);
  }
}

TEST(EngineDiagnostics, RouteFailureLines) {
  // Both texts are matched as parts of a line. The rejected third line lacks the "transport/"
  // prefix and spells the name with capitals.
  EXPECT_TRUE(engine_diagnostics::is_route_failure_line("app/dispatcher: failed to find an available destination"));
  EXPECT_TRUE(engine_diagnostics::is_route_failure_line("transport/splithttp: failed to send"));
  EXPECT_FALSE(engine_diagnostics::is_route_failure_line("SplitHTTP: failed to send"));
}

TEST(EngineDiagnostics, RulesAgainstTheGeodataIndex) {
  rules::GeodataIndex index;
  // With "cn" as the sole known code, the first rule is known and "nonexistent" is missing. The
  // domain rule needs no geodata, so it counts as known.
  index.geosite = {"cn"};
  const std::vector<std::string> list = {"geosite:cn", "domain:a.example", "geosite:nonexistent",
                                         // invalid text with a missing code: in neither list
                                         "geosite:bad value"};
  EXPECT_EQ(engine_diagnostics::collect_rules_missing_geo(list, index),
            (std::vector<std::string>{"geosite:nonexistent"}));
  EXPECT_EQ(engine_diagnostics::collect_rules_known_to_geo(list, index),
            (std::vector<std::string>{"geosite:cn", "domain:a.example"}));
}

}  // namespace
