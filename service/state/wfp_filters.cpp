/*
 * Turns the kill switch's options into Windows Filtering Platform filters and swaps them in as one
 * set. kill_switch_context gathers programs, adapters and the tunnel's identity;
 * build_kill_switch_filters prepares that input, then walks the layers and adds each table row
 * whose condition for use holds. Rows are permits for narrow kinds of traffic plus one block
 * without conditions per layer. A WfpSession must be opened first, since it owns the engine
 * handle, the sublayer the filters go into and the ids needed to delete them at the next change.
 */
#include "service/state/wfp_filters.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/exe_names.hpp"
#include "core/base/ip.hpp"

namespace svc_state {
namespace {

using platform::FwpAction;
using platform::FwpCondition;
using platform::FwpField;
using platform::FwpLayer;
using platform::FwpMatch;
using platform::V4AddrMask;
using platform::V6AddrPrefix;
using Conditions = std::vector<FwpCondition>;

constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kIcmpV6 = 58;
constexpr std::uint32_t kFlagIsLoopback = 0x1;

// Everything not listed counts as IPv4, so a further IPv6 layer must be added here or its filters
// would get IPv4 addresses.
Family family_of(FwpLayer layer) {
  switch (layer) {
    case FwpLayer::AleAuthConnectV6:
    case FwpLayer::AleAuthRecvAcceptV6:
    case FwpLayer::IpForwardV6: return Family::V6;
    default: return Family::V4;
  }
}

// The accept and forward layers both count as not outbound.
bool outbound(FwpLayer layer) { return layer == FwpLayer::AleAuthConnectV4 || layer == FwpLayer::AleAuthConnectV6; }

// The text must be a valid address, as the parse result is used without a check; the callers here
// pass literals.
V6AddrPrefix v6(std::string_view text, std::uint8_t prefix) {
  return V6AddrPrefix{ip::parse_address(text)->bytes, prefix};
}

std::uint32_t v4_host_order(const ip::Address& a) {
  return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) | (std::uint32_t{a.bytes[2]} << 8) |
         std::uint32_t{a.bytes[3]};
}

// The engine treats conditions of one filter on the same field as alternatives, while conditions
// on different fields must all hold. The rows below rely on this to cover several programs,
// adapters or addresses with one filter.
FwpCondition eq(FwpField field, platform::FwpValue value) {
  return FwpCondition{field, FwpMatch::Equal, std::move(value)};
}
FwpCondition protocol(std::uint8_t p) { return eq(FwpField::IpProtocol, p); }
// On ICMP the local-port field carries the ICMP type.
FwpCondition icmp_type(std::uint16_t t) { return eq(FwpField::IpLocalPort, t); }

// What the rows read, prepared once per build.
struct BuildInput {
  // Both references are borrowed, so the context and the application ids must outlive the build.
  const KillSwitchContext& context;
  const AppIds& app_ids;
  std::vector<V4AddrMask> dns_v4;
  std::vector<V6AddrPrefix> dns_v6;
  LanRanges lan;
};

// When a row is added.
enum class When : std::uint8_t { Always, OwnPrograms, Ipv6Layer, AllowLan, DnsOfLayer, Tunnel, TunnelIndex, LanVpn };

// The condition function is a plain pointer, so everything a row depends on has to come through
// BuildInput and the layer.
struct Rule {
  std::string_view name;
  When when;
  FwpAction action;
  Conditions (*conditions)(const BuildInput&, FwpLayer);
};

// Guards the condition functions. A filter without conditions matches all traffic, so a permit row
// whose list would come out empty must be left out, and rows that read an optional are added only
// when it has a value.
bool applies(When when, const BuildInput& in, FwpLayer layer) {
  const KillSwitchContext& c = in.context;
  switch (when) {
    case When::Always: return true;
    case When::OwnPrograms: return !in.app_ids.ids().empty();
    case When::Ipv6Layer: return family_of(layer) == Family::V6;
    case When::AllowLan: return c.allow_lan;
    case When::DnsOfLayer:
      // The layer's own family must have a server. With only IPv4 servers, an IPv6 row would keep
      // just its port and protocol conditions and permit DNS to any address.
      return outbound(layer) && (family_of(layer) == Family::V4 ? !in.dns_v4.empty() : !in.dns_v6.empty());
    case When::Tunnel: return c.tunnel_luid.has_value();
    // The LUID may be known while the lookup of its index failed, so both are tested.
    case When::TunnelIndex: return c.tunnel_luid.has_value() && c.tunnel_index.has_value();
    case When::LanVpn: return !c.lan_vpn_adapters.empty();
  }
  return false;
}

// Matches all traffic of a layer, which is why only the block rows use it.
Conditions none(const BuildInput&, FwpLayer) { return {}; }

// All programs share one field, so a match with any one of them is enough.
Conditions own_cores(const BuildInput& in, FwpLayer) {
  Conditions out;
  for (const platform::FwpAppId& id : in.app_ids.ids()) out.push_back(eq(FwpField::AleAppId, id.bytes));
  return out;
}

Conditions loopback(const BuildInput&, FwpLayer) {
  return {FwpCondition{FwpField::Flags, FwpMatch::FlagsAllSet, kFlagIsLoopback}};
}

// The client and server ports are 68 and 67 for IPv4, 546 and 547 for IPv6. Protocol, local port
// and remote port are different fields, so all three must match.
Conditions dhcp(const BuildInput&, FwpLayer layer) {
  const bool v4 = family_of(layer) == Family::V4;
  const auto port = [](unsigned p) { return static_cast<std::uint16_t>(p); };
  return {protocol(kUdp), eq(FwpField::IpLocalPort, port(v4 ? 68 : 546)),
          eq(FwpField::IpRemotePort, port(v4 ? 67 : 547))};
}

Conditions ndp_router(const BuildInput&, FwpLayer layer) {
  // Solicitations go out to all routers; advertisements and redirects come from link-local.
  if (outbound(layer)) return {protocol(kIcmpV6), eq(FwpField::IpRemoteAddress, v6("ff02::2", 128)), icmp_type(133)};
  // The two types are alternatives on one field, while the protocol and the link-local source must
  // match as well.
  return {protocol(kIcmpV6), eq(FwpField::IpRemoteAddress, v6("fe80::", 10)), icmp_type(134), icmp_type(137)};
}

// Types 135 and 136 are solicitation and advertisement. No address is required, because neighbour
// discovery uses unicast as well as multicast addresses.
Conditions ndp_neighbour(const BuildInput&, FwpLayer) { return {protocol(kIcmpV6), icmp_type(135), icmp_type(136)}; }

Conditions lan(const BuildInput& in, FwpLayer layer) {
  return address_conditions(FwpField::IpRemoteAddress, family_of(layer), in.lan.v4, in.lan.v6);
}

// Reads as: one of the servers, and port 53, and UDP or TCP. Two IPv4 servers give 2 + 1 + 2 = 5
// conditions in a single filter.
Conditions direct_dns(const BuildInput& in, FwpLayer layer) {
  Conditions out = address_conditions(FwpField::IpRemoteAddress, family_of(layer), in.dns_v4, in.dns_v6);
  out.push_back(eq(FwpField::IpRemotePort, std::uint16_t{53}));
  out.push_back(protocol(kUdp));
  out.push_back(protocol(kTcp));
  return out;
}

// The optional has a value here because the row is added only under When::Tunnel.
Conditions tunnel(const BuildInput& in, FwpLayer) { return {eq(FwpField::IpLocalInterface, *in.context.tunnel_luid)}; }

Conditions lan_vpn_adapters(const BuildInput& in, FwpLayer) {
  Conditions out;
  for (const svc_base::AdapterId& a : in.context.lan_vpn_adapters)
    out.push_back(eq(FwpField::IpLocalInterface, a.luid));
  return out;
}

Conditions into_tunnel(const BuildInput& in, FwpLayer) {
  return {eq(FwpField::IpForwardInterface, *in.context.tunnel_luid)};
}

// The source side is matched by interface index, not by LUID, so this row needs the index that the
// other tunnel rows do without.
Conditions from_tunnel(const BuildInput& in, FwpLayer) {
  return {eq(FwpField::SourceInterfaceIndex, *in.context.tunnel_index)};
}

Conditions forwarding_to_lan(const BuildInput& in, FwpLayer layer) {
  return address_conditions(FwpField::IpDestinationAddress, family_of(layer), in.lan.v4, in.lan.v6);
}

Conditions into_lan_vpn(const BuildInput& in, FwpLayer) {
  Conditions out;
  for (const svc_base::AdapterId& a : in.context.lan_vpn_adapters)
    out.push_back(eq(FwpField::IpForwardInterface, a.luid));
  return out;
}

// Any listed adapter as source, together with any LAN range as destination. Two adapters at the
// IPv4 layer give 2 + 5 = 7 conditions.
Conditions from_lan_vpn_to_lan(const BuildInput& in, FwpLayer layer) {
  Conditions out;
  for (const svc_base::AdapterId& a : in.context.lan_vpn_adapters)
    out.push_back(eq(FwpField::SourceInterfaceIndex, a.index));
  // The loop keeps the returned temporary vector alive, so its elements can be moved out.
  for (FwpCondition& c : forwarding_to_lan(in, layer)) out.push_back(std::move(c));
  return out;
}

// The two neighbour-discovery rows are named constants because add_ndp_filters uses them outside
// the table as well.
constexpr Rule kNdpRouter{"permit NDP (router)", When::Ipv6Layer, FwpAction::Permit, ndp_router};
constexpr Rule kNdpNeighbour{"permit NDP (neighbour)", When::Ipv6Layer, FwpAction::Permit, ndp_neighbour};

// Layers 1 to 4, in this order; then the forward layers.
constexpr Rule kConnectionRules[] = {
    {"permit own cores", When::OwnPrograms, FwpAction::Permit, own_cores},
    {"permit loopback", When::Always, FwpAction::Permit, loopback},
    {"permit DHCP", When::Always, FwpAction::Permit, dhcp},
    kNdpRouter,
    kNdpNeighbour,
    {"permit LAN", When::AllowLan, FwpAction::Permit, lan},
    {"permit direct DNS", When::DnsOfLayer, FwpAction::Permit, direct_dns},
    {"permit tunnel", When::Tunnel, FwpAction::Permit, tunnel},
    {"permit LAN VPN adapters", When::LanVpn, FwpAction::Permit, lan_vpn_adapters},
    {"block everything else", When::Always, FwpAction::Block, none},
};

// With no tunnel, no LAN access and no LAN-VPN adapters, only the block row remains and nothing is
// forwarded.
constexpr Rule kForwardRules[] = {
    {"permit forwarding into tunnel", When::Tunnel, FwpAction::Permit, into_tunnel},
    {"permit forwarding from tunnel", When::TunnelIndex, FwpAction::Permit, from_tunnel},
    {"permit forwarding to LAN", When::AllowLan, FwpAction::Permit, forwarding_to_lan},
    {"permit forwarding into LAN VPN", When::LanVpn, FwpAction::Permit, into_lan_vpn},
    // Whatever allowLan says: the LAN-VPN product routes between its network and the LAN.
    {"permit forwarding from LAN VPN to LAN", When::LanVpn, FwpAction::Permit, from_lan_vpn_to_lan},
    {"block other forwarding", When::Always, FwpAction::Block, none},
};

// Precedence comes from the weight and not from the order of the rows: within a sublayer the
// heavier filter is considered first. The permit weight must stay above the block weight, or the
// row without conditions would win over every exception.
std::uint8_t weight_of(FwpAction action) { return action == FwpAction::Permit ? kPermitWeight : kBlockWeight; }

std::expected<void, svc_base::ServiceError> add_rule(platform::Firewall& firewall, platform::FwpEngineHandle engine,
                                                     FwpLayer layer, const Rule& rule, const BuildInput& in,
                                                     std::vector<std::uint64_t>& ids) {
  auto id = add_wfp_filter(firewall, engine, layer, rule.name, rule.action, weight_of(rule.action),
                           rule.conditions(in, layer));
  if (!id) return std::unexpected(std::move(id).error());
  // Only a filter that was really added leaves an id, so the list matches what the engine holds.
  ids.push_back(*id);
  return {};
}

// Stops at the first failure with the earlier ids still in `ids`; the caller drops them by
// aborting. With every option off and no program found, an IPv4 connection layer gets loopback,
// DHCP and the block, and an IPv6 one also the two NDP rows.
std::expected<void, svc_base::ServiceError> add_filter_set(platform::Firewall& firewall,
                                                           platform::FwpEngineHandle engine, const BuildInput& in,
                                                           std::vector<std::uint64_t>& ids) {
  for (const FwpLayer layer : kLayers) {
    const bool forward = layer == FwpLayer::IpForwardV4 || layer == FwpLayer::IpForwardV6;
    // The tables have different lengths and so different types; spans give both branches a common
    // one.
    for (const Rule& rule : forward ? std::span<const Rule>(kForwardRules) : std::span<const Rule>(kConnectionRules)) {
      if (!applies(rule.when, in, layer)) continue;
      if (auto added = add_rule(firewall, engine, layer, rule, in, ids); !added) return added;
    }
  }
  return {};
}

// Ends a transaction that failed; the failure's own text is what the caller reports.
void abort_transaction(platform::Firewall& firewall, platform::FwpEngineHandle engine) {
  (void)firewall.transaction_abort(engine);
}

// Deletes the listed filters inside the open transaction; filters already gone are passed over.
std::expected<void, svc_base::ServiceError> delete_ids(platform::Firewall& firewall, platform::FwpEngineHandle engine,
                                                       const std::vector<std::uint64_t>& ids) {
  for (const std::uint64_t id : ids) {
    const std::uint32_t status = firewall.filter_delete_by_id(engine, id);
    // The goal is already reached for such a filter, while any other error ends the loop and lets
    // the caller abort.
    if (status == platform::kFwpFilterNotFound) continue;
    if (auto ok = wfp_check("FwpmFilterDeleteById0", status); !ok) return ok;
  }
  return {};
}

// "C:\App\cores" and "xray.exe" are joined with one backslash. An empty folder gives the bare
// name, not a path from the root.
std::string join_windows(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder.ends_with('\\') || folder.ends_with('/')) return fmt::format("{}{}", folder, name);
  return fmt::format("{}\\{}", folder, name);
}

}  // namespace

// The IPv4 entries are 10/8, 172.16/12, 192.168/16, link-local 169.254/16 and multicast 224/4; the
// IPv6 ones are link-local and multicast.
LanRanges lan_ranges() {
  constexpr struct {
    std::uint32_t address;
    unsigned prefix;
  } kV4[] = {{0x0A000000, 8}, {0xAC100000, 12}, {0xC0A80000, 16}, {0xA9FE0000, 16}, {0xE0000000, 4}};
  LanRanges out;
  // Prefix 12 shifts all ones left by 20 and gives 0xFFF00000. A prefix of 0 must not be put in
  // the table, because shifting a 32-bit value by 32 is undefined.
  for (const auto& r : kV4) out.v4.push_back({r.address, ~std::uint32_t{0} << (32 - r.prefix)});
  out.v6 = {v6("fe80::", 10), v6("ff00::", 8)};
  return out;
}

// Only the list of the asked family is read. If it is empty the result is empty too, and a permit
// built from that alone would match everything.
std::vector<FwpCondition> address_conditions(FwpField field, Family family, std::span<const V4AddrMask> v4,
                                             std::span<const V6AddrPrefix> v6s) {
  std::vector<FwpCondition> out;
  if (family == Family::V4)
    for (const V4AddrMask& a : v4) out.push_back(eq(field, a));
  else
    for (const V6AddrPrefix& a : v6s) out.push_back(eq(field, a));
  return out;
}

// Zero is success. A status of 5 from "FwpmEngineOpen0" reads "FwpmEngineOpen0: 0x00000005".
std::expected<void, svc_base::ServiceError> wfp_check(std::string_view call, std::uint32_t status) {
  if (status == 0) return {};
  return std::unexpected(svc_base::ServiceError{fmt::format("{}: 0x{:08X}", call, status)});
}

std::expected<WfpSession, svc_base::ServiceError> open_wfp_session(platform::Firewall& firewall) {
  // A dynamic session: the engine removes our sublayer and filters when the service ends or the
  // session closes, so no filter outlives the service.
  const platform::FwpSessionSpec spec{true, kTxnWaitMs, std::string(kFilterSessionName)};
  WfpSession session;
  if (auto ok = wfp_check("FwpmEngineOpen0", firewall.engine_open(spec, session.engine)); !ok)
    return std::unexpected(std::move(ok).error());
  // Must exist before the first filter, since each filter names it by this key.
  const platform::FwpSublayer sublayer{kSublayerKey, std::string(kFilterSessionName), kSublayerWeight};
  if (auto ok = wfp_check("FwpmSubLayerAdd0", firewall.sublayer_add(session.engine, sublayer)); !ok) {
    (void)firewall.engine_close(session.engine);
    // The handle was closed just above because the caller receives no session through which it
    // could do so.
    return std::unexpected(std::move(ok).error());
  }
  return session;
}

// The engine drops a dynamic session's filters by itself, so only the list of ids is cleared. The
// handle keeps its old value and must not be used afterwards.
void close_wfp_session(platform::Firewall& firewall, WfpSession& session) {
  (void)firewall.engine_close(session.engine);
  session.filter_ids.clear();
}

std::expected<std::uint64_t, svc_base::ServiceError> add_wfp_filter(platform::Firewall& firewall,
                                                                    platform::FwpEngineHandle engine, FwpLayer layer,
                                                                    std::string_view rule, FwpAction action,
                                                                    std::uint8_t weight,
                                                                    std::vector<FwpCondition> conditions) {
  platform::FwpFilter filter;
  filter.layer = layer;
  filter.sublayer = kSublayerKey;
  filter.display_name = fmt::format("{}: {}", kBrand, rule);
  filter.weight = weight;
  filter.action = action;
  filter.conditions = std::move(conditions);
  std::uint64_t id = 0;
  // The rule's name stands where other errors carry the call's name, so a failure tells which row
  // was refused.
  if (auto ok = wfp_check(rule, firewall.filter_add(engine, filter, id)); !ok)
    return std::unexpected(std::move(ok).error());
  return id;
}

// Adds both NDP rows to a layer without consulting applies, so the caller must pass an IPv6 layer.
// It opens no transaction and appends the new ids to the caller's list.
std::expected<void, svc_base::ServiceError> add_ndp_filters(platform::Firewall& firewall,
                                                            platform::FwpEngineHandle engine, FwpLayer layer,
                                                            std::vector<std::uint64_t>& ids) {
  const KillSwitchContext none_context;
  const AppIds no_ids(firewall, {});
  // Empty input is enough because neither NDP row reads any of it.
  const BuildInput in{none_context, no_ids, {}, {}, {}};
  for (const Rule* rule : {&kNdpRouter, &kNdpNeighbour})
    if (auto added = add_rule(firewall, engine, layer, *rule, in, ids); !added) return added;
  return {};
}

// The ids came from the firewall and go back to it, so it must outlive this object.
AppIds::~AppIds() {
  for (platform::FwpAppId& id : ids_) firewall_->free_app_id(id);
}

// The result can be shorter than `paths`, so positions in the two lists do not correspond. The
// returned object takes over the ids and frees them.
AppIds core_app_ids(platform::Firewall& firewall, std::span<const std::string> paths) {
  std::vector<platform::FwpAppId> ids;
  for (const std::string& path : paths) {
    platform::FwpAppId id;
    // A missing program just loses its exception; the engine checks the file itself.
    if (firewall.app_id_from_file_name(path, id) == 0) ids.push_back(std::move(id));
  }
  return AppIds(firewall, std::move(ids));
}

std::expected<void, svc_base::ServiceError> build_kill_switch_filters(platform::Firewall& firewall, WfpSession& session,
                                                                      const KillSwitchContext& context) {
  // Looked up before the transaction opens and held until the function returns, so the ids are
  // still valid while the filters are added.
  const AppIds app_ids = core_app_ids(firewall, context.own_programs);
  BuildInput in{context, app_ids, {}, {}, lan_ranges()};
  // Servers are sorted by family, because each layer takes addresses of one family only. Prefix
  // 128 and mask 0xFFFFFFFF both stand for exactly one address.
  for (const std::string& text : context.allow_dns) {
    const auto address = ip::parse_address(text);
    if (!address) continue;  // the request's validation refuses these first
    if (address->v6)
      in.dns_v6.push_back({address->bytes, 128});
    else
      in.dns_v4.push_back({v4_host_order(*address), 0xFFFFFFFF});
  }

  // One transaction: the old set goes and the new one comes together, or nothing changes.
  if (auto ok = wfp_check("FwpmTransactionBegin0", firewall.transaction_begin(session.engine)); !ok) return ok;
  // On failure the session's list stays as it was: the abort brings the old filters back, and
  // their ids are still needed for the next attempt.
  if (auto deleted = delete_ids(firewall, session.engine, session.filter_ids); !deleted) {
    abort_transaction(firewall, session.engine);
    return deleted;
  }
  // New ids are collected apart from the old ones until the commit has decided which set exists.
  std::vector<std::uint64_t> ids;
  if (auto added = add_filter_set(firewall, session.engine, in, ids); !added) {
    abort_transaction(firewall, session.engine);
    return added;
  }
  if (auto ok = wfp_check("FwpmTransactionCommit0", firewall.transaction_commit(session.engine)); !ok) {
    abort_transaction(firewall, session.engine);
    return ok;
  }
  // Only now has the old set gone, so only now may its ids be forgotten.
  session.filter_ids = std::move(ids);
  return {};
}

// Removes the filters but keeps the session and its sublayer open, so a later build can use them
// again. As in the build, a failure leaves both the filters and the list of ids unchanged.
std::expected<void, svc_base::ServiceError> delete_kill_switch_filters(platform::Firewall& firewall,
                                                                       WfpSession& session) {
  if (auto ok = wfp_check("FwpmTransactionBegin0", firewall.transaction_begin(session.engine)); !ok) return ok;
  if (auto deleted = delete_ids(firewall, session.engine, session.filter_ids); !deleted) {
    abort_transaction(firewall, session.engine);
    return deleted;
  }
  if (auto ok = wfp_check("FwpmTransactionCommit0", firewall.transaction_commit(session.engine)); !ok) {
    abort_transaction(firewall, session.engine);
    return ok;
  }
  session.filter_ids.clear();
  return {};
}

// Collects what the build needs and changes no filter itself. Programs are listed by path without
// checking that they exist; core_app_ids later passes over those without an id.
KillSwitchContext kill_switch_context(const ContextProbes& probes, std::string_view cores_folder,
                                      const KillSwitchOptions& options, const std::optional<std::string>& client_exe,
                                      std::optional<std::uint64_t> tunnel_luid) {
  KillSwitchContext context;
  for (const std::string_view engine : {"sing-box", "xray", "mihomo"})
    context.own_programs.push_back(join_windows(cores_folder, exe_names::exe_file(engine)));
  if (client_exe) context.own_programs.push_back(*client_exe);

  // Detection runs only when the options name a LAN VPN. Otherwise the adapter list stays empty
  // and the When::LanVpn rows are left out.
  if (!options.lan_vpns.empty()) {
    svc_base::LanVpnDetection found =
        svc_base::detect_lan_vpns(options.lan_vpns, {probes.interfaces, probes.services, probes.drive_root});
    for (std::string& exe : found.service_executables) context.own_programs.push_back(std::move(exe));
    context.lan_vpn_adapters = std::move(found.adapters);
    if (probes.log) probes.log(fmt::format("kill switch LAN VPN exceptions: {}", fmt::join(found.report, ", ")));
  }

  context.tunnel_luid = tunnel_luid;
  if (tunnel_luid) {
    // A failed lookup costs only the row for forwarding from the tunnel. The other tunnel rows go
    // by LUID and are still added.
    auto index = probes.interfaces.luid_to_index(*tunnel_luid);
    if (index)
      context.tunnel_index = *index;
    else if (probes.log)
      probes.log("tunnel adapter index not found, forwarded replies from the tunnel are blocked");
  }
  context.allow_dns = options.allow_dns;
  context.allow_lan = options.allow_lan;
  return context;
}

// Lists the same engines as kill_switch_context, in another order and without LAN-VPN services.
// The client, when known, comes last.
std::vector<std::string> core_exe_paths(std::string_view cores_folder, const std::optional<std::string>& client_exe) {
  std::vector<std::string> out;
  for (const std::string_view engine : {"xray", "sing-box", "mihomo"})
    out.push_back(join_windows(cores_folder, exe_names::exe_file(engine)));
  if (client_exe) out.push_back(*client_exe);
  return out;
}

}  // namespace svc_state
