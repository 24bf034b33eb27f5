/*
 * Describes, as type expressions in text, what commands take and answer and what the events carry.
 * The constant tables list the members of each record, answer_records gives them their names, and
 * program_contract joins them with the model and state records, the aliases, the command table and
 * the events. Records refer to each other only by name inside these strings, so the C++ compiler
 * does not notice a misspelt or renamed one. Argument types are derived from the command table,
 * while the answer records here are written by hand and must change together with the code that
 * writes the JSON.
 */
#include "desktop/commands/command_contract.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "core/checks/speed_measurements.hpp"
#include "core/checks/speed_verdict.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/service_commands.hpp"
#include "desktop/model/model_contract.hpp"
#include "desktop/state/state_contract.hpp"

namespace commands {
namespace {

using contract::MemberSpec;

// ---- get_snapshot (desktop/commands/snapshot.cpp writes it)

constexpr MemberSpec kSnapshot[] = {
    {"settings", "Settings"},
    {"profile", "ProfileView | null"},
    {"subscriptions", "SubscriptionSummary[]"},
    {"connection", "ConnectionStatus"},
    {"pings", "PingTable"},
    {"pinging", "string[]"},
    {"elevated", "boolean"},
    {"adminRelaunch", "boolean"},
    {"autostart", "boolean"},
    {"coresOk", "boolean"},
    {"version", "string"},
    {"build", "string"},
    {"whatsNew", "WhatsNew | null"},
    {"update", "UpdateInfo | null"},
    {"statusFeed", "FeedItem[]"},
    {"tv", "boolean"},
    {"dnsPresets", "DnsPreset[]"},
    {"pingHistory", "PingHistory"},
    {"service", "ServiceStatus"},
};

// A type may be a union of literals as well as a name. The inner quotes belong to the type
// expression: "role" is one of two strings, not any string.
constexpr MemberSpec kDnsPreset[] = {{"id", "string"},
                                     {"name", "string"},
                                     {"address", "string"},
                                     {"role", "\"direct\" | \"remote\""},
                                     {"note", "string | null"}};

// "code" only when the notes carry one.
constexpr MemberSpec kWhatsNew[] = {{"version", "string"}, {"notes", "string"}, {"code?", "number"}};

// Also the payload of "update-available".
constexpr MemberSpec kUpdateInfo[] = {{"version", "string"}, {"notes", "string | null"}, {"date", "string | null"}};

// Also the payload of "service".
constexpr MemberSpec kServiceStatus[] = {{"installed", "boolean"}, {"running", "boolean"}};

// The payload of "update-progress": bytes so far and the whole, when known.
constexpr MemberSpec kUpdateProgress[] = {{"downloaded", "number"}, {"total", "number | null"}};

// ---- Answers of the built commands

constexpr MemberSpec kSavedSettings[] = {
    {"settings", "Settings"}, {"invalidRules", "string[]"}, {"reconnected", "boolean"}};

// Three commands answer an array of these (local_configs, rename_local_config and
// delete_local_config) and LocalImport carries the same array, so a change to a member reaches all
// four answers.
constexpr MemberSpec kLocalConfig[] = {
    {"id", "string"}, {"name", "string"}, {"country", "string | null"}, {"protocol", "string"}, {"endpoint", "string"}};

constexpr MemberSpec kLocalImport[] = {{"added", "number"},
                                       {"updated", "number"},
                                       {"dropped", "number"},
                                       {"skipped", "Skipped[]"},
                                       {"configs", "LocalConfig[]"}};

// Settings-like parts are named, not repeated: "RouteOptions" is not registered by answer_records,
// so its record has to come from the tables program_contract adds before these.
constexpr MemberSpec kRoutingPreview[] = {{"name", "string"},      {"route", "RouteOptions"},
                                          {"dnsRemote", "string"}, {"dnsDirect", "string"},
                                          {"dropped", "string[]"}, {"invalid", "string[]"}};

// `| null` on a key without `?` means that the key is present and its value may be null. A key
// ending in `?` may be left out altogether. The interface has to test for the two cases
// differently, so the marks are not interchangeable.
constexpr MemberSpec kStatsSnapshot[] = {{"app", "ProcessUsage | null"},          {"core", "ProcessUsage | null"},
                                         {"open", "OpenConnections | null"},      {"geoBytes", "number"},
                                         {"startedAt", "number"},                 {"nextRefreshAt", "number | null"}};

constexpr MemberSpec kProcessUsage[] = {{"cpu", "number"}, {"memory", "number"}};

constexpr MemberSpec kOpenConnections[] = {
    {"tcp", "number"}, {"udp", "number"}, {"proxy", "number"}, {"direct", "number"}};

// "route" has three values here, one more than the two of a DNS preset's "role"; the two unions
// are separate texts and do not follow each other.
constexpr MemberSpec kConnectionRow[] = {{"host", "string"},
                                         {"port", "number"},
                                         {"process", "string | null"},
                                         {"route", "\"proxy\" | \"direct\" | \"block\""},
                                         {"count", "number"},
                                         {"lastSeen", "number"},
                                         {"upload", "number"},
                                         {"download", "number"}};

// The moment of a sample is its own member, "at". UsageHour has the same four counters without it,
// because there the hour is the key of the map in TrafficUsage.
constexpr MemberSpec kTrafficSample[] = {
    {"at", "number"}, {"up", "number"}, {"down", "number"}, {"directUp", "number"}, {"directDown", "number"}};

// Hours since the epoch, as text, to their sums.
constexpr MemberSpec kTrafficUsage[] = {{"hours", "Record<string, UsageHour>"}};

// "locations" (a location's name to [up, down]) only for an hour that has some.
constexpr MemberSpec kUsageHour[] = {{"up", "number"},
                                     {"down", "number"},
                                     {"directUp", "number"},
                                     {"directDown", "number"},
                                     {"locations?", "Record<string, [number, number]>"}};

// ---- Answers of the commands whose bodies have not landed: what the interface reads today, in the
// shapes of its scripted answers (ui/tests/fixtures, which a test checks against these).

constexpr MemberSpec kCheckItem[] = {
    {"id", "string"}, {"status", "string"}, {"detail", "string | null"}, {"action", "string | null"}};

// diagnose_speed (desktop/measurements/speedtest.cpp writes it).
constexpr MemberSpec kSpeedReport[] = {
    {"measurements", "SpeedMeasurements"}, {"verdict", "SpeedVerdict"}, {"durationMs", "number"}};
// PingStats, HostStats, DnsSample and DownloadSample have no table in this group: answer_records
// takes them from the field lists in speedtest, so their members are changed there. The union of
// "tcpWindow" is written out here and must follow the values the measurement can report.
constexpr MemberSpec kSpeedMeasurements[] = {{"connected", "boolean"},
                                             {"tun", "boolean"},
                                             {"nodeName", "string | null"},
                                             {"gateway", "string | null"},
                                             {"local", "PingStats | null"},
                                             {"internet", "HostStats[]"},
                                             {"server", "PingStats | null"},
                                             {"dnsDirect", "DnsSample"},
                                             {"dnsSystem", "DnsSample"},
                                             {"tunnel", "PingStats | null"},
                                             {"downloadDirect", "DownloadSample"},
                                             {"downloadVpn", "DownloadSample | null"},
                                             {"tcpWindow", "\"normal\" | \"disabled\" | \"disabled_by_policy\" | null"}};

// Both paths use the same UdpStats record, and either may be null. "vpnError" is a separate
// nullable text, so a reader must not expect it inside "vpn".
constexpr MemberSpec kUdpReport[] = {
    {"direct", "UdpStats | null"}, {"vpn", "UdpStats | null"}, {"vpnError", "string | null"}, {"seconds", "number"}};
// The times may be null while the counts are plain numbers, so a reader can use "sent" and "lost"
// without a null test but not "avgMs", "jitterMs" or "maxMs".
constexpr MemberSpec kUdpStats[] = {{"sent", "number"},          {"lost", "number"},
                                    {"loss", "number"},          {"avgMs", "number | null"},
                                    {"jitterMs", "number | null"}, {"maxMs", "number | null"},
                                    {"spikes", "number"},        {"verdict", "string"}};

// Only "host" is certain to be there. Members such as "dns?" with `| null` may be absent or null,
// and a reader has to treat both as no value; "isIp?" may be absent but is never null.
constexpr MemberSpec kSiteReport[] = {{"host", "string"},
                                      {"isIp?", "boolean"},
                                      {"dns?", "SiteDns | null"},
                                      {"direct?", "SiteProbe | null"},
                                      {"vpn?", "SiteProbe | null"},
                                      {"rule?", "SiteRule | null"},
                                      {"ruleError?", "string | null"},
                                      {"verdict?", "string | null"},
                                      {"action?", "string | null"}};
constexpr MemberSpec kSiteDns[] = {{"ips?", "string[]"},
                                   {"error?", "string | null"},
                                   {"suspicion?", "string | null"},
                                   {"viaTunnel?", "boolean"}};
constexpr MemberSpec kSiteProbe[] = {
    {"outcome?", "string"}, {"status?", "number | null"}, {"ms?", "number | null"}, {"error?", "string | null"}};
// The routing and split mode names, as the settings write them.
constexpr std::string_view kRoutingModeType = R"("panel" | "global" | "smart" | "blocked_only" | "games" | "games_media")";
// Like the routing modes, it has to be declared before kSiteRule, which uses it as a member type.
// A new mode must be added to the text by hand.
constexpr std::string_view kSplitModeType = R"("off" | "bypass" | "only")";
// Every member may be absent, so a reader cannot rely on one of them to tell which others are
// filled. "mode?" and "split?" take the two union constants above instead of plain string, which
// lets the interface check their values by type.
constexpr MemberSpec kSiteRule[] = {{"ruleIndex?", "number | null"},  {"field?", "string"},
                                    {"entry?", "string | null"},      {"byResolvedIp?", "boolean"},
                                    {"matchedIp?", "string | null"},  {"outboundTag?", "string"},
                                    {"balancer?", "boolean"},         {"target?", "string"},
                                    {"loopback?", "string[]"},        {"domainStrategy?", "string"},
                                    {"notes?", "SiteRuleNote[]"},     {"custom?", "boolean"},
                                    {"nodeName?", "string"},          {"mode?", kRoutingModeType},
                                    {"panel?", "boolean"},            {"approximate?", "boolean"},
                                    {"split?", kSplitModeType},       {"domainHidden?", "boolean"},
                                    {"ipsIgnored?", "boolean"}};
constexpr MemberSpec kSiteRuleNote[] = {{"index?", "number"}, {"code?", "string"}, {"detail?", "string | null"}};

// Without an icon or a title the key is left out and not written as null, unlike the nullable
// members of most records above.
constexpr MemberSpec kAppEntry[] = {{"name", "string"}, {"path", "string"}, {"icon?", "string"}, {"title?", "string"}};

constexpr MemberSpec kSystemReport[] = {{"findings", "SystemFinding[]"}, {"repairs", "string[]"}};
// "kind" is a plain string and not a union, so a new kind of finding needs no change to this
// table, and the interface gets no compile-time list of them.
constexpr MemberSpec kSystemFinding[] = {
    {"kind", "string"}, {"severe", "boolean"}, {"items", "string[]"}, {"count", "number"}};

constexpr MemberSpec kRepairOutcome[] = {{"reboot", "boolean"}};

constexpr MemberSpec kConflictReport[] = {{"processes", "ConflictProcess[]"}, {"foreignProxy", "string | null"}};
constexpr MemberSpec kConflictProcess[] = {{"pid", "number"}, {"name", "string"}};
// The processes that could not be ended: [name, reason].
constexpr MemberSpec kConflictResolution[] = {{"killed", "string[]"}, {"failed", "[string, string][]"}, {"proxyDisabled", "boolean"}};

// The name given here is what other type expressions refer to: "LocalConfig[]" in the command
// table needs the record registered as "LocalConfig". A new table above has no effect until it has
// a line in this list. The five record_of entries take a field list from speedtest in place of a
// name and a table.
std::vector<contract::Record> answer_records() {
  return {
      contract::record("Snapshot", kSnapshot),
      contract::record("DnsPreset", kDnsPreset),
      contract::record("WhatsNew", kWhatsNew),
      contract::record("UpdateInfo", kUpdateInfo),
      contract::record("ServiceStatus", kServiceStatus),
      contract::record("UpdateProgress", kUpdateProgress),
      contract::record("SavedSettings", kSavedSettings),
      contract::record("LocalConfig", kLocalConfig),
      contract::record("LocalImport", kLocalImport),
      contract::record("RoutingPreview", kRoutingPreview),
      contract::record("StatsSnapshot", kStatsSnapshot),
      contract::record("ProcessUsage", kProcessUsage),
      contract::record("OpenConnections", kOpenConnections),
      contract::record("ConnectionRow", kConnectionRow),
      contract::record("TrafficSample", kTrafficSample),
      contract::record("TrafficUsage", kTrafficUsage),
      contract::record("UsageHour", kUsageHour),
      contract::record("CheckItem", kCheckItem),
      contract::record("SpeedReport", kSpeedReport),
      contract::record("SpeedMeasurements", kSpeedMeasurements),
      contract::record_of(speedtest::kPingStatsFields),
      contract::record_of(speedtest::kHostStatsFields),
      contract::record_of(speedtest::kDnsSampleFields),
      contract::record_of(speedtest::kDownloadSampleFields),
      contract::record_of(speedtest::kSpeedVerdictFields),
      contract::record("UdpReport", kUdpReport),
      contract::record("UdpStats", kUdpStats),
      contract::record("SiteReport", kSiteReport),
      contract::record("SiteDns", kSiteDns),
      contract::record("SiteProbe", kSiteProbe),
      contract::record("SiteRule", kSiteRule),
      contract::record("SiteRuleNote", kSiteRuleNote),
      contract::record("AppEntry", kAppEntry),
      contract::record("SystemReport", kSystemReport),
      contract::record("SystemFinding", kSystemFinding),
      contract::record("RepairOutcome", kRepairOutcome),
      contract::record("ConflictReport", kConflictReport),
      contract::record("ConflictProcess", kConflictProcess),
      contract::record("ConflictResolution", kConflictResolution),
  };
}

// service_check's answers, by their names.
contract::Alias service_check_alias() {
  // The enumerators are listed by hand, since a loop cannot walk an enum. A value added to
  // ServiceCheckResult has to be added here too, or the alias will not admit an answer the program
  // can give.
  std::vector<std::string_view> names;
  for (const auto result : {ServiceCheckResult::ok, ServiceCheckResult::outdated, ServiceCheckResult::stopped,
                            ServiceCheckResult::unreachable, ServiceCheckResult::missing})
    names.push_back(check_result_name(result));
  return {"ServiceCheck", fields::detail::literal_union(names)};
}

}  // namespace

// Translates one row argument into the interface's terms. The cases follow the rules of
// decode_args: the two types that may be missing there are the ones marked optional here, and they
// also accept null. If decoding of a type changes, this switch has to change with it.
contract::Member argument_member(const ArgSpec& spec) {
  // Stays "unknown" only for a value outside the enumerators, as each of the nine has a case.
  // Leaving out a default lets compilers warn when a new ArgType has none.
  std::string_view type = "unknown";
  bool optional = false;
  switch (spec.type) {
    case ArgType::text: type = "string"; break;
    case ArgType::optional_text:
      type = "string | null";
      optional = true;
      break;
    case ArgType::boolean: type = "boolean"; break;
    // Both integer types become number, so their ranges are lost in the contract. A value such as
    // -1 for a u32 fits the interface's type and is refused only when the call is decoded.
    case ArgType::u32:
    case ArgType::i32: type = "number"; break;
    case ArgType::optional_u64:
      type = "number | null";
      optional = true;
      break;
    case ArgType::text_list: type = "string[]"; break;
    case ArgType::u32_list: type = "number[]"; break;
    case ArgType::settings: type = "Settings"; break;
  }
  // For the spec {"since", optional_u64} this gives the key "since", the type "number | null" and
  // optional set. The texts are copied, so the member does not depend on the spec's views.
  return {std::string(spec.key), std::string(type), optional};
}

// Collects everything afresh at each call. The record order is settings, status, state, then
// answers, and the commands keep the order of the table.
contract::Contract program_contract() {
  contract::Contract out;
  contract::append(out.records, model_contract::settings_records());
  contract::append(out.records, model_contract::status_records());
  contract::append(out.records, state_contract::records());
  contract::append(out.records, answer_records());
  // This assigns, where the next lines append, so it has to come first; placed later it would drop
  // the state aliases and the service check's.
  out.aliases = model_contract::status_aliases();
  for (contract::Alias& a : state_contract::aliases()) out.aliases.push_back(std::move(a));
  out.aliases.push_back(service_check_alias());
  for (const Command& row : command_table()) {
    // The argument list starts empty and is filled from the row, in decoding order.
    // rename_subscription, for example, gets "id" and then "name", both string, with the answer
    // "null".
    contract::Command command{std::string(row.name), {}, std::string(row.answer)};
    for (const ArgSpec& spec : row.arguments()) command.args.push_back(argument_member(spec));
    out.commands.push_back(std::move(command));
  }
  out.events = state_contract::events();
  out.lists.push_back(model_contract::error_code_list());
  return out;
}

}  // namespace commands
