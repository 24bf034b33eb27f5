#pragma once
// The kill switch's filter set: one dynamic filter-engine session with our sublayer, the permit
// and block filters that keep all traffic inside the tunnel, and their replacement and removal in
// single transactions, so a failed change never opens a hole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/firewall.hpp"
#include "service/base/lanvpn.hpp"
#include "service/base/service_error.hpp"
#include "service/state/log_ring.hpp"

namespace svc_state {

// The session and the ids of the filters in place, in the order they were added.
struct WfpSession {
  platform::FwpEngineHandle engine = 0;
  std::vector<std::uint64_t> filter_ids;
};

// Everything one filter build needs.
struct KillSwitchContext {
  std::optional<std::uint64_t> tunnel_luid;
  std::vector<std::string> own_programs;  // Windows paths
  std::vector<std::string> allow_dns;     // address texts
  std::vector<svc_base::AdapterId> lan_vpn_adapters;
  std::optional<std::uint32_t> tunnel_index;
  bool allow_lan = false;
};

// The options of a build that come from the kill-switch request.
struct KillSwitchOptions {
  std::vector<std::string> allow_dns;
  std::vector<svc_base::LanVpnKind> lan_vpns;
  bool allow_lan = false;
};

inline constexpr std::string_view kBrand = "Q58";
inline constexpr std::string_view kFilterSessionName = "Q58 VPN kill switch";
inline constexpr std::uint32_t kTxnWaitMs = 10'000;
inline constexpr platform::Guid kSublayerKey{
    0xA3F38FDF, 0xDF65, 0x4F9F, {0xAB, 0x64, 0x23, 0x06, 0x74, 0xC7, 0x5A, 0x97}};
inline constexpr std::uint16_t kSublayerWeight = 0xFFFF;
inline constexpr std::uint8_t kPermitWeight = 15;
inline constexpr std::uint8_t kBlockWeight = 0;

// Layers in the order filters are added.
inline constexpr platform::FwpLayer kLayers[] = {
    platform::FwpLayer::AleAuthConnectV4, platform::FwpLayer::AleAuthRecvAcceptV4,
    platform::FwpLayer::AleAuthConnectV6, platform::FwpLayer::AleAuthRecvAcceptV6,
    platform::FwpLayer::IpForwardV4,      platform::FwpLayer::IpForwardV6,
};

enum class Family : std::uint8_t { V4, V6 };

struct LanRanges {
  std::vector<platform::V4AddrMask> v4;
  std::vector<platform::V6AddrPrefix> v6;
};
// 10/8, 172.16/12, 192.168/16, 169.254/16, 224/4; fe80::/10, ff00::/8. No unique-local IPv6.
LanRanges lan_ranges();

// One equal match per element of the family's list, all on `field`.
std::vector<platform::FwpCondition> address_conditions(platform::FwpField field, Family family,
                                                       std::span<const platform::V4AddrMask> v4,
                                                       std::span<const platform::V6AddrPrefix> v6);

// Ok for status 0, else "<call>: 0x<status in 8 upper-case hex digits>".
std::expected<void, svc_base::ServiceError> wfp_check(std::string_view call, std::uint32_t status);

// Opens the engine with the dynamic session and adds the sublayer; a refused sublayer closes the
// engine again. The error is the failed call's text.
std::expected<WfpSession, svc_base::ServiceError> open_wfp_session(platform::Firewall& firewall);
// Closes the session's engine, which takes the sublayer and every filter with it.
void close_wfp_session(platform::Firewall& firewall, WfpSession& session);

// Adds one filter "Q58: <rule>" to our sublayer. A failure is "<rule>: 0x<status>".
std::expected<std::uint64_t, svc_base::ServiceError> add_wfp_filter(platform::Firewall& firewall,
                                                                    platform::FwpEngineHandle engine,
                                                                    platform::FwpLayer layer, std::string_view rule,
                                                                    platform::FwpAction action, std::uint8_t weight,
                                                                    std::vector<platform::FwpCondition> conditions);

// The two neighbour-discovery permits of one IPv6 layer (router, then neighbour); their ids are
// appended to `ids`.
std::expected<void, svc_base::ServiceError> add_ndp_filters(platform::Firewall& firewall,
                                                            platform::FwpEngineHandle engine, platform::FwpLayer layer,
                                                            std::vector<std::uint64_t>& ids);

// Application identifiers, given back to the engine when the holder goes.
class AppIds {
 public:
  AppIds(platform::Firewall& firewall, std::vector<platform::FwpAppId> ids)
      : firewall_(&firewall), ids_(std::move(ids)) {}
  AppIds(AppIds&& other) noexcept : firewall_(other.firewall_), ids_(std::move(other.ids_)) { other.ids_.clear(); }
  AppIds(const AppIds&) = delete;
  AppIds& operator=(const AppIds&) = delete;
  AppIds& operator=(AppIds&&) = delete;
  ~AppIds();
  const std::vector<platform::FwpAppId>& ids() const { return ids_; }

 private:
  platform::Firewall* firewall_;
  std::vector<platform::FwpAppId> ids_;
};

// The identifiers of the paths that exist and that the engine names; others are skipped silently.
AppIds core_app_ids(platform::Firewall& firewall, std::span<const std::string> paths);

// Replaces the session's filters by the set the context calls for, in one transaction. On failure
// the previous set and id list stay. The error is the failed call's (or rule's) text.
std::expected<void, svc_base::ServiceError> build_kill_switch_filters(platform::Firewall& firewall, WfpSession& session,
                                                                      const KillSwitchContext& context);
// Removes every filter of the session in one transaction and empties the list.
std::expected<void, svc_base::ServiceError> delete_kill_switch_filters(platform::Firewall& firewall,
                                                                       WfpSession& session);

// What gathering a context looks at.
struct ContextProbes {
  platform::InterfaceTable& interfaces;
  platform::ServiceManager& services;
  // Receives a service log message without the "[service] " prefix (ring_logger adds it).
  LogFn log;
  // Where the LAN-VPN services' Windows paths are found.
  const std::filesystem::path& drive_root;
};

// Own programs (the engines in `cores_folder`, then the client), the LAN-VPN detection of the
// requested kinds, the tunnel's interface index, and the options.
KillSwitchContext kill_switch_context(const ContextProbes& probes, std::string_view cores_folder,
                                      const KillSwitchOptions& options, const std::optional<std::string>& client_exe,
                                      std::optional<std::uint64_t> tunnel_luid);

// The programs that bypass the tunnel: the engines in `cores_folder`, then the client.
std::vector<std::string> core_exe_paths(std::string_view cores_folder, const std::optional<std::string>& client_exe);

}  // namespace svc_state
