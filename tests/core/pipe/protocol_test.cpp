/*
 * Checks how a request line of the pipe protocol becomes a typed command, and how requests and
 * answers become lines again. The texts come from request_lines, which supplies tables of whole
 * lines and builders that assemble a request from raw member texts, so a case can change one key
 * with `with` and keep the rest valid. read_as narrows a parsed request to one command for the
 * tests that look at fields. Tests of the written form parse it again and write it once more, so
 * reader and writer have to agree with each other.
 */
#include "core/pipe/protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/request_lines.hpp"

namespace {

using request_lines::node;
using request_lines::singbox_options;
using request_lines::start_full;
using request_lines::start_tun;
using request_lines::tun_options;
using request_lines::tun_part;
using request_lines::with;

// Reads the line as command T. On a fault, or if the line holds another command, it records a
// failure and returns a default T, so the caller can go on comparing fields without touching a
// missing value. ADD_FAILURE is used because the ASSERT macros return without a value and so don't
// compile in a function that returns T.
template <class T>
T read_as(const std::string& line) {
  auto request = protocol::parse_request(line);
  if (!request) {
    ADD_FAILURE() << line << "\n" << request.error();
    return T{};
  }
  // get_if answers null for another alternative, where std::get would throw and hide which command
  // was read.
  const T* r = std::get_if<T>(&*request);
  if (r == nullptr) {
    ADD_FAILURE() << line << " read as command " << request->index();
    return T{};
  }
  // Returned as a copy, since request ends with this call.
  return *r;
}

TEST(ParseRequest, RefusesWithTheReadersText) {
  auto cases = request_lines::refused();
  for (auto& c : request_lines::refused_further()) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = protocol::parse_request(c.line);
    ASSERT_FALSE(request.has_value()) << c.line;
    // The whole message is compared, so its wording is part of what has to stay the same.
    EXPECT_EQ(request.error(), c.message) << c.line;
  }
}

TEST(ParseRequest, ReadsWhatTheClientSends) {
  for (const auto& c : request_lines::accepted()) {
    SCOPED_TRACE(c.name);
    const auto request = protocol::parse_request(c.line);
    ASSERT_TRUE(request.has_value()) << c.line << "\n" << request.error();
    // The written form needn't equal the line that was sent, which is why each case carries its
    // own echo.
    EXPECT_EQ(protocol::request_json(*request), c.echo);
    // What the reader understood reads back as itself.
    const auto again = protocol::parse_request(protocol::request_json(*request));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(protocol::request_json(*again), c.echo);
  }
}

TEST(ParseRequest, CommandsInTableOrder) {
  // The name table and the alternatives of the request variant are two lists that must keep the
  // same order: name i has to parse to alternative i. A command inserted in just one of them
  // shifts the entries after it and fails here.
  for (std::size_t i = 0; i < std::size(protocol::kCommandNames); ++i) {
    SCOPED_TRACE(protocol::kCommandNames[i]);
    // Members enough for every command; each takes its own and ignores the rest.
    std::string line = R"({"enabled":true,"fix":"dns","node":)" + request_lines::object(node()) + R"(,"options":)";
    // options has two shapes under one key: start_full takes the singbox record, and the other
    // commands are given the TUN record.
    line += request_lines::object(protocol::kCommandNames[i] == "start_full" ? singbox_options() : tun_options());
    // cmd comes last on purpose of the check: the members before it must still be read for the
    // right command.
    line += R"(,"cmd":")" + std::string(protocol::kCommandNames[i]) + "\"}";
    const auto request = protocol::parse_request(line);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->index(), i);
  }
}

// Every key a record requires, taken out in turn, is the missing-field fault naming it; each
// record's other keys may be missing.
TEST(ParseRequest, EachRequiredKeyOfEachRecord) {
  using request_lines::Members;
  using request_lines::object;
  // line wraps the members of one record in an otherwise valid request, so a fault can come only
  // from the key that was taken out.
  struct Case {
    std::string_view record;
    Members members;  // the required keys only
    std::function<std::string(const Members&)> line;
  };
  // Nests the record under `key` in the TUN options. The returned function keeps key as a view, so
  // it must be given text that outlives it, such as the literals in the table.
  const auto in_tun_options = [](std::string_view key) {
    return [key](const Members& m) { return start_tun(with(tun_options(), key, object(m))); };
  };
  // The same for a record inside the panel, which itself sits in the node of a start_full request.
  const auto in_panel = [](std::string_view key) {
    return [key](const Members& m) {
      return request_lines::start_full_with_panel(with(request_lines::panel(), key, object(m)));
    };
  };
  // Values are raw JSON, so texts bring their own quotes while numbers such as 9090 have none. A
  // record's list must be exactly its required keys: with one too few the whole record is refused,
  // and with an optional one too many the request without it is accepted, and either fails below.
  const Case cases[] = {
      {"TunOptions", tun_options(), [](const Members& m) { return start_tun(m); }},
      {"SingboxOptions", singbox_options(), [](const Members& m) { return start_full(node(), m); }},
      {"TunPart", tun_part(), [](const Members& m) { return request_lines::start_full_with_tun(m); }},
      {"Node", node(), [](const Members& m) { return start_full(m, singbox_options()); }},
      {"PanelConfig", request_lines::panel(), [](const Members& m) { return request_lines::start_full_with_panel(m); }},
      {"Balancer",
       {{"outbounds", "[]"}, {"selector", "[]"}},
       [](const Members& m) { return start_full(with(node(), "balancer", object(m)), singbox_options()); }},
      {"PanelInbound",
       {{"tag", R"("in")"}, {"kind", R"("dns")"}},
       [](const Members& m) {
         return request_lines::start_full_with_panel(with(request_lines::panel(), "inbounds", "[" + object(m) + "]"));
       }},
      {"PanelTarget", {{"kind", R"("outbound")"}, {"tag", R"("p")"}}, in_panel("target")},
      {"LocalAuth", {{"user", R"("u")"}, {"pass", R"("p")"}}, in_tun_options("socksAuth")},
      {"ClashApi", {{"port", "9090"}, {"secret", R"("s")"}}, in_tun_options("clashApi")},
      {"FragmentRule",
       {{"domains", "[]"}, {"packets", R"("tlshello")"}, {"length", R"("1")"}, {"interval", R"("2")"}},
       [](const Members& m) { return start_full(node(), with(singbox_options(), "fragment", object(m))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // The complete record has to pass first, otherwise a refusal below could have its cause
    // elsewhere in the line.
    const auto whole = protocol::parse_request(c.line(c.members));
    EXPECT_TRUE(whole.has_value()) << whole.error();
    for (const auto& [key, raw] : c.members) {
      SCOPED_TRACE(key);
      // nullopt removes the key, which is not the same as setting it to null. c.members stays
      // whole, so each turn lacks a single key.
      const auto without = protocol::parse_request(c.line(with(c.members, key, std::nullopt)));
      ASSERT_FALSE(without.has_value());
      // The message ends at the key: no line and column follow, unlike the unknown variant fault
      // in the last test.
      EXPECT_EQ(without.error(), "missing field `" + key + "`");
    }
  }
}

TEST(ParseRequest, KillSwitchDefaultsAndNullClient) {
  // Only enabled is set, so the first two comparisons hold the reader to the struct's own defaults
  // and treat a null clientExe like a missing one.
  protocol::KillSwitch expected;
  expected.enabled = true;
  EXPECT_EQ(read_as<protocol::KillSwitch>(R"({"cmd":"kill_switch","enabled":true})"), expected);
  EXPECT_EQ(read_as<protocol::KillSwitch>(R"({"cmd":"kill_switch","clientExe":null,"enabled":true})"), expected);
  // Both spellings mean one backslash: in the raw literal the pair is a JSON escape, in the
  // expected text it is a C++ escape.
  EXPECT_EQ(read_as<protocol::KillSwitch>(R"({"cmd":"kill_switch","clientExe":"C:\\a.exe","enabled":true})").clientExe,
            "C:\\a.exe");
}

TEST(ParseRequest, TunOptionsDefaultsOfTheOptionalKeys) {
  const auto options = read_as<protocol::StartTun>(start_tun(tun_options())).options;
  // tun_options() gives just the required keys, so the other values here are defaults. They are
  // spelled out instead of being taken from TunOptions{}, so that a default changed in the struct
  // fails this test.
  const options::TunOptions expected{.socksPort = 10808,
                                     .dnsPort = 10853,
                                     .interfaceName = "q58",
                                     .mtu = 9000,
                                     .split = options::SplitMode::off,
                                     .apps = {},
                                     .corePaths = {},
                                     .bypassIps = {},
                                     .ipMode = options::IpMode::ipv4,
                                     .logLevel = "warn",
                                     .socksAuth = std::nullopt,
                                     .proxyCidrs = {},
                                     .clashApi = std::nullopt,
                                     .gamesPort = std::nullopt,
                                     .ipv6 = true,
                                     .directDns = std::nullopt,
                                     .directDnsNames = std::nullopt};
  EXPECT_EQ(options, expected);
}

TEST(ParseRequest, TunOptionsInFull) {
  // The keys set here get values other than those expected in the test above, so a key that the
  // reader dropped would show as its default.
  auto members = tun_options();
  members = with(members, "split", R"("only")");
  members = with(members, "apps", R"(["game.exe"])");
  members = with(members, "ipMode", R"("dual")");
  // Unknown keys are skipped inside a nested record too, here one holding a list.
  members = with(members, "socksAuth", R"({"user":"u","pass":"p","extra":[1]})");
  members = with(members, "proxyCidrs", R"(["198.51.100.0/24"])");
  // The keys stand in the opposite order to the members of ClashApi, which shows that they are
  // matched by name.
  members = with(members, "clashApi", R"({"secret":"s","port":9090})");
  members = with(members, "gamesPort", "10812");
  members = with(members, "ipv6", "false");
  members = with(members, "directDns", R"("77.88.8.8")");
  members = with(members, "directDnsNames", R"("C:\\names.json")");
  const auto t = read_as<protocol::StartTun>(start_tun(members)).options;
  EXPECT_EQ(t.split, options::SplitMode::only);
  EXPECT_EQ(t.apps, std::vector<std::string>{"game.exe"});
  EXPECT_EQ(t.ipMode, options::IpMode::dual);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(t.socksAuth, (options::LocalAuth{"u", "p"}));
  EXPECT_EQ(t.proxyCidrs, std::vector<std::string>{"198.51.100.0/24"});
  EXPECT_EQ(t.clashApi, (options::ClashApi{9090, "s"}));
  EXPECT_EQ(t.gamesPort, 10812);
  EXPECT_FALSE(t.ipv6);
  EXPECT_EQ(t.directDns, "77.88.8.8");
  EXPECT_EQ(t.directDnsNames, "C:\\names.json");
}

TEST(ParseRequest, NumbersAtTheEdgesOfTheirWidth) {
  struct Case {
    std::string_view name;
    std::string_view key;
    std::string_view raw;
    std::uint16_t socks;
    std::uint32_t mtu;
  };
  // 65535 and 4294967295 are the largest values of 16 and 32 bits. 70000 shows that mtu is really
  // read as the wider type: cut to 16 bits it would be 70000 - 65536 = 4464. Each row changes one
  // key and checks both numbers, so the other must keep 10808 or 9000.
  const Case cases[] = {
      {"largest port", "socksPort", "65535", 65535, 9000},
      {"port 0 is read; validation refuses it later", "socksPort", "0", 0, 9000},
      {"mtu above a port", "mtu", "70000", 10808, 70000},
      {"largest mtu", "mtu", "4294967295", 10808, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = read_as<protocol::StartTun>(start_tun(with(tun_options(), c.key, c.raw))).options;
    EXPECT_EQ(t.socksPort, c.socks);
    EXPECT_EQ(t.mtu, c.mtu);
  }
}

TEST(ParseRequest, MultiplierIsAnyNumberOrNull) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> raw;
    std::optional<float> multiplier;
  };
  // 0.10000000149011612 is what 0.1f looks like when printed as a double; narrowed again it must
  // be exactly 0.1f, since the comparison has no tolerance. The last two rows differ in the text,
  // "multiplier":null against no such key, but not in the result.
  const Case cases[] = {
      {"integer", "2", 2.0f},
      {"fraction", "0.10000000149011612", 0.1f},
      {"null", "null", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = read_as<protocol::StartFull>(start_full(with(node(), "multiplier", c.raw), singbox_options()));
    EXPECT_EQ(full.node.multiplier, c.multiplier);
  }
}

TEST(ParseRequest, EnumerationsAsNameOrSingleKeyMap) {
  struct Case {
    std::string_view name;
    std::string_view route;
    options::RoutingMode mode;
  };
  // An enumerator may be sent as its name or as an object whose single key is the name, with null
  // or an empty object as the value. games_media checks the end of the list of names, and a
  // missing mode falls back to panel.
  const Case cases[] = {
      {"name", R"({"mode":"smart"})", options::RoutingMode::smart},
      {"map to null", R"({"mode":{"smart":null}})", options::RoutingMode::smart},
      {"map to empty map", R"({"mode":{"smart":{}}})", options::RoutingMode::smart},
      {"last name", R"({"mode":"games_media"})", options::RoutingMode::games_media},
      {"absent", "{}", options::RoutingMode::panel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = read_as<protocol::StartFull>(request_lines::start_full_with_route(c.route));
    EXPECT_EQ(full.options.route.mode, c.mode);
  }
}

TEST(ParseRequest, EmptyRouteTakesEveryDefault) {
  const auto full = read_as<protocol::StartFull>(request_lines::start_full_with_route("{}"));
  // This alone would still hold if a default changed in the struct, so the next three lines fix
  // the values themselves. callsViaVpn is the one to watch: its default is true, so a missing key
  // must not be read as false.
  EXPECT_EQ(full.options.route, options::RouteOptions{});
  EXPECT_EQ(full.options.route.mode, options::RoutingMode::panel);
  EXPECT_FALSE(full.options.route.blockAds);
  EXPECT_TRUE(full.options.route.callsViaVpn);
}

TEST(ParseRequest, TunPartDefaultsAndUnknownKeys) {
  // The unknown key holds a list inside an object, so skipping it has to pass over the whole
  // nested value to reach what follows.
  const auto full =
      read_as<protocol::StartFull>(request_lines::start_full_with_tun(with(tun_part(), "future", R"({"a":[1,2]})")));
  ASSERT_TRUE(full.options.tun.has_value());
  EXPECT_FALSE(full.options.tun->games);
  EXPECT_TRUE(full.options.tun->ipv6);
  EXPECT_EQ(full.options.tun->mtu, 9000u);
}

TEST(ParseRequest, OptionalRecordsGivenAsNullAreAbsent) {
  auto members = singbox_options();
  // For these four records null means the same as leaving the key out, although a record that is
  // given must have its required keys. All four are set in the same request, so one parse covers
  // them.
  for (std::string_view key : {"tun", "fragment", "inboundAuth", "probeAuth"}) members = with(members, key, "null");
  const auto full = read_as<protocol::StartFull>(start_full(node(), members));
  EXPECT_FALSE(full.options.tun.has_value());
  EXPECT_FALSE(full.options.fragment.has_value());
  EXPECT_FALSE(full.options.inboundAuth.has_value());
  EXPECT_FALSE(full.options.probeAuth.has_value());
}

TEST(ParseRequest, MinimalNodeHasNothingOptional) {
  const auto n = read_as<protocol::StartFull>(start_full(node(), singbox_options())).node;
  EXPECT_EQ(n.id, "n1");
  EXPECT_EQ(n.port, 443);
  EXPECT_FALSE(n.country.has_value());
  EXPECT_FALSE(n.section.has_value());
  EXPECT_FALSE(n.description.has_value());
  EXPECT_FALSE(n.balancer.has_value());
  // panel is a pointer and not an optional like balancer, so absence is nullptr and has to be
  // tested before use.
  EXPECT_EQ(n.panel, nullptr);
  EXPECT_FALSE(n.multiplier.has_value());
  EXPECT_TRUE(n.extraOutbounds.empty());
  EXPECT_FALSE(n.local);
}

TEST(ParseRequest, NodeValuesKeepTheLastOfARepeatedKey) {
  // outbound is kept as a free JSON value, and inside it a repeated key is no fault: the last
  // value wins, at the top (tag "a", then "b") and one level down (x 1, then 2).
  auto members = with(node(), "outbound", R"({"tag":"a","settings":{"x":1,"x":2},"tag":"b"})");
  members = with(members, "unknown", R"({"deep":[{"deeper":null}]})");
  const auto n = read_as<protocol::StartFull>(start_full(members, singbox_options())).node;
  EXPECT_EQ(n.outbound, (json::Value{{"tag", "b"}, {"settings", {{"x", 2}}}}));
}

TEST(ParseRequest, PanelTargetKeysInEitherOrder) {
  struct Case {
    std::string_view name;
    std::string_view target;
    PanelTargetKind kind;
  };
  // The same target must result whichever of kind and tag comes first, with unknown keys around
  // them, and with kind in either of its two forms.
  const Case cases[] = {
      {"kind first", R"({"kind":"balancer","tag":"b"})", PanelTargetKind::balancer},
      {"tag first", R"({"tag":"b","kind":"balancer"})", PanelTargetKind::balancer},
      {"other keys ignored", R"({"x":1,"tag":"b","kind":"outbound","y":[]})", PanelTargetKind::outbound},
      {"kind as a map", R"({"kind":{"outbound":{}},"tag":"b"})", PanelTargetKind::outbound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = read_as<protocol::StartFull>(
        request_lines::start_full_with_panel(with(request_lines::panel(), "target", c.target)));
    // Stops this test on a missing panel, because the next lines dereference it.
    ASSERT_NE(full.node.panel, nullptr);
    EXPECT_EQ(full.node.panel->target.kind, c.kind);
    EXPECT_EQ(full.node.panel->target.tag, "b");
  }
}

TEST(ParseRequest, FullNodeReadsBackThroughItsWrittenForm) {
  // Fills the optional members of a node, among them a list, nested records and text outside
  // ASCII, so that one request exercises them together on the way in and out.
  auto members = with(node(), "country", R"("NL")");
  members = with(members, "extraOutbounds", R"([{"tag":"frag"}])");
  members = with(members, "balancer",
                 R"({"outbounds":[{"tag":"a"}],"selector":["a"],"strategy":{"type":"leastPing"},"fallbackTag":"a"})");
  members = with(members, "multiplier", "1.5");
  members =
      with(members, "panel",
           request_lines::object(with(request_lines::panel(), "inbounds", R"([{"tag":"socks-in","kind":"proxy"}])")));
  members = with(members, "section", R"("Europe")");
  members = with(members, "description", R"("Тест")");
  members = with(members, "local", "true");
  auto options = with(singbox_options(), "tun", request_lines::object(tun_part()));
  options =
      with(options, "fragment", R"({"domains":["a.example"],"packets":"tlshello","length":"1-3","interval":"5"})");
  const std::string line = start_full(members, options);
  const auto request = protocol::parse_request(line);
  ASSERT_TRUE(request.has_value()) << request.error();
  // n refers into request, so request has to stay alive and unchanged until the checks are done.
  const auto& n = std::get<protocol::StartFull>(*request).node;
  ASSERT_TRUE(n.balancer.has_value());
  EXPECT_EQ(n.balancer->fallbackTag, "a");
  ASSERT_NE(n.panel, nullptr);
  // The size is asserted before the index below, because operator[] on a vector does no range
  // check.
  ASSERT_EQ(n.panel->inbounds.size(), 1u);
  EXPECT_EQ(n.panel->inbounds[0].kind, InboundKind::proxy);
  EXPECT_EQ(n.multiplier, 1.5f);
  EXPECT_TRUE(n.local);

  // The echo is not compared with `line`, as the writer needn't give back the text that was sent.
  // What must hold is that the echo parses and is then written as the same echo.
  const std::string echo = protocol::request_json(*request);
  const auto again = protocol::parse_request(echo);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(protocol::request_json(*again), echo);
}

// The node the service reads is the node the desktop program wrote, also when a member that holds
// a JSON value holds null (a subscription's complete configuration with "strategy": null): its
// tree reads back equal and the request written again is the same line.
TEST(RequestRoundTrip, NodeMembersHoldingNullReadBackAsTheSameNode) {
  // Returns a function that builds a balancer, lets set change a member and puts the result into
  // the node. set is captured by value because the returned function is called after this one has
  // ended.
  const auto with_balancer = [](auto set) {
    return [set](Node& n) {
      Balancer b;
      b.selector = {"b-"};
      set(b);
      n.balancer = std::move(b);
    };
  };
  // The same for a panel. set works on the panel itself, before the pointer moves into the node
  // and leaves p empty.
  const auto with_panel = [](auto set) {
    return [set](Node& n) {
      auto p = std::make_shared<PanelConfig>();
      p->target = {PanelTargetKind::outbound, "proxy"};
      set(*p);
      n.panel = std::move(p);
    };
  };
  struct Case {
    std::string_view name;
    std::function<void(Node&)> set;
  };
  // Each row touches one member and leaves the others alone, so a failure names the member at
  // fault. false stands beside the nulls because a check for truth would take it for nothing, just
  // like null, though it is a value that has to survive.
  const Case cases[] = {
      {"balancer strategy null", with_balancer([](Balancer& b) { b.strategy = nullptr; })},
      {"balancer strategy an object", with_balancer([](Balancer& b) { b.strategy = json::Value{{"type", "random"}}; })},
      {"balancer observatory null", with_balancer([](Balancer& b) { b.observatory = nullptr; })},
      {"balancer burst observatory null", with_balancer([](Balancer& b) { b.burstObservatory = nullptr; })},
      {"panel dns null", with_panel([](PanelConfig& p) { p.dns = nullptr; })},
      {"panel observatory null", with_panel([](PanelConfig& p) { p.observatory = nullptr; })},
      {"panel burst observatory null", with_panel([](PanelConfig& p) { p.burstObservatory = nullptr; })},
      {"panel sniffing null", with_panel([](PanelConfig& p) { p.sniffing = nullptr; })},
      {"panel sniffing false", with_panel([](PanelConfig& p) { p.sniffing = false; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.id = "n1";
    n.protocol = "vless";
    n.address = "a.example";
    n.port = 443;
    c.set(n);
    // Here the line is written by the program itself from a Node, not put together from raw texts,
    // so the test starts at the writer and not at the reader.
    const std::string line =
        protocol::request_line(protocol::request_value(protocol::StartFull{.node = n, .options = {}, .clientExe = {}}));
    // line_text comes before the parser, as for a line taken from the pipe, and trims white space
    // at the ends.
    const auto read = protocol::parse_request(protocol::line_text(line));
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto* start = std::get_if<protocol::StartFull>(&*read);
    ASSERT_NE(start, nullptr);
    // Comparing the JSON trees compares a panel by its contents; the nodes themselves hold it by
    // pointer, and the two pointers differ.
    EXPECT_EQ(protocol::node_value(start->node), protocol::node_value(n)) << line;
    EXPECT_EQ(protocol::request_line(protocol::request_value(*read)), line);
  }
}

TEST(ErrorResponse, WritesCodeMessageOkOnOneLine) {
  // The line break at the end belongs to the answer and is the only raw one in it: a break inside
  // the message is written as a backslash and an n, so a reader that splits at line breaks still
  // gets the whole answer.
  EXPECT_EQ(protocol::answer_line(protocol::error_response(error_codes::Code::bad_request, "x")),
            "{\"code\":\"bad_request\",\"message\":\"x\",\"ok\":false}\n");
  // A message with quotes and a line break stays on its line.
  EXPECT_EQ(
      protocol::answer_line(protocol::error_response(error_codes::Code::bad_request, "invalid type: string \"a\nb\"")),
      "{\"code\":\"bad_request\",\"message\":\"invalid type: string \\\"a\\nb\\\"\",\"ok\":false}\n");
  // pid is put in first and comes out second: keys are written in alphabetical order, not in the
  // order given.
  EXPECT_EQ(protocol::answer_line(json::Value{{"pid", 42}, {"ok", true}}), "{\"ok\":true,\"pid\":42}\n");
}

// The column in the last check counts bytes of the repaired line: 8 up to the opening quote of the
// name, 2 for "st", 3 for the replacement character and 2 for "op" make 15, and the closing quote
// is byte 16.
TEST(LineText, RepairsAndTrimsLikeThePipeServer) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string text;
  };
  // The no-break space and the ideographic space take two and three bytes in UTF-8, so trimming
  // must go by whole characters. Byte ff can't occur in UTF-8 and becomes U+FFFD, the bytes ef bf
  // bd. The escape \xff ends there because "o" is no hex digit; a letter from a to f would be
  // drawn into it. A line of blanks gives an empty text.
  const Case cases[] = {
      {"carriage return", "{\"cmd\":\"stop\"}\r", "{\"cmd\":\"stop\"}"},
      {"blank", " \t\r", ""},
      {"unicode white space", "\u00a0{}\u3000", "{}"},
      {"invalid UTF-8 inside a string", "{\"cmd\":\"st\xffop\"}", "{\"cmd\":\"st\xef\xbf\xbdop\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol::line_text(c.bytes), c.text);
  }
  // A repaired line is refused by its name, not by its bytes.
  EXPECT_EQ(protocol::parse_request(protocol::line_text("{\"cmd\":\"st\xffop\"}")).error(),
            "unknown variant `st\xef\xbf\xbdop`, expected " + request_lines::kCommandList + " at line 1 column 16");
}

}  // namespace
