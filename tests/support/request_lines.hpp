/*
 * Writes JSON requests by hand and pairs each with the exact refusal text or echo expected for it.
 * Values are kept as raw text in written order, so a case can hold a repeated key, a `-0` or a
 * value of the wrong type. Functions such as tun_options() and node() give a valid base, with()
 * changes one member of it, and object() and the start_ helpers turn the result into a line. The
 * tables refused(), refused_further() and accepted() are built from these, so a changed base value
 * or member order can alter the expected texts.
 */
#pragma once
// Service-pipe request lines with what the service's reader makes of them: the reader's tests
// check them in-process, the q58-core tool's tests through the `request` verb.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace request_lines {

// Members of a JSON object as raw texts, in the order they are written.
using Members = std::vector<std::pair<std::string, std::string>>;

// Keys and values are written as given, with no escaping and no check for duplicates, so a text
// value must bring its own quotes: {"mtu", "9000"} and {"split", "\"off\""} become
// {"mtu":9000,"split":"off"}. No members give {}.
inline std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    // Longer than the opening brace means a member is already written, so a comma is due.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + raw;
  }
  return out + "}";
}

// `base` with the member `key` given the raw text `raw` (in its place, or appended), or removed
// when `raw` is absent.
inline Members with(Members base, std::string_view key, std::optional<std::string_view> raw) {
  // Works on its own copy, so the caller's set is unchanged, and touches only the first member
  // with this key. The raw text `null` writes a JSON null, which is a different case from an
  // absent `raw`, which removes the member.
  for (auto it = base.begin(); it != base.end(); ++it) {
    if (it->first != key) continue;
    if (raw) {
      it->second = std::string(*raw);
    } else {
      // Erasing invalidates `it`, so the function has to return before the loop advances.
      base.erase(it);
    }
    return base;
  }
  // Optional members such as `socksAuth` are not in the base sets, so they are added last.
  // Removing a key that is not there changes nothing.
  if (raw) base.emplace_back(std::string(key), std::string(*raw));
  return base;
}

// The required members only.
inline Members tun_options() {
  // kTunDefaults is the echo of exactly this set, and the accepted case with enumerations as maps
  // spells most of it out again; a value changed here has to change in both.
  return {{"socksPort", "10808"}, {"dnsPort", "10853"},  {"interfaceName", R"("q58")"},
          {"mtu", "9000"},        {"split", R"("off")"}, {"apps", "[]"},
          {"corePaths", "[]"},    {"bypassIps", "[]"},   {"logLevel", R"("warn")"}};
}
// The record under `tun` in start_full's options: tun_options() without `socksPort`, `dnsPort` and
// `logLevel`, which leaves six members.
inline Members tun_part() {
  return {{"interfaceName", R"("q58")"}, {"mtu", "9000"},    {"split", R"("off")"}, {"apps", "[]"},
          {"corePaths", "[]"},           {"bypassIps", "[]"}};
}
// Accepted as it stands together with node(), as the "start_full minimal" case shows; its empty
// `route` is filled with defaults, such as mode `panel`. The raw string keeps both backslashes in
// `rulesDir`, which JSON reads as one.
inline Members singbox_options() {
  return {{"listen", R"("127.0.0.1")"},
          {"socksPort", "10808"},
          {"httpPort", "10809"},
          {"probePort", "10810"},
          {"route", "{}"},
          {"remoteDns", R"("https://1.1.1.1/dns-query")"},
          {"directDns", R"("77.88.8.8")"},
          {"ipMode", R"("ipv4")"},
          {"clashApiPort", "9090"},
          {"clashSecret", R"("")"},
          {"rulesDir", R"("C:\\rules")"},
          {"logLevel", R"("warn")"}};
}
// Leaves out the optional members: `country` comes back as null in the echo, and cases add
// `panel`, `multiplier` or `balancer` through with().
inline Members node() {
  return {{"id", R"("n1")"},
          {"name", R"("Node")"},
          {"protocol", R"("vless")"},
          {"transport", R"("tcp")"},
          {"security", R"("reality")"},
          {"address", R"("203.0.113.5")"},
          {"port", "443"},
          {"outbound", R"({"protocol":"vless","tag":"proxy"})"}};
}

inline std::string start_tun(const Members& options) {
  return R"({"cmd":"start_tun","options":)" + object(options) + "}";
}
// The node is written before the options. Members are read in the order they come, so a fault in
// the node is reported ahead of one in the options.
inline std::string start_full(const Members& node_members, const Members& options) {
  return R"({"cmd":"start_full","node":)" + object(node_members) + R"(,"options":)" + object(options) + "}";
}
inline std::string start_full_with_tun(const Members& tun) {
  return start_full(node(), with(singbox_options(), "tun", object(tun)));
}
// Takes raw text rather than Members, so a case can pass `null` or a malformed record as the
// route.
inline std::string start_full_with_route(std::string_view route) {
  return start_full(node(), with(singbox_options(), "route", route));
}
// The panel is a member of the node, not of the options, which stay valid here.
inline std::string start_full_with_panel(const Members& panel) {
  return start_full(with(node(), "panel", object(panel)), singbox_options());
}
// A valid base for the panel cases, which replace or remove `target` or add `inbounds`.
inline Members panel() {
  return {{"outbounds", "[]"},
          {"routing", "{}"},
          {"inboundTags", "[]"},
          {"target", R"({"kind":"outbound","tag":"proxy"})"}};
}

// An object member holding `depth` nested arrays.
inline std::string nested_arrays(std::size_t depth) {
  // The object itself takes one level of nesting, so 126 arrays make 127 levels and are accepted,
  // while 127 make 128 and are refused. The text before the arrays is 18 bytes long, so the 127th
  // bracket is at column 18 + 127 = 145, the column that refusal names.
  return R"({"cmd":"stop","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// `name` only labels the case; `message` is the full text, position included where the reader
// gives one.
struct Refused {
  std::string name;
  std::string line;
  std::string message;  // the reader's text: the message of the bad_request answer
};

// The names and their order are part of the expected text, so a new command has to be added here
// at the reader's place for it.
inline const std::string kCommandList =
    "one of `hello`, `start_tun`, `start_full`, `stop`, `status`, `logs`, `kill_switch`, `tcp_tuning`, `repair`";

// The refusals every reader of requests must give, the tool's verb included.
inline std::vector<Refused> refused() {
  using R = Refused;
  // Two variants are joined with "or"; the lists of three or more in these tables begin with "one
  // of" instead.
  const std::string panel_target_kinds = "expected `outbound` or `balancer`";
  // Columns can be checked by counting: {"cmd": takes 7 bytes and "Hello" with its quotes 7 more,
  // giving column 14, while "start-tun" takes 11, giving 18. Among the numbers, 65536 is the first
  // value past u16, and 80.0 is refused as a floating point number although it is whole. When
  // `logLevel` is missing and `mtu` is wrong, `mtu` is reported, because a missing member is known
  // only once the record has ended.
  return {
      // The line and its "cmd": positioned, the column counting bytes consumed.
      R{"capital", R"({"cmd":"Hello"})", "unknown variant `Hello`, expected " + kCommandList + " at line 1 column 14"},
      R{"hyphen", R"({"cmd":"start-tun"})",
        "unknown variant `start-tun`, expected " + kCommandList + " at line 1 column 18"},
      R{"cmd number", R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      R{"no cmd", "{}", "missing field `cmd` at line 1 column 2"},
      R{"cmd twice", R"({"cmd":"stop","cmd":"stop"})", "duplicate field `cmd` at line 1 column 19"},
      R{"number", "5", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      R{"two objects", R"({"cmd":"stop"}{"cmd":"stop"})", "trailing characters at line 1 column 15"},
      R{"127 nested arrays", nested_arrays(127), "recursion limit exceeded at line 1 column 145"},
      // The command's members: no position.
      R{"repair without fix", R"({"cmd":"repair"})", "missing field `fix`"},
      R{"kill switch without enabled", R"({"cmd":"kill_switch"})", "missing field `enabled`"},
      R{"start_full without node", R"({"cmd":"start_full"})", "missing field `node`"},
      R{"adopt null", R"({"cmd":"hello","adopt":null})", "invalid type: null, expected a boolean"},
      R{"enabled 1", R"({"cmd":"kill_switch","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      R{"options twice", R"({"cmd":"start_tun","options":)" + object(tun_options()) + R"(,"options":{}})",
        "duplicate field `options`"},
      R{"options a number", R"({"cmd":"start_tun","options":5})",
        "invalid type: integer `5`, expected struct TunOptions"},
      // Numbers inside the records.
      R{"port 65536", start_tun(with(tun_options(), "socksPort", "65536")),
        "invalid value: integer `65536`, expected u16"},
      R{"port 70000", start_tun(with(tun_options(), "socksPort", "70000")),
        "invalid value: integer `70000`, expected u16"},
      R{"port -1", start_tun(with(tun_options(), "socksPort", "-1")), "invalid value: integer `-1`, expected u16"},
      R{"port 443.5", start_tun(with(tun_options(), "dnsPort", "443.5")),
        "invalid type: floating point `443.5`, expected u16"},
      R{"port 80.0", start_tun(with(tun_options(), "dnsPort", "80.0")),
        "invalid type: floating point `80.0`, expected u16"},
      R{"mtu -1", start_tun(with(tun_options(), "mtu", "-1")), "invalid value: integer `-1`, expected u32"},
      R{"list as true", start_tun(with(tun_options(), "apps", "true")),
        "invalid type: boolean `true`, expected a sequence"},
      R{"text null", start_tun(with(tun_options(), "logLevel", "null")), "invalid type: null, expected a string"},
      // Enumerations.
      R{"mode empty map", start_full_with_route(R"({"mode":{}})"),
        "invalid value: map, expected map with a single key"},
      R{"mode unit 1", start_full_with_route(R"({"mode":{"smart":1}})"), "invalid type: integer `1`, expected unit"},
      R{"mode number", start_full_with_route(R"({"mode":2})"), "invalid type: integer `2`, expected string or map"},
      R{"mode capital", start_full_with_route(R"({"mode":"Smart"})"),
        "unknown variant `Smart`, expected one of `panel`, `global`, `smart`, `blocked_only`, `games`, "
        "`games_media`"},
      R{"split capital", start_tun(with(tun_options(), "split", R"("Bypass")")),
        "unknown variant `Bypass`, expected one of `off`, `bypass`, `only`"},
      R{"target kind capital", start_full_with_panel(with(panel(), "target", R"({"kind":"Outbound","tag":"p"})")),
        "unknown variant `Outbound`, " + panel_target_kinds},
      R{"target a string", start_full_with_panel(with(panel(), "target", R"("proxy")")),
        "invalid type: string \"proxy\", expected adjacently tagged enum PanelTarget"},
      // Records.
      R{"singbox without ipMode", start_full(node(), with(singbox_options(), "ipMode", std::nullopt)),
        "missing field `ipMode`"},
      R{"tun part without mtu", start_full_with_tun(with(tun_part(), "mtu", std::nullopt)), "missing field `mtu`"},
      R{"route null", start_full_with_route("null"), "invalid type: null, expected struct RouteOptions"},
      R{"auth user twice", start_tun(with(tun_options(), "socksAuth", R"({"user":"u","user":"v","pass":"p"})")),
        "duplicate field `user`"},
      R{"auth without pass", start_tun(with(tun_options(), "socksAuth", R"({"user":"u"})")), "missing field `pass`"},
      R{"bad value before a missing key", start_tun(with(with(tun_options(), "logLevel", std::nullopt), "mtu", "true")),
        "invalid type: boolean `true`, expected u32"},
  };
}

// Further refusals, checked in-process by the reader's tests (the tool's verb passes any text on
// as it passes those above).
inline std::vector<Refused> refused_further() {
  using R = Refused;
  // An empty record is refused for one member only, the first in its base set: `socksPort` for the
  // TUN options, `id` for the node, `interfaceName` for the tun part. Ignored members still have
  // to be valid JSON: in [1,] the closing bracket is byte 22 of the line. The map given as `cmd`
  // is refused at column 7, before its brace is consumed, so the broken array inside it is never
  // reported. 4294967296 is one more than u32 holds.
  return {
      // The line: positioned.
      R{"cmd after members, absent", R"({"adopt":true})", "missing field `cmd` at line 1 column 14"},
      R{"string", R"("stop")",
        "invalid type: string \"stop\", expected internally tagged enum Request at line 1 column 6"},
      R{"null", "null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      // The object form only.
      R{"array", R"(["stop"])", "invalid type: sequence, expected internally tagged enum Request at line 1 column 1"},
      R{"cut short", R"({"cmd":"stop")", "EOF while parsing an object at line 1 column 13"},
      R{"syntax in an ignored member", R"({"cmd":"stop","x":[1,]})", "trailing comma at line 1 column 22"},
      R{"empty line", "", "EOF while parsing a value at line 1 column 0"},
      R{"number out of range in an ignored member", R"({"cmd":"stop","x":1e999})",
        "number out of range at line 1 column 23"},
      R{"cmd holding a map", R"({"cmd":{"a":[}})", "invalid type: map, expected variant identifier at line 1 column 7"},
      // The command's members are read before anything behind the object.
      R{"members before trailing characters", R"({"cmd":"repair"} x)", "missing field `fix`"},
      R{"trailing characters after a good request", R"({"cmd":"repair","fix":"a"} x)",
        "trailing characters at line 1 column 28"},
      // The command's members and the records: no position.
      R{"start_tun without options", R"({"cmd":"start_tun","clientExe":null})", "missing field `options`"},
      R{"adopt twice", R"({"adopt":true,"cmd":"hello","adopt":true})", "duplicate field `adopt`"},
      R{"allowDns not a list", R"({"cmd":"kill_switch","enabled":true,"allowDns":"1.1.1.1"})",
        "invalid type: string \"1.1.1.1\", expected a sequence"},
      R{"fix null", R"({"cmd":"repair","fix":null})", "invalid type: null, expected a string"},
      // Each member is read when it comes: the first options fail before the second is seen.
      R{"empty options twice", R"({"cmd":"start_tun","options":{},"options":{}})", "missing field `socksPort`"},
      // The members are read in the order they came.
      R{"options null before the node", R"({"cmd":"start_full","options":null,"node":{}})",
        "invalid type: null, expected struct SingboxOptions"},
      R{"node before the options", R"({"cmd":"start_full","node":{},"options":null})", "missing field `id`"},
      R{"port -0 is a float", start_tun(with(tun_options(), "socksPort", "-0")),
        "invalid type: floating point `-0.0`, expected u16"},
      R{"port as text", start_tun(with(tun_options(), "dnsPort", R"("53")")),
        "invalid type: string \"53\", expected u16"},
      R{"games port 1e3", start_tun(with(tun_options(), "gamesPort", "1e3")),
        "invalid type: floating point `1000.0`, expected u16"},
      R{"mtu 2^32", start_tun(with(tun_options(), "mtu", "4294967296")),
        "invalid value: integer `4294967296`, expected u32"},
      R{"list of numbers", start_tun(with(tun_options(), "apps", "[1]")),
        "invalid type: integer `1`, expected a string"},
      R{"multiplier text", start_full(with(node(), "multiplier", R"("2")"), singbox_options()),
        "invalid type: string \"2\", expected f32"},
      R{"mode two keys", start_full_with_route(R"({"mode":{"smart":null,"global":null}})"),
        "invalid value: map, expected map with a single key"},
      R{"ipMode unknown", start_tun(with(tun_options(), "ipMode", R"("v6")")),
        "unknown variant `v6`, expected one of `ipv4`, `ipv6`, `dual`"},
      R{"inbound kind", start_full_with_panel(with(panel(), "inbounds", R"([{"tag":"in","kind":"socks"}])")),
        "unknown variant `socks`, expected one of `proxy`, `dns`, `other`"},
      R{"target as array", start_full_with_panel(with(panel(), "target", R"(["outbound","p"])")),
        "invalid type: sequence, expected adjacently tagged enum PanelTarget"},
      R{"target without tag", start_full_with_panel(with(panel(), "target", R"({"kind":"balancer"})")),
        "missing field `tag`"},
      R{"target without kind", start_full_with_panel(with(panel(), "target", R"({"tag":"p"})")),
        "missing field `kind`"},
      R{"target tag twice",
        start_full_with_panel(with(panel(), "target", R"({"tag":"p","kind":"outbound","tag":"q"})")),
        "duplicate field `tag`"},
      R{"tun part empty", start_full_with_tun({}), "missing field `interfaceName`"},
      R{"clash api a list of one", start_tun(with(tun_options(), "clashApi", "[9090]")),
        "invalid length 1, expected struct ClashApi with 2 elements"},
      R{"fragment without interval",
        start_full(node(), with(singbox_options(), "fragment", R"({"domains":[],"packets":"tlshello","length":"1"})")),
        "missing field `interval`"},
      R{"node without outbound", start_full(with(node(), "outbound", std::nullopt), singbox_options()),
        "missing field `outbound`"},
      R{"balancer without selector", start_full(with(node(), "balancer", R"({"outbounds":[]})"), singbox_options()),
        "missing field `selector`"},
      R{"panel without target", start_full_with_panel(with(panel(), "target", std::nullopt)), "missing field `target`"},
  };
}

// The echo has defaults filled in and unknown members dropped. Its members stand in alphabetical
// order, except in `node`, which has an order of its own.
struct Accepted {
  std::string name;
  std::string line;
  std::string echo;  // the request as the reader understood it, in the tool's form
};

// The nine members of tun_options() plus eight defaults: `ipMode` is `ipv4`, `ipv6` is true,
// `proxyCidrs` is empty and the other five are null.
inline const std::string kTunDefaults =
    R"({"apps":[],"bypassIps":[],"clashApi":null,"corePaths":[],"directDns":null,"directDnsNames":null,)"
    R"("dnsPort":10853,"gamesPort":null,"interfaceName":"q58","ipMode":"ipv4","ipv6":true,"logLevel":"warn",)"
    R"("mtu":9000,"proxyCidrs":[],"socksAuth":null,"socksPort":10808,"split":"off"})";

inline std::vector<Accepted> accepted() {
  using A = Accepted;
  // A piece of an object without braces or outer commas, so each case adds its own. The status
  // case puts it ahead of `cmd`, which shows that unknown members may come before the command is
  // known.
  const std::string ignored = R"("x":[1,{"y":null}],"z":"w")";
  return {
      A{"cmd after its member", R"({"adopt":true,"cmd":"hello"})", R"({"adopt":true,"cmd":"hello"})"},
      A{"adopt absent", R"({"cmd":"hello"})", R"({"adopt":false,"cmd":"hello"})"},
      A{"unknown member of hello", R"({"cmd":"hello","adoptx":1})", R"({"adopt":false,"cmd":"hello"})"},
      A{"stop ignores members", R"({"cmd":"stop",)" + ignored + "}", R"({"cmd":"stop"})"},
      A{"status ignores members", R"({)" + ignored + R"(,"cmd":"status"})", R"({"cmd":"status"})"},
      A{"logs ignores members", R"({"cmd":"logs","cmd2":"hello",)" + ignored + "}", R"({"cmd":"logs"})"},
      A{"tcp_tuning ignores members", R"({"cmd":"tcp_tuning","fix":5,)" + ignored + "}", R"({"cmd":"tcp_tuning"})"},
      A{"126 nested arrays", nested_arrays(126), R"({"cmd":"stop"})"},
      A{"white space around", " \t{ \"cmd\" : \"status\" } ", R"({"cmd":"status"})"},
      A{"escaped cmd key", R"({"\u0063md":"logs"})", R"({"cmd":"logs"})"},
      A{"kill switch defaults", R"({"cmd":"kill_switch","enabled":true})",
        R"({"allowDns":[],"allowLan":false,"clientExe":null,"cmd":"kill_switch","enabled":true,"lanVpns":[],)"
        R"("strict":false,"tunnel":false})"},
      A{"clientExe null", R"({"cmd":"kill_switch","enabled":true,"clientExe":null})",
        R"({"allowDns":[],"allowLan":false,"clientExe":null,"cmd":"kill_switch","enabled":true,"lanVpns":[],)"
        R"("strict":false,"tunnel":false})"},
      A{"kill switch in full",
        R"({"cmd":"kill_switch","enabled":false,"allowLan":true,"clientExe":"C:\\Q58\\tarvel_vpn.exe",)"
        R"("allowDns":["1.1.1.1"],"strict":true,"tunnel":true,"lanVpns":["zerotier"]})",
        R"({"allowDns":["1.1.1.1"],"allowLan":true,"clientExe":"C:\\Q58\\tarvel_vpn.exe","cmd":"kill_switch",)"
        R"("enabled":false,"lanVpns":["zerotier"],"strict":true,"tunnel":true})"},
      // Names are taken as they come; what they mean is checked after reading.
      A{"repair", R"({"fix":"nonsense","cmd":"repair"})", R"({"cmd":"repair","fix":"nonsense"})"},
      A{"start_tun defaults", start_tun(tun_options()),
        R"({"clientExe":null,"cmd":"start_tun","options":)" + kTunDefaults + "}"},
      A{"start_tun enumerations as maps",
        start_tun(with(with(tun_options(), "split", R"({"bypass":null})"), "ipMode", R"({"dual":{}})")),
        R"({"clientExe":null,"cmd":"start_tun","options":{"apps":[],"bypassIps":[],"clashApi":null,"corePaths":[],)"
        R"("directDns":null,"directDnsNames":null,"dnsPort":10853,"gamesPort":null,"interfaceName":"q58",)"
        R"("ipMode":"dual","ipv6":true,"logLevel":"warn","mtu":9000,"proxyCidrs":[],"socksAuth":null,)"
        R"("socksPort":10808,"split":"bypass"}})"},
      A{"start_full minimal", start_full(node(), singbox_options()),
        R"({"clientExe":null,"cmd":"start_full","node":{"id":"n1","name":"Node","country":null,"protocol":"vless",)"
        R"("transport":"tcp","security":"reality","address":"203.0.113.5","port":443,)"
        R"("outbound":{"protocol":"vless","tag":"proxy"}},"options":{"clashApiPort":9090,"clashSecret":"",)"
        R"("directDns":"77.88.8.8","fragment":null,"httpPort":10809,"inboundAuth":null,"ipMode":"ipv4",)"
        R"("listen":"127.0.0.1","logLevel":"warn","probeAuth":null,"probePort":10810,"remoteDns":)"
        R"("https://1.1.1.1/dns-query","route":{"blockAds":false,"callsViaVpn":true,"customDirect":[],)"
        R"("customProxy":[],"mode":"panel"},"rulesDir":"C:\\rules","socksPort":10808,"tun":null}})"},
  };
}

}  // namespace request_lines
