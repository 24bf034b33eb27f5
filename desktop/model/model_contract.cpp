/*
 * Describes the records given to the interface as member names paired with type texts. The
 * settings records are derived from the field tables that also read and write them, so they follow
 * a change there by themselves. The status records are spelled out by hand and must be kept equal
 * to what is written for them. Enumeration, hint and error code names come from their name tables.
 */
#include "desktop/model/model_contract.hpp"

#include <string_view>
#include <vector>

#include "core/base/error_codes.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/model/settings_fields.hpp"

namespace model_contract {
namespace {

using contract::MemberSpec;

// hint is written only when the error has one.
// The code is a name of the table or a prefix and a status ("http_404").
constexpr MemberSpec kCommandError[] = {{"code", "string"}, {"message", "string"}, {"hint?", "Hint"}};

// countryCode has no question mark: the member is present and may be null, unlike hint in the
// command error, which may be missing.
constexpr MemberSpec kExitAddress[] = {{"ip", "string"}, {"countryCode", "string | null"}};

// Every member is written, absent ones as null.
constexpr MemberSpec kConnectionStatus[] = {
    {"status", "ConnectionState"},
    {"nodeId", "string | null"},
    {"mode", "\"system_proxy\" | \"tun\""},
    {"auto", "boolean"},
    {"since", "number | null"},
    {"error", "CommandError | null"},
    {"delayMs", "number | null"},
    {"probeFailed", "boolean"},
    {"exit", "ExitAddress | null"},
    {"via", "string | null"},
    {"recovering", "boolean"},
    {"hint", "Hint | null"},
    {"stage", "ConnectStage | null"},
    {"attempt", "number"},
    {"attempts", "number"},
    {"killSwitch", "boolean"},
};

}  // namespace

// Each sub-record has its own entry beside Settings, so a new field table must be added to this
// list too.
std::vector<contract::Record> settings_records() {
  return {contract::record_of(settings::kSettingsFields),     contract::record_of(options::kRouteFields),
          contract::record_of(settings::kDnsFields),          contract::record_of(settings::kPingFields),
          contract::record_of(settings::kSubscriptionFields), contract::record_of(settings::kNotifyFields),
          contract::record_of(settings::kLocationFields),     contract::record_of(settings::kFragmentFields)};
}

std::vector<contract::Record> status_records() {
  // ConnectionStatus names the other two as member types, so the three belong together; the state,
  // stage and hint types it names come from status_aliases.
  return {contract::record("ConnectionStatus", kConnectionStatus), contract::record("ExitAddress", kExitAddress),
          contract::record("CommandError", kCommandError)};
}

std::vector<contract::Alias> status_aliases() {
  std::vector<std::string_view> hints;
  // literal_union takes a plain list of names, so the name column is pulled out of the rows first.
  for (const error_codes::HintName& row : error_codes::kHintNames) hints.push_back(row.name);
  return {contract::enum_alias<connection_status::ConnectionState>("ConnectionState"),
          contract::enum_alias<connection_status::ConnectStage>("ConnectStage"), {"Hint", fields::detail::literal_union(hints)}};
}

contract::NameList error_code_list() {
  std::vector<std::string_view> names;
  for (const error_codes::CodeName& row : error_codes::kCodeNames)
    if (!error_codes::takes_status(row.code)) names.push_back(row.name);
  return contract::name_list("ErrorCode", names);
}

}  // namespace model_contract
