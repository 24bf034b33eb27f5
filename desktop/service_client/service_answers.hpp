#pragma once
// The service's answers as this program reads them: each into its record of the pipe protocol
// (core/pipe/protocol) through the record's table, the one description the service writes them
// from. A service of another version may leave a member out or send it otherwise, so the reading
// is tolerant (fields::read_tolerant): a member that is absent, null or not of its type counts as
// not sent, a list keeps the elements of its type, and a member this program does not know is
// passed over.
#include <optional>

#include "core/base/json/json.hpp"
#include "core/pipe/protocol.hpp"
#include "desktop/model/command_error.hpp"

namespace service_client {

// Whether the answer says "ok": true; anything else is a refusal.
bool answer_ok(const json::Value& answer);

// A refusal's code as the table knows it; a missing code, or one this program does not know (a
// service of another version), is service_error. The message stays as sent ("" when none).
command_error::CommandError answer_refusal(const json::Value& answer);

// The hello answer's features (its text elements; none without an array) and version (empty
// unless a text).
protocol::HelloAnswer hello_answer(const json::Value& answer);

// The status answer's flags, each known only when the answer sent it as a boolean.
struct StatusFlags {
  std::optional<bool> running;
  std::optional<bool> killSwitch;
  std::optional<bool> adapterRefused;
  bool operator==(const StatusFlags&) const = default;
};
StatusFlags status_flags(const json::Value& answer);

}  // namespace service_client
