#pragma once
// The service pipe's requests and answers, described once for both ends: the desktop program
// writes requests with the wire writers below and reads the answers; the service reads requests
// with `parse_request` and writes the answers. Pure: records and JSON only.
//
// A request's members are read and written through its field table (`kHelloFields`, ...); the
// option records and the server node go as their pipe trees (`tun_options_value`, ...). On the
// wire a request is a tree written compact: keys in byte order at every level, one line feed.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error_codes.hpp"
#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/node_json.hpp"
#include "core/model/options.hpp"

namespace protocol {

struct Hello {
  bool adopt = false;
  bool operator==(const Hello&) const = default;
};

struct StartTun {
  options::TunOptions options;
  std::optional<std::string> clientExe;
  bool operator==(const StartTun&) const = default;
};

struct StartFull {
  Node node;
  options::SingboxOptions options;
  std::optional<std::string> clientExe;
};

struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Logs {
  bool operator==(const Logs&) const = default;
};

struct KillSwitch {
  bool enabled = false;
  bool allowLan = false;
  std::optional<std::string> clientExe{};
  std::vector<std::string> allowDns{};
  bool strict = false;
  bool tunnel = false;
  std::vector<std::string> lanVpns{};
  bool operator==(const KillSwitch&) const = default;
};

struct TcpTuning {
  bool operator==(const TcpTuning&) const = default;
};

struct Repair {
  std::string fix;
  bool operator==(const Repair&) const = default;
};

// In the order of the `cmd` names below: the variant's index is the command's.
using Request = std::variant<Hello, StartTun, StartFull, Stop, Status, Logs, KillSwitch, TcpTuning, Repair>;

inline constexpr std::string_view kCommandNames[] = {"hello", "start_tun",   "start_full", "stop",  "status",
                                                     "logs",  "kill_switch", "tcp_tuning", "repair"};

// The records as the pipe carries them, trees whose keys and omissions are what the reader
// expects: every member of the options (absent parts as null) but TunOptions' directDnsNames,
// which is left out when absent; the node's optional members only when present, its multiplier
// as the float widened to a double (null when not finite).
json::Value tun_options_value(const options::TunOptions& options);
json::Value singbox_options_value(const options::SingboxOptions& options);
json::Value node_value(const Node& node);
// "balancer" and "panel" members of a node's tree: the optional members only when present (a JSON
// member holding null as absent, which is how the reader takes it), the panel's "inbounds" only
// when not empty.
void write_balancer(json::Value& object, const Balancer& balancer);
void write_panel_config(json::Value& object, const PanelConfig& panel);

// The members of each request with members, for the reader and the writer alike. Hello's
// "adopt" goes out only when true; the rest always (an absent client executable as null).
inline constexpr auto kHelloFields = fields::table(
    "Hello", fields::member<&Hello::adopt>("adopt", json::Presence::defaulted, fields::Write::unless_empty));
inline constexpr auto kStartTunFields =
    fields::table("StartTun",
                  fields::custom<&StartTun::options, options::read_tun_options, tun_options_value>(
                      "options", json::Presence::required),
                  fields::member<&StartTun::clientExe>("clientExe", json::Presence::optional));
inline constexpr auto kStartFullFields = fields::table(
    "StartFull", fields::custom<&StartFull::node, model::read_node, node_value>("node", json::Presence::required),
    fields::custom<&StartFull::options, options::read_singbox_options, singbox_options_value>("options",
                                                                                              json::Presence::required),
    fields::member<&StartFull::clientExe>("clientExe", json::Presence::optional));
inline constexpr auto kKillSwitchFields =
    fields::table("KillSwitch", fields::member<&KillSwitch::enabled>("enabled", json::Presence::required),
                  fields::member<&KillSwitch::allowLan>("allowLan"),
                  fields::member<&KillSwitch::clientExe>("clientExe", json::Presence::optional),
                  fields::member<&KillSwitch::allowDns>("allowDns"), fields::member<&KillSwitch::strict>("strict"),
                  fields::member<&KillSwitch::tunnel>("tunnel"), fields::member<&KillSwitch::lanVpns>("lanVpns"));
inline constexpr auto kRepairFields =
    fields::table("Repair", fields::member<&Repair::fix>("fix", json::Presence::required));

// A request as the desktop program sends it: "cmd" and the members its table writes.
json::Value request_value(const Request& request);
// The wire text of a request: compact JSON, keys in byte order at every level, one line feed.
std::string request_line(const json::Value& request);

// The text of one received line as the reader takes it: invalid UTF-8 replaced by U+FFFD, Unicode
// white space trimmed at both ends (a carriage return before the line feed goes with it).
std::string line_text(std::string_view bytes);

// One request from the text of one line (decoded and trimmed by the pipe server), or the reader's
// failure text, which becomes the message of the "bad_request" answer. Faults of the line's
// syntax and of `cmd` end with " at line L column C"; faults inside the command's members carry no
// position. Pure: nothing of a refused line is used.
std::expected<Request, std::string> parse_request(std::string_view line);

// A read request as compact JSON: "cmd" and every member of its variant, defaults filled, keys in
// byte order; the option records as options::to_json and the node as model::write_node write
// them. What the reader understood, for the tool and the round-trip checks; it reads back as the
// same request.
std::string request_json(const Request& request);

// The answers, one record each, written as trees (keys in byte order). Every answer has "ok".
struct OkAnswer {
  bool ok = true;
};
struct HelloAnswer {
  std::vector<std::string> features{};
  bool ok = true;
  std::string version{};
};
// A start that went well: the engine's process id.
struct StartAnswer {
  bool ok = true;
  std::uint32_t pid = 0;
};
struct StatusAnswer {
  bool adapterRefused = false;
  std::optional<std::int32_t> exitCode{};  // once an exit was recorded
  bool killSwitch = false;
  bool ok = true;
  std::optional<std::uint32_t> pid{};  // while the engine runs
  bool running = false;
  bool strict = false;
};
struct LogsAnswer {
  std::vector<std::string> events{};
  std::vector<std::string> lines{};
  bool ok = true;
};
struct KillSwitchAnswer {
  bool killSwitch = false;
  bool ok = true;
};
struct ErrorAnswer {
  std::string code{};
  std::string message{};
  bool ok = false;
};

inline constexpr auto kOkAnswerFields = fields::table("OkAnswer", fields::member<&OkAnswer::ok>("ok"));
inline constexpr auto kHelloAnswerFields =
    fields::table("HelloAnswer", fields::member<&HelloAnswer::features>("features"),
                  fields::member<&HelloAnswer::ok>("ok"), fields::member<&HelloAnswer::version>("version"));
inline constexpr auto kStartAnswerFields =
    fields::table("StartAnswer", fields::member<&StartAnswer::ok>("ok"), fields::member<&StartAnswer::pid>("pid"));
inline constexpr auto kStatusAnswerFields = fields::table(
    "StatusAnswer", fields::member<&StatusAnswer::adapterRefused>("adapterRefused"),
    fields::member<&StatusAnswer::exitCode>("exitCode"), fields::member<&StatusAnswer::killSwitch>("killSwitch"),
    fields::member<&StatusAnswer::ok>("ok"), fields::member<&StatusAnswer::pid>("pid"),
    fields::member<&StatusAnswer::running>("running"), fields::member<&StatusAnswer::strict>("strict"));
inline constexpr auto kLogsAnswerFields =
    fields::table("LogsAnswer", fields::member<&LogsAnswer::events>("events"),
                  fields::member<&LogsAnswer::lines>("lines"), fields::member<&LogsAnswer::ok>("ok"));
inline constexpr auto kKillSwitchAnswerFields =
    fields::table("KillSwitchAnswer", fields::member<&KillSwitchAnswer::killSwitch>("killSwitch"),
                  fields::member<&KillSwitchAnswer::ok>("ok"));
inline constexpr auto kErrorAnswerFields =
    fields::table("ErrorAnswer", fields::member<&ErrorAnswer::code>("code"),
                  fields::member<&ErrorAnswer::message>("message"), fields::member<&ErrorAnswer::ok>("ok"));

// An answer as its tree.
json::Value answer_value(const OkAnswer& answer);
json::Value answer_value(const HelloAnswer& answer);
json::Value answer_value(const StartAnswer& answer);
json::Value answer_value(const StatusAnswer& answer);
json::Value answer_value(const LogsAnswer& answer);
json::Value answer_value(const KillSwitchAnswer& answer);

// {"ok":false,"code":<code>,"message":<message>}.
json::Value error_response(error_codes::Code code, std::string_view message);

// Any answer object as the pipe carries it: compact, keys in byte order, one line feed at the end.
std::string answer_line(const json::Value& answer);

}  // namespace protocol
