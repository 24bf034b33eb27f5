/*
 * Keeps one set of firewall filters in a WFP session in step with the kill-switch options, the
 * engine's client program and the tunnel adapter. A build runs the same way on each path:
 * context_for gathers the input, build_kill_switch_filters puts the set into the session, then the
 * LAN VPN adapters and the Hyper-V block are brought up to date. Where both locks are held
 * together the engine lock is taken before the kill-switch lock, since mixed orders could
 * deadlock. So the watchers look under the kill-switch lock alone, let it go, then take both and
 * check again.
 */
#include "service/control/kill_switch.hpp"

#include <utility>
#include <vector>

#include "core/base/ascii.hpp"
#include "service/base/lanvpn.hpp"
#include "service/control/kill_switch_file.hpp"

namespace svc_control {

namespace {

// ConvertInterfaceAliasToLuid: the alias compared without ASCII case.
std::optional<std::uint64_t> tunnel_luid(svc_state::ServiceState& state) {
  // A missing interface table and one that cannot be read both count as adapter not found.
  if (!state.interfaces) return std::nullopt;
  auto rows = state.interfaces->rows();
  if (!rows) return std::nullopt;
  std::string wanted;
  ascii::lower_into(wanted, validate::kTunnelAlias);
  for (const platform::InterfaceRow& row : *rows)
    if (ascii::equals_lowered(row.alias, wanted)) return row.luid;
  return std::nullopt;
}

}  // namespace

TunnelAdapter wait_tunnel_adapter(svc_state::ServiceState& state, bool wait) {
  // Without `wait` the deadline is the present moment, so the loop looks once and returns. With
  // it, a start at 1,000 ms gives a deadline of 6,000 ms; the lookup stands before the deadline
  // check, so an adapter that shows up during the last sleep is still found.
  const std::int64_t deadline = state.clock->monotonic_ms() + (wait ? kAdapterWait.count() : 0);
  for (;;) {
    if (auto luid = tunnel_luid(state)) return {true, *luid};
    if (state.clock->monotonic_ms() >= deadline) return {};
    if (!service_sleep(state, kAdapterStep)) return {};
  }
}

namespace {

KillSwitchFailure failure(std::string message) {
  return KillSwitchFailure{std::move(message), error_codes::Code::kill_switch_failed};
}

std::vector<std::string> address_texts(const std::vector<ip::Address>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const ip::Address& address : addresses) texts.push_back(ip::to_string(address));
  return texts;
}

svc_state::KillSwitchContext context_for(svc_state::ServiceState& state, svc_state::KillSwitchOptions options,
                                         const std::optional<std::string>& client_exe,
                                         std::optional<std::uint64_t> tunnel_luid) {
  const svc_state::ContextProbes probes{*state.interfaces, *state.services,
                                        svc_state::ring_logger(state.lines, state.events),
                                        state.paths.machine.drive_root};
  return kill_switch_context(probes, state.paths.cores_dir, options, client_exe, tunnel_luid);
}

// The options the state holds, for a rebuild that brings no new request.
svc_state::KillSwitchOptions options_of(const svc_state::KillSwitchState& ks) {
  return svc_state::KillSwitchOptions{address_texts(ks.allow_dns), ks.lan_vpns, ks.allow_lan};
}

// What a watcher's rebuild takes from the engine: read under the engine lock that the caller
// keeps until the rebuild is done, so an engine that stops or starts meanwhile cannot leave the
// set with a tunnel permit it no longer has, or without the one it has. The adapter is looked
// up without waiting.
struct EngineView {
  // A reference into the locked engine state: the view must not outlive that lock.
  const std::optional<std::string>& client_exe;
  std::optional<std::uint64_t> tunnel_luid;
};

EngineView view_engine(svc_state::ServiceState& state, const svc_state::EngineState& engine) {
  // With no engine running there is no permit, even if an adapter still carries the alias.
  if (!engine.engine) return EngineView{engine.client_exe, std::nullopt};
  const TunnelAdapter adapter = wait_tunnel_adapter(state, false);
  return EngineView{engine.client_exe,
                    adapter.found ? std::optional<std::uint64_t>(adapter.luid) : std::nullopt};
}

// Our sublayer and the first and last filter still stand in the session.
bool filters_in_place(svc_state::ServiceState& state, const svc_state::KillSwitchState& ks) {
  // An empty id list counts as gone; the check also keeps front() and back() below from reading an
  // empty list.
  if (!ks.session || ks.session->filter_ids.empty()) return false;
  platform::Firewall& firewall = *state.firewall;
  const platform::FwpEngineHandle engine = ks.session->engine;
  platform::FwpSublayer sublayer;
  if (firewall.sublayer_get_by_key(engine, svc_state::kSublayerKey, sublayer) != 0) return false;
  platform::FwpFilter filter;
  if (firewall.filter_get_by_id(engine, ks.session->filter_ids.front(), filter) != 0) return false;
  return firewall.filter_get_by_id(engine, ks.session->filter_ids.back(), filter) == 0;
}

}  // namespace

bool service_sleep(svc_state::ServiceState& state, std::chrono::milliseconds ms) { return state.sleep->sleep(ms); }

void request_hyperv_block(svc_state::ServiceState& state, bool on, bool tunnel_permit) {
  // On with no permit asks for the block; on with a permit, or off, asks for its end. Without
  // `hyperv` in the state nothing is asked.
  if (state.hyperv) state.hyperv->want_block(on && !tunnel_permit);
}

std::expected<bool, KillSwitchFailure> apply_kill_switch(svc_state::ServiceState& state, svc_state::KillSwitchState& ks,
                                                         const svc_state::SavedKillSwitch& saved,
                                                         std::optional<std::uint64_t> tunnel_luid, bool tunnel) {
  // Keeps a late request or restore from putting up filters while the service shuts down.
  if (state.stopping.load()) return std::unexpected(failure("service is stopping"));
  // Noted before a session is opened below: only one kept from an earlier call can have gone
  // stale, so a build that fails in a brand-new session is not tried again.
  const bool kept_session = ks.session.has_value();
  if (!ks.session) {
    auto opened = svc_state::open_wfp_session(*state.firewall);
    if (!opened) return std::unexpected(failure(std::move(opened).error().message));
    ks.session = std::move(*opened);
  }
  std::vector<svc_base::LanVpnKind> kinds;
  for (const std::string& name : saved.lan_vpns) {
    if (auto kind = svc_base::kind_from_name(name)) kinds.push_back(*kind);
  }
  svc_state::KillSwitchContext context =
      context_for(state, svc_state::KillSwitchOptions{address_texts(saved.allow_dns), kinds, saved.allow_lan},
                  saved.client_exe, tunnel_luid);
  auto built = build_kill_switch_filters(*state.firewall, *ks.session, context);
  if (!built && kept_session && !ks.enabled) {
    // With the kill switch off no watcher looks after the session, so one the filtering engine
    // lost (its service restarted) would refuse every turn-on until the service restarts. Off,
    // the session holds nothing of ours: a fresh one is tried once.
    svc_state::close_wfp_session(*state.firewall, *ks.session);
    ks.session.reset();
    auto opened = svc_state::open_wfp_session(*state.firewall);
    if (!opened) return std::unexpected(failure(std::move(opened).error().message));
    ks.session = std::move(*opened);
    built = build_kill_switch_filters(*state.firewall, *ks.session, context);
  }
  // Up to here no option in `ks` has changed, which is what lets a failed build leave the previous
  // ones in force.
  if (!built) return std::unexpected(failure(std::move(built).error().message));
  ks.enabled = true;
  ks.allow_lan = saved.allow_lan;
  ks.strict = saved.strict;
  ks.allow_dns = saved.allow_dns;
  ks.lan_vpns = std::move(kinds);
  // Moved only now, since the second build above uses the same context.
  ks.lan_vpn_adapters = std::move(context.lan_vpn_adapters);
  // Virtual machines are let through only when the caller's `tunnel` flag and a known luid come
  // together: `tunnel` true with no luid still asks for the block. The returned value looks at the
  // luid alone.
  request_hyperv_block(state, true, tunnel && tunnel_luid.has_value());
  return tunnel_luid.has_value();
}

void clear_kill_switch(svc_state::ServiceState& state, svc_state::KillSwitchState& ks) {
  if (ks.session) {
    // On success the emptied session stays open for the next turn-on.
    auto deleted = delete_kill_switch_filters(*state.firewall, *ks.session);
    if (!deleted) deleted = delete_kill_switch_filters(*state.firewall, *ks.session);
    if (!deleted) {
      svc_state::log_line(state, "kill switch clear failed, closing WFP session: " + deleted.error().message);
      // The session is dynamic: closing it removes everything it added.
      close_wfp_session(*state.firewall, *ks.session);
      ks.session.reset();
    }
  }
  // Read before the flag is cleared: a switch that was already off sends no Hyper-V request.
  const bool was_on = ks.enabled;
  ks.enabled = false;
  ks.strict = false;
  // Done even if the switch was off, so that no old record turns it on again at the next start.
  save_kill_switch(state, std::nullopt);
  if (was_on) request_hyperv_block(state, false, false);
}

std::expected<void, KillSwitchFailure> attach_tunnel_permit(svc_state::ServiceState& state,
                                                            const std::optional<std::string>& client_exe, bool wait) {
  // This lock is a temporary and is released at the end of the condition, before the wait.
  if (!state.kill_switch.lock()->enabled) return {};
  // The wait can take seconds: requests and watchers must not queue behind it.
  const TunnelAdapter adapter = wait_tunnel_adapter(state, wait);
  if (wait && !adapter.found) {
    svc_state::log_line(state, "tunnel adapter not found after start, kill switch has no tunnel permit");
  }
  auto ks = state.kill_switch.lock();
  // The switch may have been turned off during the wait; a build now would bring the filters back.
  if (!ks->enabled) return {};
  const std::optional<std::uint64_t> luid = adapter.found ? std::optional<std::uint64_t>(adapter.luid) : std::nullopt;
  // Options are read after the wait, so a change made meanwhile is in the new set.
  svc_state::KillSwitchContext context = context_for(state, options_of(*ks), client_exe, luid);
  if (!ks->session) return std::unexpected(failure("WFP engine is closed"));
  if (auto built = build_kill_switch_filters(*state.firewall, *ks->session, context); !built) {
    return std::unexpected(failure(std::move(built).error().message));
  }
  ks->lan_vpn_adapters = std::move(context.lan_vpn_adapters);
  // A missing adapter is not a failure: the set is rebuilt without the permit and virtual machines
  // stay blocked.
  request_hyperv_block(state, true, adapter.found);
  return {};
}

void rebuild_kill_switch_without_tunnel(svc_state::ServiceState& state, svc_state::KillSwitchState& ks,
                                        const std::optional<std::string>& client_exe) {
  svc_state::KillSwitchContext context = context_for(state, options_of(ks), client_exe, std::nullopt);
  if (ks.session) {
    if (auto built = build_kill_switch_filters(*state.firewall, *ks.session, context); !built) {
      svc_state::log_line(state, "kill switch rebuild without tunnel failed: " + built.error().message);
    }
  }
  ks.lan_vpn_adapters = std::move(context.lan_vpn_adapters);
  request_hyperv_block(state, true, false);
}

void drop_tunnel_permit_if_on(svc_state::ServiceState& state, const std::optional<std::string>& client_exe) {
  auto ks = state.kill_switch.lock();
  if (ks->enabled) rebuild_kill_switch_without_tunnel(state, *ks, client_exe);
}

void filters_gone_watch_cycle(svc_state::ServiceState& state) {
  service_sleep(state, kFiltersWatchPeriod);
  if (state.stopping.load()) return;
  {
    auto ks = state.kill_switch.lock();
    if (!ks->enabled || filters_in_place(state, *ks)) {
      // Rearms the log, so the next loss is reported again.
      state.rules_lost_reported.store(false);
      return;
    }
  }
  auto locked_engine = state.engine.lock();
  const EngineView engine = view_engine(state, *locked_engine);
  const std::optional<std::uint64_t> luid = engine.tunnel_luid;
  auto ks = state.kill_switch.lock();
  // Between the two locks a request may have turned the switch off or rebuilt the set, and
  // restoring then would undo or repeat its work.
  if (!ks->enabled || state.stopping.load() || filters_in_place(state, *ks)) return;

  // exchange() gives the old value: the first cycle that finds the loss gets false and logs, the
  // retries every 5 s get true and stay quiet until the set stands again.
  const bool reported = state.rules_lost_reported.exchange(true);
  if (!reported) {
    svc_state::log_line(state,
                        "kill switch rules are gone (BFE restart, firewall reload or manual removal), restoring them");
  }
  if (ks->session) close_wfp_session(*state.firewall, *ks->session);
  // Emptied before the open: if that fails, filters_in_place sees no session and the next cycle
  // tries again.
  ks->session.reset();
  auto opened = svc_state::open_wfp_session(*state.firewall);
  if (!opened) {
    if (!reported) svc_state::log_line(state, "kill switch restore failed, will retry: " + opened.error().message);
    return;
  }
  ks->session = std::move(*opened);
  svc_state::KillSwitchContext context = context_for(state, options_of(*ks), engine.client_exe, luid);
  if (auto built = build_kill_switch_filters(*state.firewall, *ks->session, context); built) {
    state.rules_lost_reported.store(false);
    svc_state::log_line(state, "kill switch restored");
  } else if (!reported) {
    svc_state::log_line(state, "kill switch restore failed, will retry: " + built.error().message);
  }
  ks->lan_vpn_adapters = std::move(context.lan_vpn_adapters);
  request_hyperv_block(state, true, luid.has_value());
}

void lan_vpn_watch_cycle(svc_state::ServiceState& state) {
  service_sleep(state, kLanVpnWatchPeriod);
  {
    auto ks = state.kill_switch.lock();
    if (!ks->enabled || ks->lan_vpns.empty()) return;
    const svc_base::LanVpnDetection found = svc_base::detect_lan_vpns(
        ks->lan_vpns, svc_base::Probes{*state.interfaces, *state.services, state.paths.machine.drive_root});
    if (found.adapters == ks->lan_vpn_adapters) return;
  }
  auto locked_engine = state.engine.lock();
  const EngineView engine = view_engine(state, *locked_engine);
  const std::optional<std::uint64_t> luid = engine.tunnel_luid;
  auto ks = state.kill_switch.lock();
  if (!ks->enabled) return;
  svc_state::KillSwitchContext context = context_for(state, options_of(*ks), engine.client_exe, luid);
  // A missing session is left to filters_gone_watch_cycle, which opens a new one.
  if (ks->session) {
    if (auto built = build_kill_switch_filters(*state.firewall, *ks->session, context); built) {
      svc_state::log_line(state, "kill switch rebuilt: LAN VPN adapters changed");
    } else {
      svc_state::log_line(state, "kill switch rebuild for LAN VPN adapters failed: " + built.error().message);
    }
  }
  ks->lan_vpn_adapters = std::move(context.lan_vpn_adapters);
  request_hyperv_block(state, true, luid.has_value());
}

void filters_gone_watch(svc_state::ServiceState& state) {
  // A return inside a cycle ends that cycle only, and the next begins with its sleep.
  for (;;) filters_gone_watch_cycle(state);
}

void lan_vpn_watch(svc_state::ServiceState& state) {
  for (;;) lan_vpn_watch_cycle(state);
}

}  // namespace svc_control
