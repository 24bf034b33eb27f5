/*
 * Pins the JSON of a proxy marker: the exact text the writer gives, and which texts the reader
 * takes or refuses. snapshot and marker build the structs with optional parts absent unless given,
 * so a case names only what it is about. The reader answers with an optional and no reason for a
 * refusal, so the refused table needs just a name and a text.
 */
#include "core/model/proxy_marker.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using model::ProxyMarker;
using model::ProxySnapshot;
using Text = std::optional<std::string>;

// Flags is the one value a snapshot can't do without. The rest are positional, so snapshot(9, {},
// {}, {}, "h") sets flags and https and leaves the others absent.
ProxySnapshot snapshot(std::uint32_t flags, Text server = {}, Text bypass = {}, Text url = {}, Text https = {},
                       std::optional<std::uint32_t> kind = {}) {
  return {.flags = flags,
          .server = std::move(server),
          .bypass = std::move(bypass),
          .autoconfigUrl = std::move(url),
          .https = std::move(https),
          .kind = kind};
}

// server and pid have no default here, just as the reader refuses a marker lacking either.
ProxyMarker marker(std::string server, std::uint32_t pid, std::optional<std::uint64_t> started = {},
                   std::optional<ProxySnapshot> previous = {}) {
  return {.server = std::move(server), .pid = pid, .started = started, .previous = std::move(previous)};
}

TEST(ProxyMarkerWriter, KeysInOrderWithNullsForAbsentTexts) {
  EXPECT_EQ(model::write_proxy_marker(marker("127.0.0.1:10809", 4242, std::nullopt, snapshot(1))),
            R"({"server":"127.0.0.1:10809","pid":4242,"started":null,)"
            R"("previous":{"flags":1,"server":null,"bypass":null,"autoconfigUrl":null}})");
}

TEST(ProxyMarkerWriter, HttpsAndKindOnlyWhenPresent) {
  // started has to stay an integer all the way: 133512345678901234 is above 2^53, and a double
  // would round it to a multiple of 16. https and kind close the snapshot here, while the snapshot
  // in the test above ends at autoconfigUrl, because these two are left out when absent rather
  // than written as null.
  const ProxyMarker full = marker("127.0.0.1:1", 1, 133512345678901234ULL,
                                  snapshot(5, "p:3128", "<local>", "http://wpad/wpad.dat", "s:443", 2));
  EXPECT_EQ(
      model::write_proxy_marker(full),
      R"({"server":"127.0.0.1:1","pid":1,"started":133512345678901234,"previous":{"flags":5,)"
      R"("server":"p:3128","bypass":"<local>","autoconfigUrl":"http://wpad/wpad.dat","https":"s:443","kind":2}})");
  // Equality of the whole struct shows that no member is lost between writer and reader.
  EXPECT_EQ(model::read_proxy_marker(model::write_proxy_marker(full)), full);
  EXPECT_EQ(model::write_proxy_marker(marker("127.0.0.1:2", 2)),
            R"({"server":"127.0.0.1:2","pid":2,"started":null,"previous":null})");
}

TEST(ProxyMarkerReader, Accepted) {
  struct Case {
    std::string_view name;
    std::string_view text;
    ProxyMarker expected;
  };
  // The reader checks presence, type and range but not meaning: an empty server and pid 0 both
  // pass. Null and a missing key read alike for the optional members, in the marker and in its
  // snapshot. The limits are 2^32-1 for pid and 2^64-1 for started.
  const Case cases[] = {
      {.name = "minimal", .text = R"({"server":"s","pid":7})", .expected = marker("s", 7)},
      {.name = "any order, unknown keys skipped, blanks after",
       .text = " {\"pid\":7,\"x\":{\"y\":[1,null]},\"server\":\"s\",\"started\":9}\n\t ",
       .expected = marker("s", 7, 9)},
      {.name = "nulls", .text = R"({"server":"s","pid":7,"started":null,"previous":null})", .expected = marker("s", 7)},
      {.name = "snapshot with nulls and carried fields",
       .text = R"({"server":"s","pid":0,"previous":{"kind":null,"https":"h","flags":9,"bypass":null}})",
       .expected = marker("s", 0, std::nullopt, snapshot(9, {}, {}, {}, "h"))},
      // Largest values of their types.
      {.name = "limits",
       .text = R"({"server":"","pid":4294967295,"started":18446744073709551615})",
       .expected = marker("", 4294967295U, 18446744073709551615ULL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional is unequal to any marker, so a refused text fails here without a separate
    // check.
    EXPECT_EQ(model::read_proxy_marker(c.text), c.expected);
  }
}

TEST(ProxyMarkerReader, Refused) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // 4294967296 is one too many for pid and for kind. A repeated key is refused even if both values
  // agree, and a fault inside previous refuses the whole marker instead of just dropping the
  // snapshot. White space may follow the object, as the accepted table shows, but a second value
  // may not.
  const Case cases[] = {
      {.name = "empty", .text = ""},
      {.name = "not JSON", .text = "server=127.0.0.1"},
      {.name = "no server", .text = R"({"pid":7})"},
      {.name = "no pid", .text = R"({"server":"s"})"},
      {.name = "pid -1", .text = R"({"server":"s","pid":-1})"},
      {.name = "pid too large", .text = R"({"server":"s","pid":4294967296})"},
      {.name = "pid as text", .text = R"({"server":"s","pid":"7"})"},
      {.name = "pid fractional", .text = R"({"server":"s","pid":7.5})"},
      {.name = "server null", .text = R"({"server":null,"pid":7})"},
      {.name = "key twice", .text = R"({"server":"s","pid":7,"pid":7})"},
      {.name = "text after the object", .text = R"({"server":"s","pid":7} x)"},
      {.name = "second object", .text = R"({"server":"s","pid":7}{})"},
      {.name = "array form", .text = R"(["s",7,null,null])"},
      {.name = "started negative", .text = R"({"server":"s","pid":7,"started":-1})"},
      {.name = "previous not an object", .text = R"({"server":"s","pid":7,"previous":1})"},
      {.name = "previous without flags", .text = R"({"server":"s","pid":7,"previous":{"server":null}})"},
      {.name = "previous as array", .text = R"({"server":"s","pid":7,"previous":[1]})"},
      {.name = "previous key twice", .text = R"({"server":"s","pid":7,"previous":{"flags":1,"flags":1}})"},
      {.name = "kind too large", .text = R"({"server":"s","pid":7,"previous":{"flags":1,"kind":4294967296}})"},
      {.name = "cut short", .text = R"({"server":"s","pid":7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model::read_proxy_marker(c.text), std::nullopt);
  }
}

}  // namespace
