/*
 * Checks how nodes, lists of nodes and the panel configurations nested in a node are read from
 * JSON and written back. The helpers build input by editing the text of one base node, pass it
 * through the reader and the writer, and return either the written text or the reader's error
 * behind the prefix `error: `. Success and failure can therefore both be checked as plain strings.
 * Success tables compare the whole output, while refusal tables look for a fragment of the
 * message. The panel tests take the same path, since a panel is read here as a member of a node.
 */
#include "core/model/node_json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// The helpers depend on the shape of this text: it ends with the node's closing brace, and `443`
// occurs in it once. It has no `country`, and its outbound lists `tag` before `protocol`, so its
// written form differs from it in both places.
constexpr std::string_view kNode =
    R"({"id":"a","name":"n","protocol":"vless","transport":"tcp","security":"tls","address":"h","port":443,"outbound":{"tag":"x","protocol":"vless"}})";

// `kNode` with its closing brace replaced by `extra` (which starts with a comma).
std::string node_with(std::string_view extra) {
  // `extra` is appended without looking at the members already there. Naming one of them again, as
  // in `,"name":"m"`, gives a node with a duplicate key, which the refusal table uses.
  std::string s(kNode);
  s.pop_back();
  return s + std::string(extra) + "}";
}

// `kNode` with another port text.
std::string node_port(std::string_view port) {
  // `port` is raw JSON text, so `-1` makes a negative number and `"443"` with its quotes makes a
  // string. If `443` were not in the base text, `find` would return `npos` and `replace` would
  // throw.
  std::string s(kNode);
  const auto at = s.find("443");
  return s.replace(at, 3, port);
}

// The node read and written back compactly, or the reader's error text.
std::string round_trip(std::string_view text) {
  // Written nodes start with a brace, so the `error: ` prefix can't be confused with a successful
  // result.
  auto n = json::read(text, model::read_node);
  return n ? model::node_compact(*n) : "error: " + n.error().text();
}

// Returns the list as the `nodes` member of an object, or the error text. `write_nodes_field`
// writes a member and not a whole document, so the object has to be opened before it and closed
// after it. An indent of 0 gives one line, while 2 spreads the output over several lines.
std::string list_round_trip(std::string_view text, int indent = 0) {
  auto list = json::read(text, model::read_node_list);
  if (!list) return "error: " + list.error().text();
  json::Writer w(indent);
  w.begin_object();
  model::write_nodes_field(w, *list);
  w.end_object();
  return w.take();
}

// `input` and `expected` own their text because many rows build it from temporary strings, which a
// view would outlive. In the round-trip tables `expected` is the complete output; in the refusal
// tables it is a part of the error message.
struct Case {
  std::string_view name;
  std::string input;
  std::string expected;
};

// A missing `country` is written as null, unlike the other optional members, which are left out.
// The keys inside the outbound come back sorted.
TEST(NodeJson, WritesMembersInRecordOrderWithCountryAlways) {
  EXPECT_EQ(
      round_trip(kNode),
      R"({"id":"a","name":"n","country":null,"protocol":"vless","transport":"tcp","security":"tls","address":"h","port":443,"outbound":{"protocol":"vless","tag":"x"}})");
}

TEST(NodeJson, OptionalMembersRoundTrip) {
  // Everything up to the end of the outbound, without the node's closing brace, so that each row
  // adds its own tail. The rows append `country` after the outbound, yet it is written after
  // `name`: the output follows the record, not the input.
  const std::string prefix =
      R"({"id":"a","name":"n","country":"de","protocol":"vless","transport":"tcp","security":"tls","address":"h","port":443,"outbound":{"protocol":"vless","tag":"x"})";
  // An empty `extraOutbounds`, a false `local` and a null `multiplier`, `section` or `balancer`
  // all disappear from the output. The second row shuffles the members to show the fixed order
  // they are written in, and its whole multiplier 2 is written as `2.0`. Keys match by exact case,
  // so `Local` counts as unknown and doesn't set `local`.
  const Case cases[] = {
      {.name = "absent and empty optional members are left out",
       .input = node_with(R"(,"country":"de","extraOutbounds":[],"multiplier":null,"section":null,"local":false)"),
       .expected = prefix + "}"},
      {.name = "every member, written in declaration order",
       .input = node_with(
           R"(,"country":"de","local":true,"description":"d","section":"s","multiplier":2,)"
           R"("balancer":{"selector":["a"],"outbounds":[{"b":1,"a":2}],"fallbackTag":"f"},"extraOutbounds":[1,"x"])"),
       .expected =
           prefix +
           R"(,"extraOutbounds":[1,"x"],"balancer":{"outbounds":[{"a":2,"b":1}],"selector":["a"],"fallbackTag":"f"},)"
           R"("multiplier":2.0,"section":"s","description":"d","local":true})"},
      {.name = "a minimal balancer keeps only its two members",
       .input = node_with(R"(,"country":"de","balancer":{"outbounds":[],"selector":[],"strategy":null})"),
       .expected = prefix + R"(,"balancer":{"outbounds":[],"selector":[]}})"},
      {.name = "balancer null is none",
       .input = node_with(R"(,"country":"de","balancer":null)"),
       .expected = prefix + "}"},
      {.name = "unknown keys, also case variants, are dropped",
       .input = node_with(R"(,"country":"de","Local":true,"extra":{"x":[1,{"y":null}]})"),
       .expected = prefix + "}"},
      {.name = "fractional multiplier",
       .input = node_with(R"(,"country":"de","multiplier":0.1)"),
       .expected = prefix + R"(,"multiplier":0.1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(c.input), c.expected);
  }
}

// The outbound has to be present, but null is a value it may have. Leaving the key out is an error
// instead, as the row "no outbound" in the next test shows.
TEST(NodeJson, OutboundNullIsKept) {
  auto n = json::read(
      R"({"id":"a","name":"n","protocol":"p","transport":"t","security":"s","address":"h","port":1,"outbound":null})",
      model::read_node);
  ASSERT_TRUE(n) << n.error().text();
  // The outbound is kept as a JSON value with its own text, so null stays apart from a missing
  // member and is written back as null.
  EXPECT_EQ(n->outbound.text(), "null");
  EXPECT_NE(model::node_compact(*n).find(R"("outbound":null)"), std::string::npos);
}

TEST(NodeJson, RefusesBadMembers) {
  // Several rules show only in how the rows compare. A second `country` is refused even though the
  // first was null, so duplicates are judged by the key and not by the value. When several members
  // are missing, the first in record order is named: `port` before `outbound`, `id` before `name`.
  // In array form the record has 16 places. The first array row has 17 elements and fails on the
  // extra one; the second stops after 8, just before the outbound, which is the ninth.
  const Case cases[] = {
      {.name = "port too large", .input = node_port(R"(65536)"), .expected = "invalid value"},
      {.name = "negative port", .input = node_port(R"(-1)"), .expected = "invalid value"},
      {.name = "port with a fraction", .input = node_port(R"(443.0)"), .expected = "invalid type: floating point"},
      {.name = "quoted port", .input = node_port(R"("443")"), .expected = "invalid type: string"},
      {.name = "country null twice",
       .input = node_with(R"(,"country":null,"country":null)"),
       .expected = "duplicate field `country`"},
      {.name = "name twice", .input = node_with(R"(,"name":"m")"), .expected = "duplicate field `name`"},
      {.name = "extraOutbounds null",
       .input = node_with(R"(,"extraOutbounds":null)"),
       .expected = "expected a sequence"},
      {.name = "local null", .input = node_with(R"(,"local":null)"), .expected = "expected a boolean"},
      {.name = "multiplier as text", .input = node_with(R"(,"multiplier":"2")"), .expected = "invalid type: string"},
      {.name = "balancer without selector",
       .input = node_with(R"(,"balancer":{"outbounds":[]})"),
       .expected = "missing field `selector`"},
      {.name = "no outbound",
       .input = R"({"id":"a","name":"n","protocol":"p","transport":"t","security":"s","address":"h","port":1})",
       .expected = "missing field `outbound`"},
      {.name = "no port and no outbound: port is named first",
       .input = R"({"id":"a","name":"n","protocol":"p","transport":"t","security":"s","address":"h"})",
       .expected = "missing field `port`"},
      {.name = "no id and no name", .input = R"({"protocol":"p"})", .expected = "missing field `id`"},
      {.name = "identifier key in upper case",
       .input =
           R"({"ID":"a","name":"n","protocol":"p","transport":"t","security":"s","address":"h","port":1,"outbound":{}})",
       .expected = "missing field `id`"},
      {.name = "array longer than the record",
       .input = R"(["a","n",null,"p","t","s","h",1,{},[],null,null,null,null,null,false,1])",
       .expected = "trailing characters"},
      {.name = "array without an outbound",
       .input = R"(["a","n",null,"p","t","s","h",1])",
       .expected = "invalid length 8, expected struct Node with 16 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = round_trip(c.input);
    // Checked before the fragment, so a node that was accepted by mistake can't pass because its
    // output happens to contain the expected words.
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    // Only a fragment is compared, because the full text also carries the position of the error.
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

// 65535 is the largest value of an unsigned 16-bit port; 65536 is refused in the table above. The
// array form assigns elements by position and may end after the ninth, the outbound. The optional
// members behind it then take their defaults and are left out of the output.
TEST(NodeJson, PortLimitAndArrayForm) {
  EXPECT_NE(round_trip(node_port(R"(65535)")).find(R"("port":65535)"), std::string::npos);
  EXPECT_EQ(
      round_trip(R"(["a","n",null,"p","t","s","h",1,{}])"),
      R"({"id":"a","name":"n","country":null,"protocol":"p","transport":"t","security":"s","address":"h","port":1,"outbound":{}})");
}

TEST(NodeJson, ErrorsCarryPositions) {
  // The port's digits fill columns 8 to 12 of the second line, after the seven characters of
  // `"port":`, so the reported column is that of the last digit. The range error comes first
  // although `name` and other required members are missing too, because absence is only judged
  // once the object has been read.
  EXPECT_EQ(round_trip("{\"id\":\"a\",\n\"port\":70000}"),
            "error: invalid value: integer `70000`, expected u16 at line 2 column 12");
}

TEST(NodeJson, Lists) {
  // An empty list is still written as a member.
  EXPECT_EQ(list_round_trip("[]"), R"({"nodes":[]})");
  // With indentation the object is spread over lines, but an empty array stays closed on its own
  // line.
  EXPECT_EQ(list_round_trip("[]", 2), "{\n  \"nodes\": []\n}");
  // Column 4 is the closing quote of `"x"`: the position is taken after the whole string has been
  // read.
  EXPECT_EQ(list_round_trip(R"(["x"])"), "error: invalid type: string \"x\", expected struct Node at line 1 column 4");
  EXPECT_TRUE(list_round_trip("[null]").starts_with("error: invalid type: null, expected struct Node"));
  EXPECT_TRUE(list_round_trip("{}").starts_with("error: invalid type: map, expected a sequence"));
  // One bad element fails the whole list.
  const std::string two = "[" + std::string(kNode) + "," + node_port(R"(-1)") + "]";
  EXPECT_TRUE(list_round_trip(two).starts_with("error: invalid value")) << list_round_trip(two);
}

TEST(NodeJson, PrettyWriterIndentsEveryMember) {
  const std::string text = "[" + node_with(R"(,"local":true)") + "]";
  // The outbound arrives as compact text but is laid out again at its depth, with its members
  // eight spaces in and its keys sorted. `local` follows it directly, because the optional members
  // between them are absent and leave no empty lines.
  EXPECT_EQ(list_round_trip(text, 2),
            "{\n  \"nodes\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"n\",\n      \"country\": null,\n"
            "      \"protocol\": \"vless\",\n      \"transport\": \"tcp\",\n      \"security\": \"tls\",\n"
            "      \"address\": \"h\",\n      \"port\": 443,\n      \"outbound\": {\n        \"protocol\": \"vless\",\n"
            "        \"tag\": \"x\"\n      },\n      \"local\": true\n    }\n  ]\n}");
}

// JSON has no number for infinity, so the writer puts null there. The reader takes null as no
// multiplier, which means the value doesn't survive a round trip. The test also relies on a
// default `Node` being written with all its required members, since it has to be readable again.
TEST(NodeJson, NonFiniteMultiplierIsWrittenNullAndReadsBackAsNone) {
  Node n;
  n.multiplier = std::numeric_limits<float>::infinity();
  const std::string text = model::node_compact(n);
  EXPECT_NE(text.find(R"("multiplier":null)"), std::string::npos);
  auto back = json::read(text, model::read_node);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->multiplier);
}

// `panel` is a shared pointer to a constant object, so copying the pointer alone would leave both
// nodes on one panel. `clone_node` has to allocate a second one.
TEST(NodeJson, CloneCopiesThePanel) {
  Node n;
  n.panel = std::make_shared<const PanelConfig>();
  const Node copy = model::clone_node(n);
  // Needed before the comparison below, because a null pointer in the copy would also differ from
  // the original.
  ASSERT_TRUE(copy.panel);
  EXPECT_NE(copy.panel.get(), n.panel.get());
}

// Panel configurations, read inside a node.
std::string panel_round_trip(std::string_view panel) {
  // `panel` is raw JSON of any kind, so the tests can also pass null or a number where an object
  // belongs.
  return round_trip(node_with(",\"panel\":" + std::string(panel)));
}

// The written base node up to the value of `panel`. A test adds the expected panel text and then
// the brace that closes the node. `country` is null here because `node_with` is given only the
// panel.
constexpr std::string_view kPanelPrefix =
    R"({"id":"a","name":"n","country":null,"protocol":"vless","transport":"tcp","security":"tls","address":"h","port":443,"outbound":{"protocol":"vless","tag":"x"},"panel":)";

TEST(PanelJson, RoundTrips) {
  // In the first row `routing` stays as null while a null `dns` disappears: the first is a
  // required member and the second an optional one. In the second row the input is nearly in
  // reverse order, and the output returns to record order. A target is written with `kind` first
  // and an inbound with `tag` first, whatever the order in the input. Unknown keys are dropped in
  // the panel, the target and the inbounds, but keys inside `routing` are kept and only sorted.
  const Case cases[] = {
      {.name = "minimal; dns null and empty inbounds are left out",
       .input =
           R"({"outbounds":[],"routing":null,"dns":null,"inboundTags":[],"inbounds":[],"target":{"kind":"outbound","tag":"t"}})",
       .expected = R"({"outbounds":[],"routing":null,"inboundTags":[],"target":{"kind":"outbound","tag":"t"}})"},
      {.name = "every member, extras dropped, tag before kind, nested keys sorted",
       .input =
           R"({"log":{},"target":{"x":1,"tag":"b","y":2,"kind":"balancer","z":3},"inbounds":[{"kind":"dns","tag":"d","q":1}],)"
           R"("inboundTags":["i"],"sniffing":true,"burstObservatory":2,"observatory":1,"dns":{"s":1},"routing":{"z":1,"a":{"y":1,"b":2}},"outbounds":[1]})",
       .expected =
           R"({"outbounds":[1],"routing":{"a":{"b":2,"y":1},"z":1},"dns":{"s":1},"observatory":1,"burstObservatory":2,"sniffing":true,)"
           R"("inboundTags":["i"],"inbounds":[{"tag":"d","kind":"dns"}],"target":{"kind":"balancer","tag":"b"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(panel_round_trip(c.input), std::string(kPanelPrefix) + c.expected + "}");
  }
  // A null panel is the same as none, so the node is written without the member.
  EXPECT_EQ(panel_round_trip("null"), round_trip(kNode));
}

TEST(PanelJson, Refusals) {
  // Three of the four required panel members, without braces and without `target`. A row that adds
  // only a bad member fails on that member, before the missing `target` would be reported.
  const std::string ok_rest = R"("outbounds":[],"routing":null,"inboundTags":[])";
  // Errors met while reading win over missing members: the row with two `routing` members also
  // lacks `outbounds`, but the duplicate is reported. Missing members are named in record order at
  // the end, so `{}` reports `outbounds`. An inbound without both keys reports `tag`, while a
  // target without both reports `kind`. A target's `tag` may come before its `kind`, and the
  // reader checks it just as strictly then: a number is refused with the same message in either
  // order. Duplicates in a target are found even after both keys have been read.
  const Case cases[] = {
      {.name = "empty", .input = "{}", .expected = "missing field `outbounds`"},
      {.name = "no outbounds and no target",
       .input = R"({"routing":1,"inboundTags":[]})",
       .expected = "missing field `outbounds`"},
      {.name = "no inboundTags",
       .input = R"({"outbounds":[],"routing":1,"target":{"kind":"outbound","tag":"t"}})",
       .expected = "missing field `inboundTags`"},
      {.name = "no routing", .input = R"({"outbounds":[],"inboundTags":[]})", .expected = "missing field `routing`"},
      {.name = "no target", .input = "{" + ok_rest + "}", .expected = "missing field `target`"},
      {.name = "two routing members", .input = R"({"routing":1,"routing":1})", .expected = "duplicate field `routing`"},
      {.name = "inbounds null",
       .input = "{" + ok_rest + R"(,"inbounds":null})",
       .expected = "invalid type: null, expected a sequence"},
      {.name = "outbounds not an array",
       .input = R"({"outbounds":{}})",
       .expected = "invalid type: map, expected a sequence"},
      {.name = "not an object", .input = "1", .expected = "invalid type: integer `1`, expected struct PanelConfig"},
      {.name = "target kind in capitals",
       .input = "{" + ok_rest + R"(,"target":{"kind":"Outbound","tag":"t"}})",
       .expected = "unknown variant `Outbound`, expected `outbound` or `balancer`"},
      {.name = "inbound kind in capitals",
       .input = "{" + ok_rest + R"(,"inbounds":[{"tag":"a","kind":"PROXY"}],"target":{"kind":"outbound","tag":"t"}})",
       .expected = "unknown variant `PROXY`, expected one of `proxy`, `dns`, `other`"},
      {.name = "inbound kind not a string",
       .input = "{" + ok_rest + R"(,"inbounds":[{"tag":"a","kind":1}]})",
       .expected = "expected value"},
      {.name = "inbound without tag or kind",
       .input = "{" + ok_rest + R"(,"inbounds":[{}]})",
       .expected = "missing field `tag`"},
      {.name = "inbound without kind",
       .input = "{" + ok_rest + R"(,"inbounds":[{"tag":"a"}]})",
       .expected = "missing field `kind`"},
      {.name = "inbound twice tagged",
       .input = "{" + ok_rest + R"(,"inbounds":[{"tag":"a","tag":"b"}]})",
       .expected = "duplicate field `tag`"},
      {.name = "inbound element not an object",
       .input = "{" + ok_rest + R"(,"inbounds":["a"]})",
       .expected = "expected struct PanelInbound"},
      {.name = "target only kind",
       .input = "{" + ok_rest + R"(,"target":{"kind":"outbound"}})",
       .expected = "missing field `tag`"},
      {.name = "target only tag",
       .input = "{" + ok_rest + R"(,"target":{"tag":"t"}})",
       .expected = "missing field `kind`"},
      {.name = "target empty", .input = "{" + ok_rest + R"(,"target":{"x":1}})", .expected = "missing field `kind`"},
      {.name = "target tag a number",
       .input = "{" + ok_rest + R"(,"target":{"kind":"outbound","tag":1}})",
       .expected = "invalid type: integer `1`, expected a string"},
      {.name = "held tag a number",
       .input = "{" + ok_rest + R"(,"target":{"tag":1,"kind":"outbound"}})",
       .expected = "invalid type: integer `1`, expected a string"},
      {.name = "target kind twice",
       .input = "{" + ok_rest + R"(,"target":{"kind":"outbound","x":0,"kind":"balancer"}})",
       .expected = "duplicate field `kind`"},
      {.name = "target tag twice",
       .input = "{" + ok_rest + R"(,"target":{"tag":"a","tag":"b"}})",
       .expected = "duplicate field `tag`"},
      {.name = "target tag again after both",
       .input = "{" + ok_rest + R"(,"target":{"kind":"outbound","tag":"a","tag":"b"}})",
       .expected = "duplicate field `tag`"},
      {.name = "target kind not a string",
       .input = "{" + ok_rest + R"(,"target":{"kind":1,"tag":"a"}})",
       .expected = "expected value"},
      {.name = "target not an object",
       .input = "{" + ok_rest + R"(,"target":"outbound"})",
       .expected = "expected adjacently tagged enum PanelTarget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = panel_round_trip(c.input);
    // A panel that fails makes the whole node fail, so the helper returns the error and no node
    // without its panel.
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

// The ids count from 0 in the order the members are written: `outbounds` is 0 and `target`, the
// ninth, is 8. For an inbound `tag` comes first, so `kind` is 1. The lookup is by exact case, and
// an unknown key gives no id.
TEST(PanelJson, FieldIds) {
  EXPECT_EQ(model::panel_config_field("outbounds"), 0u);
  EXPECT_EQ(model::panel_config_field("target"), 8u);
  EXPECT_EQ(model::panel_config_field("Target"), std::nullopt);
  EXPECT_EQ(model::panel_inbound_field("kind"), 1u);
  EXPECT_EQ(model::panel_inbound_field("log"), std::nullopt);
}

}  // namespace
