/*
 * Describes in data the JSON shapes the interface receives. Each constant table pairs member names
 * with their types written as text; records() gathers the tables under their public names,
 * aliases() adds two named map types, and events() ties event names to payload types. The types
 * refer to one another by name inside that text, so the compiler does not notice a misspelt one.
 * The functions build new vectors on each call and share no changing state.
 */
#include "desktop/state/state_contract.hpp"

#include "desktop/state/profile_view.hpp"

namespace state_contract {
namespace {

using contract::MemberSpec;

// The members of kProfileViewFields the stored profile's writers write.
constexpr MemberSpec kProfileViewWritten[] = {{"meta", "SubscriptionMeta"}, {"skipped", "Skipped[]"}};

// "| null" in a type marks a value that may be null; a "?" after a name, as in kTarvelHeaders,
// marks a member that may be left out.
constexpr MemberSpec kSubscriptionMeta[] = {
    {"upload", "number | null"},
    {"download", "number | null"},
    {"total", "number | null"},
    {"expire", "number | null"},
    {"title", "string | null"},
    {"updateIntervalHours", "number | null"},
    {"supportUrl", "string | null"},
    {"webPageUrl", "string | null"},
    {"announce", "string | null"},
    {"refillDate", "number | null"},
    {"providerId", "string | null"},
    {"pingMode", "string | null"},
    {"tarvel", "TarvelHeaders"},
};

// The last four are written only when present; the view drops all but newDomain.
constexpr MemberSpec kTarvelHeaders[] = {
    {"mirrors", "string[]"},
    {"routing", "string | null"},
    {"pingType", "string | null"},
    {"dnsRemote", "string | null"},
    {"dnsDirect", "string | null"},
    {"recommended", "string | null"},
    {"renewUrl", "string | null"},
    {"topupUrl", "string | null"},
    {"fragment", "string[]"},
    {"fragmentParams", "string | null"},
    {"announceLevel", "string | null"},
    {"latestVersion", "string | null"},
    {"updateUrl", "string | null"},
    {"updateManifest", "string | null"},
    {"fallbackUrl?", "string"},
    {"newUrl?", "string"},
    {"newDomain?", "string"},
    {"happRouting?", "string"},
};

// Describes one element; the brackets stand where it is used, in "Skipped[]".
constexpr MemberSpec kSkipped[] = {{"name", "string"}, {"reason", "string"}, {"code", "string"}};

// Has the same names in the same order as serialize_subscription_summary writes, so a change to
// one needs the same change in the other.
constexpr MemberSpec kSubscriptionSummary[] = {
    {"id", "string"},          {"name", "string | null"},   {"title", "string | null"},
    {"host", "string"},        {"active", "boolean"},       {"expire", "number | null"},
    {"used", "number"},        {"total", "number | null"},  {"locations", "number"},
    {"fetchedAt", "number"},   {"lastError", "string | null"},
};

constexpr MemberSpec kLogEntry[] = {{"ts", "number"}, {"source", "string"}, {"text", "string"}};

// The level is one of two fixed strings, so the escaped quotes are part of the type.
constexpr MemberSpec kFeedItem[] = {
    {"id", "string"}, {"level", "\"warn\" | \"info\""}, {"text", "string"}, {"link", "string | null"}};

constexpr MemberSpec kTrafficRate[] = {{"up", "number"},      {"down", "number"},     {"totalUp", "number"},
                                       {"totalDown", "number"}, {"directUp", "number"}, {"directDown", "number"}};

// A step of a speed diagnosis reached: its name and the count of steps done of all.
constexpr MemberSpec kSpeedDiagProgress[] = {{"step", "string"}, {"done", "number"}, {"total", "number"}};

}  // namespace

// The name given here is what other type texts must spell: "TarvelHeaders" matches the type of the
// tarvel member in kSubscriptionMeta.
std::vector<contract::Record> records() {
  return {
      contract::record_of(kProfileViewFields, kProfileViewWritten),
      contract::record("SubscriptionMeta", kSubscriptionMeta),
      contract::record("TarvelHeaders", kTarvelHeaders),
      contract::record_of(kNodeSummaryFields),
      contract::record("Skipped", kSkipped),
      contract::record("SubscriptionSummary", kSubscriptionSummary),
      contract::record("LogEntry", kLogEntry),
      contract::record("FeedItem", kFeedItem),
      contract::record("TrafficRate", kTrafficRate),
      contract::record("SpeedDiagProgress", kSpeedDiagProgress),
  };
}

// The parentheses in PingHistory matter: each element may be null, whereas "number | null[]" would
// mean a number or an array of nulls.
std::vector<contract::Alias> aliases() {
  // A location id to its last delay, null for a failed ping; and to its recent delays.
  return {{"PingTable", "Record<string, number | null>"}, {"PingHistory", "Record<string, (number | null)[]>"}};
}

// Follows the order of events::kAll. payload_type cannot answer empty here, as the header's
// static_assert has checked each of these names; kSubscriptions, for one, yields
// "SubscriptionSummary[]".
std::vector<contract::Event> events() {
  std::vector<contract::Event> out;
  for (std::string_view name : events::kAll) out.push_back({std::string(name), std::string(payload_type(name))});
  return out;
}

}  // namespace state_contract
