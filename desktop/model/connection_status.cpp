/*
 * Writes a connection status as one JSON object, field by field in a fixed order. The string
 * overload runs the writer overload on a fresh writer and takes its text, so both give the same
 * object. Small helpers cover the optional enums, the error and the exit address, writing an
 * explicit null for an absent value so that the key is still present.
 */
#include "desktop/model/connection_status.hpp"

#include "core/base/enums.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/members.hpp"

namespace connection_status {

namespace {

template <class E>
void write_enum_or_null(json::Writer& out, std::string_view key, std::optional<E> value) {
  // The key goes out before the value is tested, so either branch completes the pair.
  out.key(key);
  if (value)
    out.string(enums::name(*value));
  else
    out.null();
}

void write_error(json::Writer& out, const std::optional<command_error::CommandError>& error) {
  out.key("error");
  if (!error) {
    out.null();
    return;
  }
  command_error::write_command_error(out, *error);
}

void write_exit(json::Writer& out, const std::optional<ExitAddress>& exit) {
  out.key("exit");
  if (!exit) {
    out.null();
    return;
  }
  out.begin_object();
  json::json_field_str(out, "ip", exit->ip);
  json::json_field_opt_string(out, "countryCode", exit->countryCode);
  out.end_object();
}

}  // namespace

void serialize_connection_mode(json::Writer& out, settings::ConnectionMode mode) {
  // Any mode other than tun is written as "system_proxy".
  out.string(mode == settings::ConnectionMode::tun ? "tun" : "system_proxy");
}

void serialize_connection_status(json::Writer& out, const ConnectionStatus& status) {
  out.begin_object();
  // Wrapped in an optional because the helper's template parameter cannot be deduced from a plain
  // enum.
  write_enum_or_null(out, "status", std::optional(status.status));
  json::json_field_opt_string(out, "nodeId", status.nodeId);
  out.key("mode");
  serialize_connection_mode(out, status.mode);
  json::json_field_bool(out, "auto", status.auto_);
  json::json_field_opt_u64(out, "since", status.since);
  write_error(out, status.error);
  json::json_field_opt_u32(out, "delayMs", status.delayMs);
  json::json_field_bool(out, "probeFailed", status.probeFailed);
  write_exit(out, status.exit);
  json::json_field_opt_string(out, "via", status.via);
  json::json_field_bool(out, "recovering", status.recovering);
  // Null when absent, unlike the hint inside a command error, which is left out.
  out.key("hint");
  if (status.hint)
    out.string(error_codes::hint_name(*status.hint));
  else
    out.null();
  write_enum_or_null(out, "stage", status.stage);
  json::json_field_u64(out, "attempt", status.attempt);
  json::json_field_u64(out, "attempts", status.attempts);
  json::json_field_bool(out, "killSwitch", status.killSwitch);
  out.end_object();
}

std::string serialize_connection_status(const ConnectionStatus& status) {
  json::Writer out;
  serialize_connection_status(out, status);
  return out.take();
}

}  // namespace connection_status
