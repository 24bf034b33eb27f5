/*
 * Turns one line of JSON into a typed request, and writes requests and answers back as JSON.
 * parse_request passes the document's root to read_request, which takes `cmd` wherever it stands
 * in the object and buffers the other members, because a member may arrive before the command that
 * gives it meaning. The command's index then picks a body reader, which binds a table of fields to
 * a fresh record and lets read_members fill it. One index serves kCommandNames, the variant and
 * kBodyReaders, so their orders must change together.
 */
#include "service/base/protocol.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/model/node_json.hpp"

namespace protocol {
namespace {

// A member other than "cmd", kept as it arrived until the command is known. Its value is read
// as a buffered body: faults there carry no position.
struct Kept {
  // A view that owns nothing: the text behind it must stay alive until the body reader has
  // returned.
  std::string_view key;
  json::Reader value;
};

json::Error unpositioned(std::string message) { return json::Error{std::move(message)}; }

// The command's members from the kept ones, in arrival order: an unknown key is ignored, a known
// one given twice is refused, the first fault ends the reading; then the first absent required
// member in table order.
json::Status read_members(std::span<const Kept> kept, std::span<const json::Field> fields) {
  // Runs parallel to `fields`. With "fix" sent twice, the first sets its flag and is read; the
  // second finds the flag set and is refused before its value is looked at.
  std::vector<bool> seen(fields.size());
  for (const Kept& k : kept) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k.key) continue;
      if (seen[i]) return std::unexpected(unpositioned(fmt::format("duplicate field `{}`", k.key)));
      seen[i] = true;
      // Writes straight into the caller's record, which may be part filled when a later member
      // fails; the callers then return the error and drop the record.
      if (auto s = fields[i].read(k.value); !s) return s;
      break;
    }
  }
  // Only required fields are looked for. An absent optional or defaulted one was never touched, so
  // it keeps the initial value its struct gives it.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == json::Presence::required)
      return std::unexpected(unpositioned(fmt::format("missing field `{}`", fields[i].key)));
  return {};
}

json::Result<Request> read_hello(std::span<const Kept> kept) {
  Hello h;
  // The table refers to the members of `h`, so the record has to be declared first and outlive the
  // reading.
  const std::array fields = {json::with_default("adopt", h.adopt)};
  if (auto s = read_members(kept, fields); !s) return std::unexpected(std::move(s).error());
  return h;
}

json::Result<Request> read_start_tun(std::span<const Kept> kept) {
  StartTun s;
  const std::array fields = {json::required("options", s.options, options::read_tun_options),
                             json::optional("clientExe", s.clientExe)};
  if (auto r = read_members(kept, fields); !r) return std::unexpected(std::move(r).error());
  return s;
}

json::Result<Request> read_start_full(std::span<const Kept> kept) {
  StartFull s;
  // Table order decides which absence is reported: with both records missing, the message names
  // `node`.
  const std::array fields = {json::required("node", s.node, model::read_node),
                             json::required("options", s.options, options::read_singbox_options),
                             json::optional("clientExe", s.clientExe)};
  if (auto r = read_members(kept, fields); !r) return std::unexpected(std::move(r).error());
  return s;
}

json::Result<Request> read_kill_switch(std::span<const Kept> kept) {
  KillSwitch k;
  // Only `enabled` must be sent. A request holding just that leaves the other switches false, both
  // lists empty and clientExe absent.
  const std::array fields = {
      json::required("enabled", k.enabled),     json::with_default("allowLan", k.allowLan),
      json::optional("clientExe", k.clientExe), json::with_default("allowDns", k.allowDns),
      json::with_default("strict", k.strict),   json::with_default("tunnel", k.tunnel),
      json::with_default("lanVpns", k.lanVpns),
  };
  if (auto r = read_members(kept, fields); !r) return std::unexpected(std::move(r).error());
  return k;
}

json::Result<Request> read_repair(std::span<const Kept> kept) {
  Repair r;
  // The text is taken as sent; whether it names a known repair is not decided here.
  const std::array fields = {json::required("fix", r.fix)};
  if (auto s = read_members(kept, fields); !s) return std::unexpected(std::move(s).error());
  return r;
}

// The commands without members ignore whatever else the object holds.
template <class T>
json::Result<Request> read_unit(std::span<const Kept>) {
  // The ignored members were still buffered by read_request, so a malformed value among them has
  // already failed the request.
  return T{};
}

using BodyReader = json::Result<Request> (*)(std::span<const Kept>);

// Indexed like kCommandNames and the variant.
constexpr std::array<BodyReader, std::size(kCommandNames)> kBodyReaders = {
    read_hello,      read_start_tun,   read_start_full,      read_unit<Stop>, read_unit<Status>,
    read_unit<Logs>, read_kill_switch, read_unit<TcpTuning>, read_repair,
};

json::Result<Request> read_request(json::Reader root) {
  constexpr std::string_view kExpected = "internally tagged enum Request";
  if (root.kind() == json::Kind::array) {
    // Only the object form is taken. The bracket has been read when the type is found wrong.
    json::Error e = root.invalid_type(kExpected);
    if (e.line != 0) ++e.column;
    return std::unexpected(std::move(e));
  }
  // Optional, because index 0 is a real command, "hello".
  std::optional<std::size_t> command;
  std::vector<Kept> kept;
  auto done = root.read_object(kExpected, [&](const json::Member& m) -> json::Status {
    if (m.key == "cmd") {
      // A second `cmd` is refused even when it repeats the same value.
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
  // Comes before the check for `cmd`, so a broken object is reported as such and not as a missing
  // command.
  if (!done) return std::unexpected(std::move(done).error());
  if (!command) return std::unexpected(root.missing_field("cmd"));
  // For {"enabled":true,"cmd":"kill_switch"} the index is 6 and read_kill_switch gets the kept
  // `enabled`. A name added to kCommandNames without a reader would leave a null pointer at the
  // table's end.
  return kBodyReaders[*command](kept);
}

// A request's members go out in byte order of their keys, "cmd" among them.
void write_member(json::Writer& w, std::string_view key, const json::Value& value) {
  w.key(key);
  w.value(value);
}

// An absent text is written as null, so the member still shows in the output.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

std::string line_text(std::string_view bytes) {
  const std::string valid = text::to_valid_utf8(bytes);
  // trim's result points into `valid`, so it is copied before that string goes away.
  return std::string(text::trim(valid));
}

std::expected<Request, std::string> parse_request(std::string_view line) {
  const json::Document doc = json::Document::parse(line);
  auto request = read_request(doc.root());
  if (!request) return std::unexpected(request.error().text());
  // Checked last: for a valid stop request followed by stray text, the request is read first and
  // then refused here. A fault inside the request is reported ahead of the stray text.
  if (auto rest = doc.rest(); !rest) return std::unexpected(rest.error().text());
  return std::move(*request);
}

std::string request_json(const Request& request) {
  json::Writer w;
  w.begin_object();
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
          model::write_node(w, r.node);
          write_member(w, "options", options::to_json(r.options));
        } else if constexpr (std::is_same_v<T, KillSwitch>) {
          // The calls stand in byte order themselves, so a new member must go in at its sorted
          // place. "cmd" follows "clientExe" because 'l' sorts before 'm'.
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
          // Reached by Stop, Status, Logs and TcpTuning. A new command with members but no branch
          // of its own would compile and lose them here.
          write_member(w, "cmd", cmd);
        }
      },
      request);
  w.end_object();
  return w.take();
}

json::Value error_response(error_codes::Code code, std::string_view message) {
  json::Value answer = json::Value::object();
  answer["ok"] = false;
  answer["code"] = std::string(error_codes::code_name(code));
  answer["message"] = std::string(message);
  return answer;
}

std::string answer_line(const json::Value& answer) {
  std::string line = json::write_compact(answer);
  // JSON escapes line feeds inside strings, so in compact form this one alone marks the end of the
  // answer.
  line += '\n';
  return line;
}

}  // namespace protocol
