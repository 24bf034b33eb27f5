#pragma once
// The health checks' verdicts: each check of the diagnostics turns what was measured into one
// entry with a status, a detail the interface shows as data and the repair it offers. The
// measuring itself (probes, scans, the engine snapshot) happens in the run that calls these.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/model/connection_status.hpp"
#include "desktop/model/settings_records.hpp"

namespace json {
class Writer;
}

namespace diagnostics {

enum class CheckStatus : std::uint8_t { ok, problem, warning, skipped };

struct DiagnosticCheck {
  std::string_view id;
  CheckStatus status = CheckStatus::ok;
  std::optional<std::string> detail = std::nullopt;
  std::optional<std::string_view> action = std::nullopt;
  bool operator==(const DiagnosticCheck&) const = default;
};

// The files of the cores folder the engines need, in this order (xray, sing-box, geoip.dat,
// geosite.dat, then mihomo only for that engine; the programs by exe_names::exe_file), that have
// no readable metadata.
std::vector<std::string> missing_core_files(const std::filesystem::path& cores, settings::EngineKind engine);

DiagnosticCheck cores_check(std::span<const std::string> missing);
// The direct server's text as stored, and the parser's refusal text or the timed query's answer.
DiagnosticCheck direct_dns_unparsed(std::string_view text, std::string_view refusal);
DiagnosticCheck direct_dns_check(std::string_view text, std::optional<std::uint32_t> milliseconds,
                                 std::string_view failure);
// Local time minus the servers' in milliseconds; none when no source gave one.
DiagnosticCheck clock_check(std::optional<std::int64_t> offset_ms);

struct SubscriptionFacts {
  bool has_url = false;
  std::size_t locations = 0;
  std::optional<std::string> last_error = std::nullopt;
  std::optional<std::int64_t> expire = std::nullopt;  // Unix seconds, as the provider sent it
};
// `now_ms`: wall-clock Unix milliseconds. An expiry too large for milliseconds is far away.
DiagnosticCheck subscription_check(const SubscriptionFacts& facts, std::uint64_t now_ms);

DiagnosticCheck admin_check(bool elevated, settings::ConnectionMode mode, bool use_service, bool service_running);
// The names of the conflicting clients running, in any order and with repeats.
DiagnosticCheck conflicts_check(std::vector<std::string> names);
// The current location's name when it was found.
DiagnosticCheck connection_check(connection_status::ConnectionState state, std::optional<std::string> location);
// What the user's system proxy reads now (none: off or unreadable).
DiagnosticCheck mode_check(bool tun, std::uint16_t system_proxy_port, const std::optional<std::string>& current);
DiagnosticCheck adapter_check(bool tun, bool tunnel_up);
// The keep-alive probe's milliseconds; none when it failed.
DiagnosticCheck traffic_check(std::optional<std::uint32_t> milliseconds);
// `bypass`: why the address probe would go around the tunnel ("split", "routing"); `leaking`: the
// families the leak check found (none: it could not tell).
DiagnosticCheck leak_check(bool tun, std::optional<std::string_view> bypass,
                           const std::optional<std::vector<std::string>>& leaking);
// Skipped without detail or action: the checks of a connection when none runs.
DiagnosticCheck skipped(std::string_view id);

// [{"id":…,"status":…,"detail":…,"action":…}], every key written, absent values null; the
// writer's indent decides compact or pretty.
void write_checks(json::Writer& out, std::span<const DiagnosticCheck> checks);

}  // namespace diagnostics
