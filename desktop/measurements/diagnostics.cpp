/*
 * Turns measured facts into check entries with a status, an optional detail and an optional
 * repair, then writes a list of them as JSON. Apart from the look into the cores folder, the
 * verdicts work on their arguments alone, so they can be called in any order. Within a check the
 * order of the tests matters: the first condition that holds decides the entry. Absent input
 * usually has a meaning of its own, such as skipped or a failed probe, and is not treated as zero.
 */
#include "desktop/measurements/diagnostics.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/base/exe_names.hpp"
#include "core/base/json/json.hpp"

namespace diagnostics {
namespace {

// Indexed by the numeric value of CheckStatus, so the order here must follow the enum's; a new
// status needs its name at the same position.
constexpr std::string_view kStatusNames[] = {"ok", "problem", "warning", "skipped"};

// The detail is owned by the entry, but id and action stay views: whatever is passed must outlive
// the check, as string literals do.
DiagnosticCheck entry(std::string_view id, CheckStatus status, std::optional<std::string> detail = std::nullopt,
                      std::optional<std::string_view> action = std::nullopt) {
  return {.id = id, .status = status, .detail = std::move(detail), .action = action};
}

std::string joined(std::span<const std::string> names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::vector<std::string> missing_core_files(const std::filesystem::path& cores, settings::EngineKind engine) {
  std::vector<std::string> names = {exe_names::exe_file("xray"), exe_names::exe_file("sing-box"), "geoip.dat",
                                    "geosite.dat"};
  if (engine == settings::EngineKind::mihomo) names.push_back(exe_names::exe_file("mihomo"));
  std::vector<std::string> missing;
  for (auto& name : names) {
    // Missing when its metadata cannot be read, whatever the reason.
    std::error_code error;
    (void)std::filesystem::status(cores / name, error);
    // Only the metadata read counts; type, size and content are not looked at.
    if (error) missing.push_back(std::move(name));
  }
  return missing;
}

DiagnosticCheck cores_check(std::span<const std::string> missing) {
  if (missing.empty()) return entry("cores", CheckStatus::ok);
  return entry("cores", CheckStatus::problem, joined(missing), "reinstall");
}

// Shares its id and repair with a failed query in direct_dns_check, so the interface sees the same
// check whether the text or the server was at fault.
DiagnosticCheck direct_dns_unparsed(std::string_view text, std::string_view refusal) {
  return entry("direct_dns", CheckStatus::problem, fmt::format("{}: {}", text, refusal), "pick_dns");
}

// `failure` is read only when there is no time.
DiagnosticCheck direct_dns_check(std::string_view text, std::optional<std::uint32_t> milliseconds,
                                 std::string_view failure) {
  if (milliseconds) return entry("direct_dns", CheckStatus::ok, fmt::format("{} · {} ms", text, *milliseconds));
  return entry("direct_dns", CheckStatus::problem, fmt::format("{} — {}", text, failure), "pick_dns");
}

DiagnosticCheck clock_check(std::optional<std::int64_t> offset_ms) {
  if (!offset_ms) return entry("clock", CheckStatus::skipped, "unknown");
  // Whole seconds toward zero, written as {fmt} writes any signed 64-bit value.
  std::string seconds = fmt::format("{}", *offset_ms / 1000);
  // Negating the lowest 64-bit value as a signed number would overflow; subtracting from zero in
  // unsigned arithmetic gives the right magnitude for it too.
  const std::uint64_t magnitude = *offset_ms < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(*offset_ms)
                                                 : static_cast<std::uint64_t>(*offset_ms);
  // The limits apply to milliseconds, not to the cut seconds: -19,999 is ok with detail "-19",
  // -20,000 is a warning with "-20", and 60,000 is a problem with "60".
  if (magnitude < 20'000) return entry("clock", CheckStatus::ok, std::move(seconds));
  return entry("clock", magnitude < 60'000 ? CheckStatus::warning : CheckStatus::problem, std::move(seconds),
               "time_settings");
}

DiagnosticCheck subscription_check(const SubscriptionFacts& facts, std::uint64_t now_ms) {
  const std::string count = std::to_string(facts.locations);
  // Without a link there is nothing to refresh or renew, so neither entry offers a repair, and
  // expiry and last error are not consulted.
  if (!facts.has_url) {
    if (facts.locations == 0) return entry("subscription", CheckStatus::problem, "none");
    return entry("subscription", CheckStatus::ok, count);
  }
  // Zero and negative expiries count as no expiry. An expired subscription is reported ahead of an
  // empty list, and an empty list ahead of the last error.
  if (facts.expire && *facts.expire > 0) {
    // A provider may send any 64-bit number: one beyond the millisecond range is far away.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The bound is tested before multiplying, because the product could overflow: 1,700,000,000 s
    // becomes 1,700,000,000,000 ms, while anything above kMax / 1000 is held at kMax.
    const std::int64_t expire_ms = *facts.expire > kMax / 1000 ? kMax : *facts.expire * 1000;
    if (static_cast<std::uint64_t>(expire_ms) < now_ms)
      return entry("subscription", CheckStatus::problem, "expired", "renew");
  }
  if (facts.locations == 0) return entry("subscription", CheckStatus::problem, "empty", "refresh");
  // Only a warning, since the list still has locations to connect to.
  if (facts.last_error) return entry("subscription", CheckStatus::warning, *facts.last_error, "refresh");
  return entry("subscription", CheckStatus::ok, count);
}

// Rights are a problem only when the mode is not the system proxy, the process is not elevated and
// no service stands in. The service has to be both chosen and running; either one alone is not
// enough.
DiagnosticCheck admin_check(bool elevated, settings::ConnectionMode mode, bool use_service, bool service_running) {
  if (elevated) return entry("admin", CheckStatus::ok);
  if (mode == settings::ConnectionMode::system_proxy) return entry("admin", CheckStatus::skipped);
  if (use_service && service_running) return entry("admin", CheckStatus::ok, "service");
  return entry("admin", CheckStatus::problem, std::nullopt, "relaunch_admin");
}

DiagnosticCheck conflicts_check(std::vector<std::string> names) {
  // unique drops only neighbouring repeats, hence the sort first: "xray.exe", "happ.exe",
  // "xray.exe" gives "happ.exe, xray.exe". The comparison is case-sensitive, so "Xray.exe" would
  // stay as a second name.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return entry("conflicts", CheckStatus::ok);
  return entry("conflicts", CheckStatus::warning, joined(names));
}

DiagnosticCheck connection_check(connection_status::ConnectionState state, std::optional<std::string> location) {
  using connection_status::ConnectionState;
  if (state == ConnectionState::connected) return entry("connection", CheckStatus::ok, std::move(location));
  if (state == ConnectionState::error) return entry("connection", CheckStatus::problem, std::nullopt, "connect");
  // Every state other than connected and error lands here, including a connection still being
  // made.
  return entry("connection", CheckStatus::warning, std::nullopt, "connect");
}

DiagnosticCheck mode_check(bool tun, std::uint16_t system_proxy_port, const std::optional<std::string>& current) {
  if (tun) return entry("mode", CheckStatus::ok, "tun");
  // Off and unreadable look alike here, and "-" stands in the detail for both.
  if (!current) return entry("mode", CheckStatus::problem, "-", "reconnect");
  if (*current == fmt::format("127.0.0.1:{}", system_proxy_port)) return entry("mode", CheckStatus::ok, "system_proxy");
  return entry("mode", CheckStatus::problem, *current, "reconnect");
}

DiagnosticCheck adapter_check(bool tun, bool tunnel_up) {
  if (!tun) return entry("adapter", CheckStatus::skipped, "system_proxy");
  if (tunnel_up) return entry("adapter", CheckStatus::ok);
  return entry("adapter", CheckStatus::problem, std::nullopt, "reconnect");
}

DiagnosticCheck traffic_check(std::optional<std::uint32_t> milliseconds) {
  if (milliseconds) return entry("traffic", CheckStatus::ok, fmt::format("{} ms", *milliseconds));
  return entry("traffic", CheckStatus::problem, std::nullopt, "other_node");
}

DiagnosticCheck leak_check(bool tun, std::optional<std::string_view> bypass,
                           const std::optional<std::vector<std::string>>& leaking) {
  // The three reasons to skip come before the result, so a probe that bypasses the tunnel can
  // never be reported as a leak. An absent list means undecided, an empty one means no family
  // leaked.
  if (!tun) return entry("leak", CheckStatus::skipped, "system_proxy");
  if (bypass) return entry("leak", CheckStatus::skipped, std::string(*bypass));
  if (!leaking) return entry("leak", CheckStatus::skipped, "unavailable");
  if (leaking->empty()) return entry("leak", CheckStatus::ok);
  return entry("leak", CheckStatus::problem, joined(*leaking), "reconnect");
}

DiagnosticCheck skipped(std::string_view id) { return entry(id, CheckStatus::skipped); }

void write_checks(json::Writer& out, std::span<const DiagnosticCheck> checks) {
  out.begin_array();
  for (const auto& check : checks) {
    out.begin_object();
    out.key("id");
    out.string(check.id);
    out.key("status");
    out.string(kStatusNames[static_cast<std::size_t>(check.status)]);
    out.key("detail");
    if (check.detail)
      out.string(*check.detail);
    else
      out.null();
    out.key("action");
    if (check.action)
      out.string(*check.action);
    else
      out.null();
    out.end_object();
  }
  out.end_array();
}

}  // namespace diagnostics
