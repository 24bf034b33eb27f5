#pragma once
// What a client sends on the service pipe, and the one shape of every failure answer. Depends on
// the core's records only, so the desktop program's tests can link it without the service.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error_codes.hpp"
#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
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
  std::optional<std::string> clientExe;
  std::vector<std::string> allowDns;
  bool strict = false;
  bool tunnel = false;
  std::vector<std::string> lanVpns;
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

inline constexpr std::string_view kCommandNames[] = {"hello",       "start_tun", "start_full",
                                                     "stop",        "status",    "logs",
                                                     "kill_switch", "tcp_tuning", "repair"};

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

// {"ok":false,"code":<code>,"message":<message>}.
json::Value error_response(error_codes::Code code, std::string_view message);

// Any answer object as the pipe carries it: compact, keys in byte order, one line feed at the end.
std::string answer_line(const json::Value& answer);

}  // namespace protocol
