#pragma once
// The Windows repairs both programs know by name: the desktop program offers and requests them,
// the service runs them (pipe request and verb). One table, so the two can never disagree on a
// name. Beside it the arguments of netsh.exe that set TCP window auto-tuning back to normal,
// which the service runs for its request and the desktop program runs itself when the service
// cannot.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace repair_fix {

// Declared in the order of their names' table; the JSON and command-line form is the name.
enum class RepairFix : std::uint8_t { winsock_reset, winhttp_proxy_reset, dns_flush, time_resync };
inline constexpr std::string_view kRepairFixNames[] = {"winsock_reset", "winhttp_proxy_reset", "dns_flush",
                                                       "time_resync"};
constexpr std::span<const std::string_view> names_of(RepairFix) { return kRepairFixNames; }

constexpr std::string_view name(RepairFix fix) { return kRepairFixNames[static_cast<std::size_t>(fix)]; }

// The fix of exactly that name (case matters, nothing trimmed); none for any other text.
constexpr std::optional<RepairFix> from_name(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kRepairFixNames); ++i)
    if (kRepairFixNames[i] == text) return static_cast<RepairFix>(i);
  return std::nullopt;
}

// Only the DNS flush needs no administrator: it never goes to the service.
constexpr bool needs_service(RepairFix fix) { return fix != RepairFix::dns_flush; }

// netsh.exe's arguments for TCP window auto-tuning back to normal, in order.
inline constexpr std::array<std::string_view, 5> kTcpTuningArgs = {"int", "tcp", "set", "global",
                                                                   "autotuninglevel=normal"};

}  // namespace repair_fix
