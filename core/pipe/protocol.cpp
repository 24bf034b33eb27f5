/*
 * Reads and writes the messages of a line-based JSON protocol: requests marked by a "cmd" member,
 * and their answers. parse_request walks the object, holds back the other members until the
 * command is known, then lets that command's reader fill a record through its field table. Writing
 * has two routes: request_value builds a JSON tree, while request_json writes text directly with
 * its top-level keys in byte order. kCommandNames, the Request variant and kBodyReaders share one
 * index, so a command must have the same position in each. Nodes and options have their own tree
 * builders, which decide per member between null and leaving the key out.
 */
#include "core/pipe/protocol.hpp"

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/base/enums.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"

namespace protocol {
namespace {

// A member other than "cmd", kept as it arrived until the command is known. Its value is read
// as a buffered body: faults there carry no position.
struct Kept {
  // A view, not a copy: the text behind it must outlive the list of kept members.
  std::string_view key;
  json::Reader value;
};

// Sets the message alone; the position members keep their defaults.
json::Error unpositioned(std::string message) { return json::Error{std::move(message)}; }

// The command's members from the kept ones, in arrival order: an unknown key is ignored, a known
// one given twice is refused, the first fault ends the reading; then the first absent required
// member in table order.
json::Status read_members(std::span<const Kept> kept, std::span<const json::Field> fields) {
  // Runs parallel to fields: seen[i] tells whether the member of fields[i] has arrived. It serves
  // both the duplicate test and the final search for missing members.
  std::vector<bool> seen(fields.size());
  for (const Kept& k : kept) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k.key) continue;
      // Tested before the value is read, so a repeated member is refused as a duplicate even when
      // its second value is faulty, and the first value is not overwritten.
      if (seen[i]) return std::unexpected(unpositioned(fmt::format("duplicate field `{}`", k.key)));
      seen[i] = true;
      // The field was bound to a record by the caller, so reading stores the value there. After a
      // fault the record may be partly filled, and read_body drops it.
      if (auto s = fields[i].read(k.value); !s) return s;
      break;
    }
  }
  // Runs only when the members present were read without fault, so a bad value is reported ahead
  // of a missing member.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == json::Presence::required)
      return std::unexpected(unpositioned(fmt::format("missing field `{}`", fields[i].key)));
  return {};
}

// A command with members, read through its table.
template <class T, const auto& Table>
json::Result<Request> read_body(std::span<const Kept> kept) {
  T record;
  // The bound fields write into record, so it must stay in place until read_members is done; only
  // then is it turned into a Request.
  const auto fields = fields::bind(Table, record);
  if (auto s = read_members(kept, fields); !s) return std::unexpected(std::move(s).error());
  return record;
}

// The commands without members ignore whatever else the object holds.
template <class T>
json::Result<Request> read_unit(std::span<const Kept>) {
  return T{};
}

using BodyReader = json::Result<Request> (*)(std::span<const Kept>);

// Indexed like kCommandNames and the variant.
constexpr std::array<BodyReader, std::size(kCommandNames)> kBodyReaders = {
    read_body<Hello, kHelloFields>,
    read_body<StartTun, kStartTunFields>,
    read_body<StartFull, kStartFullFields>,
    read_unit<Stop>,
    read_unit<Status>,
    read_unit<Logs>,
    read_body<KillSwitch, kKillSwitchFields>,
    read_unit<TcpTuning>,
    read_body<Repair, kRepairFields>,
};

// Members may come in any order, so "cmd" can be last and the record type is unknown while the
// object is walked. The others are therefore buffered in arrival order and interpreted after the
// walk. A syntax fault in a member is thus found before a wrong or missing field of the command.
json::Result<Request> read_request(json::Reader root) {
  constexpr std::string_view kExpected = "internally tagged enum Request";
  if (root.kind() == json::Kind::array) {
    // Only the object form is taken. The bracket has been read when the type is found wrong.
    json::Error e = root.invalid_type(kExpected);
    // Moves the column past the bracket already read. A line of 0 marks an error without a
    // position, which has no column to correct.
    if (e.line != 0) ++e.column;
    return std::unexpected(std::move(e));
  }
  // Holds the index into kCommandNames; being set also tells that "cmd" was seen, which is how a
  // second one is caught.
  std::optional<std::size_t> command;
  std::vector<Kept> kept;
  auto done = root.read_object(kExpected, [&](const json::Member& m) -> json::Status {
    if (m.key == "cmd") {
      if (command) return std::unexpected(root.duplicate_field(m));
      auto index = m.value.read_identifier(kCommandNames);
      if (!index) return std::unexpected(std::move(index).error());
      command = *index;
      return {};
    }
    // Buffering checks the whole value now, with positions; nothing in it is interpreted yet.
    auto body = m.value.buffered();
    if (!body) return std::unexpected(std::move(body).error());
    kept.push_back(Kept{m.key, *body});
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  // Checked after the walk, so a malformed object reports its own fault first.
  if (!command) return std::unexpected(root.missing_field("cmd"));
  // The array takes its size from kCommandNames, so the index is in range. A name added there
  // without a reader at the same place leaves a null pointer, and calling it would crash.
  return kBodyReaders[*command](kept);
}

json::Value text_list(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list go out as [], where a default value would
  // be null.
  json::Value array = json::Value::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

json::Value value_list(const std::vector<json::Value>& values) {
  json::Value array = json::Value::array();
  for (const json::Value& value : values) array.push_back(value);
  return array;
}

template <class T>
json::Value or_null(const std::optional<T>& value) {
  // Writes null for an absent value, so the caller's key is still there. It suits members whose
  // key is expected in each message; those to be left out are tested by the caller.
  return value ? json::Value(*value) : json::Value(nullptr);
}

// The service reads the number back as a 32-bit float, so widening loses nothing; JSON has no
// number for the others.
json::Value multiplier_value(float multiplier) {
  // For example 1.5 goes out as 1.5, while infinity and NaN go out as null.
  return std::isfinite(multiplier) ? json::Value(static_cast<double>(multiplier)) : json::Value(nullptr);
}

// A held null goes out as absent: the service's reader, like the node store's, takes a null member
// as absent, and the service's engine documents use none of these members.
void put_optional_value(json::Value& object, std::string_view key, const std::optional<json::Value>& value) {
  if (value && !value->is_null()) object[std::string(key)] = *value;
}

std::string_view inbound_kind_name(InboundKind kind) {
  // There is no default branch, so a compiler can warn when a new kind is not handled. The return
  // after the switch covers values outside the enum.
  switch (kind) {
    case InboundKind::proxy: return "proxy";
    case InboundKind::dns: return "dns";
    case InboundKind::other: return "other";
  }
  return "other";
}

// The six members a TUN part shares with TunOptions' adapter fields.
void put_adapter(json::Value& object, const std::string& interface_name, std::uint32_t mtu, options::SplitMode split,
                 const std::vector<std::string>& apps, const std::vector<std::string>& core_paths,
                 const std::vector<std::string>& bypass_ips) {
  // Writes straight into the object given, with no nesting, so the same helper fills both the TUN
  // part and the larger TunOptions object.
  object["interfaceName"] = interface_name;
  object["mtu"] = mtu;
  object["split"] = std::string(enums::name(split));
  object["apps"] = text_list(apps);
  object["corePaths"] = text_list(core_paths);
  object["bypassIps"] = text_list(bypass_ips);
}

// A request's members go out in byte order of their keys, "cmd" among them.
void write_member(json::Writer& w, std::string_view key, const json::Value& value) {
  w.key(key);
  w.value(value);
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

void write_tun_part(json::Value& object, const std::optional<options::TunPart>& tun) {
  // The key is written either way: null says there is no TUN part.
  if (!tun) {
    object["tun"] = nullptr;
    return;
  }
  json::Value part = json::Value::object();
  put_adapter(part, tun->interfaceName, tun->mtu, tun->split, tun->apps, tun->corePaths, tun->bypassIps);
  part["games"] = tun->games;
  part["ipv6"] = tun->ipv6;
  object["tun"] = std::move(part);
}

void write_local_auth(json::Value& object, std::string_view key, const std::optional<options::LocalAuth>& auth) {
  // The key is a parameter because the same form serves "socksAuth", "inboundAuth" and
  // "probeAuth". Absent logins are written as null.
  object[std::string(key)] = auth ? json::Value{{"user", auth->user}, {"pass", auth->pass}} : json::Value(nullptr);
}

void write_fragment_rule(json::Value& object, const std::optional<options::FragmentRule>& rule) {
  if (!rule) {
    object["fragment"] = nullptr;
    return;
  }
  object["fragment"] = {{"domains", text_list(rule->domains)},
                        {"packets", rule->packets},
                        {"length", rule->length},
                        {"interval", rule->interval}};
}

void write_clash_api(json::Value& object, const std::optional<options::ClashApi>& api) {
  object["clashApi"] = api ? json::Value{{"port", api->port}, {"secret", api->secret}} : json::Value(nullptr);
}

}  // namespace

// Adds the balancer under "balancer" in the object given. The two lists are written even when
// empty; the other members appear only when they hold something.
void write_balancer(json::Value& object, const Balancer& balancer) {
  json::Value out = json::Value::object();
  out["outbounds"] = value_list(balancer.outbounds);
  out["selector"] = text_list(balancer.selector);
  put_optional_value(out, "strategy", balancer.strategy);
  if (balancer.fallbackTag) out["fallbackTag"] = *balancer.fallbackTag;
  put_optional_value(out, "observatory", balancer.observatory);
  put_optional_value(out, "burstObservatory", balancer.burstObservatory);
  object["balancer"] = std::move(out);
}

void write_panel_config(json::Value& object, const PanelConfig& panel) {
  json::Value out = json::Value::object();
  out["outbounds"] = value_list(panel.outbounds);
  out["routing"] = panel.routing;
  put_optional_value(out, "dns", panel.dns);
  put_optional_value(out, "observatory", panel.observatory);
  put_optional_value(out, "burstObservatory", panel.burstObservatory);
  put_optional_value(out, "sniffing", panel.sniffing);
  out["inboundTags"] = text_list(panel.inboundTags);
  // An empty list leaves the key out, unlike "inboundTags" above, which is written as [] in that
  // case.
  if (!panel.inbounds.empty()) {
    json::Value inbounds = json::Value::array();
    for (const PanelInbound& inbound : panel.inbounds)
      inbounds.push_back({{"tag", inbound.tag}, {"kind", inbound_kind_name(inbound.kind)}});
    out["inbounds"] = std::move(inbounds);
  }
  // Kinds other than balancer are written as "outbound", so a new target kind needs a change here
  // or it goes out under the wrong name.
  out["target"] = {{"kind", panel.target.kind == PanelTargetKind::balancer ? "balancer" : "outbound"},
                   {"tag", panel.target.tag}};
  object["panel"] = std::move(out);
}

// Absent socksAuth, clashApi, gamesPort and directDns go out as null, but directDnsNames is left
// out. options::to_json writes null for that last one too, so the two forms are not
// interchangeable key for key.
json::Value tun_options_value(const options::TunOptions& t) {
  json::Value out = json::Value::object();
  out["socksPort"] = t.socksPort;
  out["dnsPort"] = t.dnsPort;
  put_adapter(out, t.interfaceName, t.mtu, t.split, t.apps, t.corePaths, t.bypassIps);
  out["ipMode"] = std::string(enums::name(t.ipMode));
  out["logLevel"] = t.logLevel;
  write_local_auth(out, "socksAuth", t.socksAuth);
  out["proxyCidrs"] = text_list(t.proxyCidrs);
  write_clash_api(out, t.clashApi);
  out["gamesPort"] = or_null(t.gamesPort);
  out["ipv6"] = t.ipv6;
  out["directDns"] = or_null(t.directDns);
  // Only when present: the service takes a missing key as no names file.
  if (t.directDnsNames) out["directDnsNames"] = *t.directDnsNames;
  return out;
}

json::Value singbox_options_value(const options::SingboxOptions& s) {
  json::Value out = json::Value::object();
  out["listen"] = s.listen;
  out["socksPort"] = s.socksPort;
  out["httpPort"] = s.httpPort;
  out["probePort"] = s.probePort;
  write_tun_part(out, s.tun);
  // The route has no builder of its own here and takes the form that options::to_json gives it.
  out["route"] = options::to_json(s.route);
  out["remoteDns"] = s.remoteDns;
  out["directDns"] = s.directDns;
  out["ipMode"] = std::string(enums::name(s.ipMode));
  out["clashApiPort"] = s.clashApiPort;
  out["clashSecret"] = s.clashSecret;
  out["rulesDir"] = s.rulesDir;
  out["logLevel"] = s.logLevel;
  write_local_auth(out, "inboundAuth", s.inboundAuth);
  write_local_auth(out, "probeAuth", s.probeAuth);
  write_fragment_rule(out, s.fragment);
  return out;
}

json::Value node_value(const Node& n) {
  json::Value out = json::Value::object();
  out["id"] = n.id;
  out["name"] = n.name;
  // The one optional text of a node that is written as null when absent; section and description
  // are left out instead.
  out["country"] = or_null(n.country);
  out["protocol"] = n.protocol;
  out["transport"] = n.transport;
  out["security"] = n.security;
  out["address"] = n.address;
  out["port"] = n.port;
  out["outbound"] = n.outbound.tree();
  if (!n.extraOutbounds.empty()) out["extraOutbounds"] = value_list(n.extraOutbounds);
  if (n.balancer) write_balancer(out, *n.balancer);
  // Three outcomes: no key when the node has no multiplier, a number when it is finite, null when
  // it is not.
  if (n.multiplier) out["multiplier"] = multiplier_value(*n.multiplier);
  if (n.panel) write_panel_config(out, *n.panel);
  if (n.section) out["section"] = *n.section;
  if (n.description) out["description"] = *n.description;
  // Written only when true, so a missing key has to be read as false.
  if (n.local) out["local"] = true;
  return out;
}

// Each command with members is turned into an object by its field table, and "cmd" is added
// afterwards for them all. The result is a tree that request_line can turn into a message.
json::Value request_value(const Request& request) {
  json::Value out = std::visit(
      [](const auto& r) -> json::Value {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Hello>) {
          return fields::to_value(kHelloFields, r);
        } else if constexpr (std::is_same_v<T, StartTun>) {
          return fields::to_value(kStartTunFields, r);
        } else if constexpr (std::is_same_v<T, StartFull>) {
          return fields::to_value(kStartFullFields, r);
        } else if constexpr (std::is_same_v<T, KillSwitch>) {
          return fields::to_value(kKillSwitchFields, r);
        } else if constexpr (std::is_same_v<T, Repair>) {
          return fields::to_value(kRepairFields, r);
        } else {
          // Catches each alternative not named above. A new command with members needs its own
          // branch, or it would go out with "cmd" alone and no compile error.
          return json::Value::object();
        }
      },
      request);
  // The variant's index picks the name, so reordering the alternatives without the names would
  // send a different command.
  out["cmd"] = std::string(kCommandNames[request.index()]);
  return out;
}

std::string request_line(const json::Value& request) {
  std::string line = json::write_compact(request);
  // The newline ends the message. JSON escapes line breaks inside strings, so a compact object
  // brings none of its own.
  line += '\n';
  return line;
}

std::string line_text(std::string_view bytes) {
  // The repaired text is kept in a local because trim gives a view into its argument; the copy is
  // made before that local goes away.
  const std::string valid = text::to_valid_utf8(bytes);
  return std::string(text::trim(valid));
}

std::expected<Request, std::string> parse_request(std::string_view line) {
  // Must stay alive until the request is built, since the readers and the kept keys refer to it.
  const json::Document doc = json::Document::parse(line);
  auto request = read_request(doc.root());
  if (!request) return std::unexpected(request.error().text());
  // Tested last: text after the object makes the line invalid, but a fault inside the object is
  // reported in preference.
  if (auto rest = doc.rest(); !rest) return std::unexpected(rest.error().text());
  return std::move(*request);
}

// Writes the members in the order of the calls below, so byte order is kept by hand and a new
// member must be put in its place. "clientExe" comes before "cmd" because l sorts before m, and
// "allowDns" before "allowLan" because D sorts before L.
std::string request_json(const Request& request) {
  json::Writer w;
  w.begin_object();
  // Made once, outside the visitor, because each branch writes it at a different place among its
  // own members.
  const json::Value cmd = std::string(kCommandNames[request.index()]);
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Hello>) {
          write_member(w, "adopt", r.adopt);
          write_member(w, "cmd", cmd);
        } else if constexpr (std::is_same_v<T, StartTun>) {
          write_member(w, "clientExe", optional_text(r.clientExe));
          write_member(w, "cmd", cmd);
          write_member(w, "options", options::to_json(r.options));
        } else if constexpr (std::is_same_v<T, StartFull>) {
          write_member(w, "clientExe", optional_text(r.clientExe));
          write_member(w, "cmd", cmd);
          w.key("node");
          // The node writes itself to the same writer, so the key has to be written first and no
          // tree is built for it here.
          model::write_node(w, r.node);
          write_member(w, "options", options::to_json(r.options));
        } else if constexpr (std::is_same_v<T, KillSwitch>) {
          write_member(w, "allowDns", r.allowDns);
          write_member(w, "allowLan", r.allowLan);
          write_member(w, "clientExe", optional_text(r.clientExe));
          write_member(w, "cmd", cmd);
          write_member(w, "enabled", r.enabled);
          write_member(w, "lanVpns", r.lanVpns);
          write_member(w, "strict", r.strict);
          write_member(w, "tunnel", r.tunnel);
        } else if constexpr (std::is_same_v<T, Repair>) {
          write_member(w, "cmd", cmd);
          write_member(w, "fix", r.fix);
        } else {
          // Serves the commands without members, and also a new alternative not yet named above,
          // whose members would then be missing from the text.
          write_member(w, "cmd", cmd);
        }
      },
      request);
  w.end_object();
  return w.take();
}

// One overload per answer type, each applying its field table, so the members of an answer are
// changed in the table and not here.
json::Value answer_value(const OkAnswer& answer) { return fields::to_value(kOkAnswerFields, answer); }
json::Value answer_value(const HelloAnswer& answer) { return fields::to_value(kHelloAnswerFields, answer); }
json::Value answer_value(const StartAnswer& answer) { return fields::to_value(kStartAnswerFields, answer); }
json::Value answer_value(const StatusAnswer& answer) { return fields::to_value(kStatusAnswerFields, answer); }
json::Value answer_value(const LogsAnswer& answer) { return fields::to_value(kLogsAnswerFields, answer); }
json::Value answer_value(const KillSwitchAnswer& answer) { return fields::to_value(kKillSwitchAnswerFields, answer); }

json::Value error_response(error_codes::Code code, std::string_view message) {
  return fields::to_value(kErrorAnswerFields,
                          ErrorAnswer{.code = std::string(error_codes::code_name(code)), .message = std::string(message)});
}

// Ends an answer the same way request_line ends a request, so both directions can be read line by
// line.
std::string answer_line(const json::Value& answer) {
  std::string line = json::write_compact(answer);
  line += '\n';
  return line;
}

}  // namespace protocol
