/*
 * Drives the kill switch against a simulated firewall: turning it on and off, adding and dropping
 * the tunnel permit, and the two watch cycles that restore lost rules and follow LAN VPN adapters.
 * The shared state is state_.kill_switch, which holds the options and the firewall session;
 * apply_kill_switch and clear_kill_switch expect the caller to have locked it, while the attach,
 * drop and watch functions take only state_. Faults are set on fw_ by call name or rule name, and
 * results are read from the rules, the log and the recorded Hyper-V requests. The last test covers
 * the clock-driven sleeper by itself.
 */
#include "service/control/kill_switch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/base/sleeper.hpp"
#include "service/kill_switch_fixture.hpp"
#include "service/other_connection.hpp"
#include "support/real_limit.hpp"
#include "support/stop_unless.hpp"

namespace {

using Strings = std::vector<std::string>;
using svc_state::SavedKillSwitch;

// The code given to the injected faults; it comes back in the error messages as 0x80320009.
constexpr std::uint32_t kRefused = 0x80320009;

class KillSwitchApply : public test_support::KillSwitchService {};

TEST_F(KillSwitchApply, RefusedWhileTheServiceStops) {
  state_.stopping = true;
  auto ks = state_.kill_switch.lock();
  auto applied = svc_control::apply_kill_switch(state_, *ks, {}, std::nullopt, false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), (validate::Failure{"service is stopping", error_codes::Code::kill_switch_failed}));
  // The stop flag is looked at before the firewall is touched, so no session is opened that the
  // stopping service would have to close.
  EXPECT_EQ(counting_->calls, 0);
  EXPECT_FALSE(ks->session);
}

TEST_F(KillSwitchApply, TheFirstApplyOpensTheSessionForGood) {
  turn_on({.allow_lan = true, .strict = true, .lan_vpns = {"radmin", "Radmin", "vmware", "hamachi"}});
  ASSERT_EQ(fw_.sessions().size(), 1u);
  // Kept to show that later applies reuse this session: the handle must still be the same after
  // one clear and two more turn-ons.
  const auto handle = fw_.sessions().begin()->first;
  {
    auto ks = state_.kill_switch.lock();
    EXPECT_TRUE(ks->enabled);
    EXPECT_TRUE(ks->strict);
    EXPECT_TRUE(ks->allow_lan);
    // Only the exact names become kinds.
    EXPECT_EQ(ks->lan_vpns, (std::vector{svc_base::LanVpnKind::Radmin, svc_base::LanVpnKind::Hamachi}));
    // Clearing removes the rules but leaves the session open. Of the options checked here only
    // strict is reset along with enabled.
    svc_control::clear_kill_switch(state_, *ks);
    EXPECT_FALSE(ks->enabled);
    EXPECT_FALSE(ks->strict);
    EXPECT_TRUE(ks->allow_lan);  // the other options stay
  }
  EXPECT_TRUE(rules().empty());
  turn_on();
  turn_on({.allow_lan = true});
  ASSERT_EQ(fw_.sessions().size(), 1u);
  EXPECT_EQ(fw_.sessions().begin()->first, handle);
  EXPECT_TRUE(has_rule("permit LAN"));
  // One request for each change, in order: on, clear, on, and on again with other options.
  // Applying while already on asks anew.
  EXPECT_EQ(hyperv_, (std::vector<bool>{true, false, true, true}));
}

TEST_F(KillSwitchApply, TheTunnelFlagAndTheLuid) {
  add_tunnel();
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> luid;
    bool tunnel;
    bool permit;      // the answer
    bool block_vms;   // what the Hyper-V worker is asked
  };
  // The two inputs act separately. The LUID alone decides the firewall permit and the answer,
  // while virtual machines go unblocked only when there is both a LUID and a request with tunnel.
  // The second row shows the difference: the permit is there, yet the machines stay blocked.
  const Case cases[] = {
      {"request with tunnel", kTunnelLuid, true, true, false},
      {"adapter found, request without tunnel", kTunnelLuid, false, true, true},
      {"no adapter", std::nullopt, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hyperv_.clear();
    auto ks = state_.kill_switch.lock();
    auto applied = svc_control::apply_kill_switch(state_, *ks, {}, c.luid, c.tunnel);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(*applied, c.permit);
    EXPECT_EQ(has_rule("permit tunnel"), c.luid.has_value());
    EXPECT_EQ(hyperv_, std::vector<bool>{c.block_vms});
  }
}

TEST_F(KillSwitchApply, AFailedBuildKeepsTheOptionsAndFilters) {
  turn_on({.allow_lan = true});
  const Strings before = rules();
  // Faults can be tied to a rule's name, which makes the build fail partway. The fault strikes
  // once, so a second build would have succeeded; the error below shows that none is tried while
  // the kill switch is on.
  fw_.fail("permit direct DNS", kRefused, 1);
  auto ks = state_.kill_switch.lock();
  auto applied = svc_control::apply_kill_switch(state_, *ks, {.allow_dns = {*ip::parse_address("192.0.2.53")}},
                                                std::nullopt, false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            (validate::Failure{"permit direct DNS: 0x80320009", error_codes::Code::kill_switch_failed}));
  // The new options are stored only after a successful build, so state and rules still describe
  // the same earlier request.
  EXPECT_TRUE(ks->allow_lan);
  EXPECT_TRUE(ks->allow_dns.empty());
  EXPECT_TRUE(ks->session);
  EXPECT_EQ(rules(), before);

  // A session that cannot be opened answers the failed call.
  ks->session.reset();
  fw_.fail("FwpmEngineOpen0", kRefused, 1);
  EXPECT_EQ(svc_control::apply_kill_switch(state_, *ks, {}, std::nullopt, false).error().message,
            "FwpmEngineOpen0: 0x80320009");
}

TEST_F(KillSwitchApply, ASessionLostWhileOffIsReopenedByTheNextTurnOn) {
  turn_on();
  // The temporary lock lives until the end of the full expression, so the whole clear runs under
  // it.
  svc_control::clear_kill_switch(state_, *state_.kill_switch.lock());
  // The filtering service restarts while nothing of ours stands: no watcher notices.
  fw_.lose_sessions_from_outside();
  // The state still holds the dead session here. As the kill switch is off, no rules are at stake,
  // and the turn-on can replace the session and build again.
  turn_on({.allow_lan = true});
  EXPECT_TRUE(has_rule("permit LAN"));
  EXPECT_TRUE(has_rule("block everything else"));
  ASSERT_EQ(fw_.sessions().size(), 1u);
  // The state must hold the new handle; with the dead one, later rebuilds would address a session
  // that no longer exists.
  EXPECT_EQ(state_.kill_switch.lock()->session->engine, fw_.sessions().begin()->first);
}

TEST_F(KillSwitchApply, AFailedTurnOnReopensTheSessionOnlyOnce) {
  turn_on();
  svc_control::clear_kill_switch(state_, *state_.kill_switch.lock());
  fw_.lose_sessions_from_outside();
  // A refusal that a fresh session does not cure: one reopening, and the refusal is the answer.
  fw_.fail("block everything else", kRefused);
  platform::FwpEngineHandle reopened = 0;
  {
    auto ks = state_.kill_switch.lock();
    auto applied = svc_control::apply_kill_switch(state_, *ks, {}, std::nullopt, false);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "block everything else: 0x80320009");
    EXPECT_FALSE(ks->enabled);
    ASSERT_TRUE(ks->session);
    // The lock ends with this block, because the kill switch is locked again further down.
    reopened = ks->session->engine;
  }
  ASSERT_EQ(fw_.sessions().size(), 1u);
  EXPECT_EQ(fw_.sessions().begin()->first, reopened);
  // The next attempt builds in that session.
  fw_.clear_faults();
  turn_on();
  // The session opened by the failed attempt is kept, so this turn-on builds in it and opens no
  // other.
  EXPECT_EQ(state_.kill_switch.lock()->session->engine, reopened);
  EXPECT_TRUE(has_rule("block everything else"));
}

TEST_F(KillSwitchApply, ClearingWhenTheEngineRefusesTheDeletion) {
  struct Case {
    std::string_view name;
    int refusals;
    bool session_closed;
  };
  // Deletion is tried twice. One refusal is made good by the second try and the session survives;
  // after two refusals the session is closed, which takes its filters with it. Either way no rules
  // may remain.
  const Case cases[] = {
      {"refused once: the second try deletes", 1, false},
      {"refused twice: the session is closed", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    turn_on({.strict = true});
    write_saved("{}");
    hyperv_.clear();
    fw_.fail("FwpmFilterDeleteById0", kRefused, c.refusals);
    auto ks = state_.kill_switch.lock();
    svc_control::clear_kill_switch(state_, *ks);
    fw_.clear_faults();
    EXPECT_TRUE(rules().empty());
    EXPECT_EQ(fw_.sessions().empty(), c.session_closed);
    EXPECT_EQ(ks->session.has_value(), !c.session_closed);
    EXPECT_FALSE(ks->enabled);
    EXPECT_FALSE(ks->strict);
    // The saved file goes even when the deletion was refused; otherwise the next service start
    // could turn the kill switch on again.
    EXPECT_FALSE(read_saved());
    EXPECT_EQ(hyperv_, std::vector<bool>{false});
    const Strings lines = log();
    const bool logged =
        !lines.empty() && lines.back().starts_with("[service] kill switch clear failed, closing WFP session: ");
    EXPECT_EQ(logged, c.session_closed);
  }
  // Clearing a kill switch that is off asks nothing of the Hyper-V worker.
  hyperv_.clear();
  svc_control::clear_kill_switch(state_, *state_.kill_switch.lock());
  EXPECT_TRUE(hyperv_.empty());
}

class KillSwitchTunnel : public test_support::KillSwitchService {};

TEST_F(KillSwitchTunnel, AttachWithTheKillSwitchOffDoesNothing) {
  add_tunnel();
  // The adapter is there and waiting is allowed, yet the call succeeds at once: with the kill
  // switch off there is no rule set to add a permit to.
  EXPECT_TRUE(svc_control::attach_tunnel_permit(state_, std::nullopt, true));
  EXPECT_EQ(counting_->calls, 0);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(hyperv_.empty());
}

TEST_F(KillSwitchTunnel, TheAdapterAppearingAfterOneSecondGetsThePermit) {
  turn_on();
  hyperv_.clear();
  on_sleep_ = [this] {
    // The adapter is added during the fifth sleep, so the look that follows finds it and there is
    // no sixth sleep.
    if (sleeps_.size() == 5) add_tunnel();  // 1 s after the start
  };
  ASSERT_TRUE(svc_control::attach_tunnel_permit(state_, std::nullopt, true));
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(5, svc_control::kAdapterStep));
  EXPECT_TRUE(has_rule("permit tunnel"));
  // The adapter was found for a wanted tunnel, so virtual machines no longer need blocking.
  EXPECT_EQ(hyperv_, std::vector<bool>{false});
  EXPECT_TRUE(log().empty());
}

TEST_F(KillSwitchTunnel, NoAdapterWithinFiveSeconds) {
  turn_on();
  hyperv_.clear();
  const std::int64_t start = clock_->monotonic_ms();
  ASSERT_TRUE(svc_control::attach_tunnel_permit(state_, std::nullopt, true));
  // The sleeps go by the fixture's clock, so the five seconds pass in simulated time and the total
  // is exact.
  EXPECT_EQ(clock_->monotonic_ms() - start, 5000);
  // A missing adapter is not an error of the call: it returns success, writes this line and leaves
  // the blocking rules up without a tunnel permit.
  EXPECT_EQ(log(), Strings{"[service] tunnel adapter not found after start, kill switch has no tunnel permit"});
  EXPECT_FALSE(has_rule("permit tunnel"));
  EXPECT_TRUE(has_rule("block everything else"));
  EXPECT_EQ(hyperv_, std::vector<bool>{true});

  // Without waiting: one look, no sleep, no message.
  sleeps_.clear();
  ASSERT_TRUE(svc_control::attach_tunnel_permit(state_, std::nullopt, false));
  EXPECT_TRUE(sleeps_.empty());
  // Still the one line from the waiting call above.
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(KillSwitchTunnel, WithoutASessionTheEngineIsClosed) {
  // Set by hand, so the kill switch counts as on without a session. The attach reports this and
  // does not open a session itself.
  state_.kill_switch.lock()->enabled = true;
  add_tunnel();
  auto attached = svc_control::attach_tunnel_permit(state_, std::nullopt, true);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), (validate::Failure{"WFP engine is closed", error_codes::Code::kill_switch_failed}));
}

TEST_F(KillSwitchTunnel, RebuildWithoutTunnelDropsTheTunnelPermits) {
  add_tunnel();
  {
    auto ks = state_.kill_switch.lock();
    // Passing the LUID builds the set with three tunnel rules, the permit itself and forwarding in
    // both directions; the rebuild has to drop all three together.
    ASSERT_TRUE(svc_control::apply_kill_switch(state_, *ks, {}, kTunnelLuid, true));
  }
  for (std::string_view rule : {"permit tunnel", "permit forwarding into tunnel", "permit forwarding from tunnel"})
    EXPECT_TRUE(has_rule(rule)) << rule;
  remove_tunnel();
  hyperv_.clear();
  svc_control::rebuild_kill_switch_without_tunnel(state_, *state_.kill_switch.lock(), std::nullopt);
  for (std::string_view rule : {"permit tunnel", "permit forwarding into tunnel", "permit forwarding from tunnel"})
    EXPECT_FALSE(has_rule(rule)) << rule;
  EXPECT_TRUE(has_rule("block everything else"));
  EXPECT_EQ(hyperv_, std::vector<bool>{true});

  // A refused rebuild is logged and keeps the set.
  fw_.fail("FwpmTransactionBegin0", kRefused, 1);
  const Strings before = rules();
  svc_control::drop_tunnel_permit_if_on(state_, std::nullopt);
  EXPECT_EQ(rules(), before);
  EXPECT_EQ(log().back(), "[service] kill switch rebuild without tunnel failed: FwpmTransactionBegin0: 0x80320009");
}

TEST_F(KillSwitchTunnel, DropWithTheKillSwitchOffDoesNothing) {
  // Unlike the rebuild above, this function looks at enabled itself, so a caller need not know
  // whether the kill switch is on.
  svc_control::drop_tunnel_permit_if_on(state_, std::nullopt);
  EXPECT_EQ(counting_->calls, 0);
  EXPECT_TRUE(hyperv_.empty());
}

class KillSwitchWatchdog : public test_support::KillSwitchService {};

TEST_F(KillSwitchWatchdog, OffOrHealthyTouchesNothingButTheChecks) {
  svc_control::filters_gone_watch_cycle(state_);
  // The period is slept even with the kill switch off; the firewall is not asked anything in that
  // case.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{svc_control::kFiltersWatchPeriod});
  EXPECT_EQ(counting_->calls, 0);

  turn_on();
  const Strings before = rules();
  svc_control::filters_gone_watch_cycle(state_);
  EXPECT_EQ(rules(), before);
  EXPECT_TRUE(log().empty());
}

TEST_F(KillSwitchWatchdog, RemovedRulesReturnInANewSession) {
  struct Case {
    std::string_view name;
    // Chooses which outside removal the case simulates; both must lead to the same repair.
    void (platform::InProcessFirewall::*remove)();
  };
  const Case cases[] = {
      {"sublayer removed", &platform::InProcessFirewall::remove_sublayers_from_outside},
      {"filters removed", &platform::InProcessFirewall::remove_filters_from_outside},
  };
  // Turned on with an option set, so the comparison with before also shows that the restore uses
  // the stored options and not the defaults.
  turn_on({.allow_lan = true});
  const Strings before = rules();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old_handle = state_.kill_switch.lock()->session->engine;
    (fw_.*c.remove)();
    hyperv_.clear();
    svc_control::filters_gone_watch_cycle(state_);
    EXPECT_EQ(rules(), before);
    // The rules come back in a new session, and the count of one below shows that the old session
    // was not left open beside it.
    EXPECT_NE(state_.kill_switch.lock()->session->engine, old_handle);
    EXPECT_EQ(fw_.sessions().size(), 1u);
    const Strings lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "[service] kill switch rules are gone (BFE restart, firewall reload or manual removal), restoring them");
    EXPECT_EQ(lines.back(), "[service] kill switch restored");
    // No engine is running here, so the restored set has no tunnel and virtual machines are
    // blocked again.
    EXPECT_EQ(hyperv_, std::vector<bool>{true});
    // Reset after a successful restore, so the next loss is logged again.
    EXPECT_FALSE(state_.rules_lost_reported);
  }
}

TEST_F(KillSwitchWatchdog, ARunningEngineKeepsItsTunnelPermit) {
  add_tunnel();
  {
    auto ks = state_.kill_switch.lock();
    ASSERT_TRUE(svc_control::apply_kill_switch(state_, *ks, {}, kTunnelLuid, true));
  }
  // The watchdog takes a running engine as the sign that the tunnel is wanted, looks up the
  // adapter and builds the permit back in. Without it the restored set would cut the running
  // tunnel off.
  state_.engine.lock()->engine = svc_state::RunningEngine{1234};
  fw_.remove_sublayers_from_outside();
  hyperv_.clear();
  svc_control::filters_gone_watch_cycle(state_);
  EXPECT_TRUE(has_rule("permit tunnel"));
  EXPECT_EQ(hyperv_, std::vector<bool>{false});
}

// The interface table with a hook at its next reading.
class HookedInterfaces final : public platform::InterfaceTable {
 public:
  explicit HookedInterfaces(std::shared_ptr<platform::InterfaceTable> inner) : inner_(std::move(inner)) {}
  std::expected<std::vector<platform::InterfaceRow>, platform::SysError> rows() override {
    // The exchange empties on_rows before the hook is called, so it runs once. A reading made by
    // the hook itself goes straight to the inner table instead of starting the hook again.
    if (on_rows) std::exchange(on_rows, nullptr)();
    return inner_->rows();
  }
  std::expected<std::uint32_t, platform::SysError> luid_to_index(std::uint64_t luid) override {
    return inner_->luid_to_index(luid);
  }
  std::function<void()> on_rows;

 private:
  std::shared_ptr<platform::InterfaceTable> inner_;
};

TEST_F(KillSwitchWatchdog, AnEngineThatStopsDuringTheRestoreLeavesNoTunnelPermit) {
  add_tunnel();
  {
    auto ks = state_.kill_switch.lock();
    ASSERT_TRUE(svc_control::apply_kill_switch(state_, *ks, {}, kTunnelLuid, true));
  }
  state_.engine.lock()->engine = svc_state::RunningEngine{1234};
  auto interfaces = std::make_shared<HookedInterfaces>(state_.interfaces);
  // Put in place after the apply above, so the hook waits for the watchdog's lookup.
  state_.interfaces = interfaces;
  fw_.remove_sublayers_from_outside();
  // The engine is stopped, as a stop request does it, while the watchdog looks up its adapter.
  test_support::OtherConnection other(state_);
  interfaces->on_rows = [&] {
    other.run([&] {
      // The stop holds the engine lock while it drops the permit, so the order is engine first,
      // kill switch second. Code that needs both locks has to keep that order, or the two threads
      // could wait for each other.
      auto engine = state_.engine.lock();
      engine->engine.reset();
      svc_control::drop_tunnel_permit_if_on(state_, engine->client_exe);
    });
  };
  svc_control::filters_gone_watch_cycle(state_);
  // The stop may finish only after the watch cycle does, so it is waited for before the result is
  // judged. Whichever comes last, no tunnel permit may remain.
  other.join();
  EXPECT_FALSE(state_.engine.lock()->engine);
  EXPECT_TRUE(has_rule("block everything else"));
  EXPECT_FALSE(has_rule("permit tunnel"));
}

TEST_F(KillSwitchWatchdog, FailuresAreReportedOncePerLoss) {
  turn_on();
  fw_.remove_sublayers_from_outside();
  fw_.fail("FwpmEngineOpen0", kRefused);
  // Three cycles fail, yet the log holds two lines: the loss and the first failure.
  // rules_lost_reported keeps the later cycles silent, so a lasting fault does not fill the log.
  for (int i = 0; i < 3; ++i) svc_control::filters_gone_watch_cycle(state_);
  EXPECT_EQ(log(),
            (Strings{
                "[service] kill switch rules are gone (BFE restart, firewall reload or manual removal), restoring "
                "them",
                "[service] kill switch restore failed, will retry: FwpmEngineOpen0: 0x80320009",
            }));
  // A failed restore leaves the kill switch on but without a session; the next cycle must take
  // that as a loss as well and try again.
  EXPECT_FALSE(state_.kill_switch.lock()->session);
  EXPECT_TRUE(state_.rules_lost_reported);

  fw_.clear_faults();
  svc_control::filters_gone_watch_cycle(state_);
  EXPECT_EQ(log().back(), "[service] kill switch restored");
  EXPECT_FALSE(state_.rules_lost_reported);
  EXPECT_TRUE(has_rule("block everything else"));
}

TEST_F(KillSwitchWatchdog, NothingWhileTheServiceStops) {
  turn_on();
  fw_.remove_sublayers_from_outside();
  state_.stopping = true;
  // Taken after turn_on, which makes firewall calls of its own. An equal count afterwards shows
  // that not even the check was made.
  const int calls = counting_->calls;
  svc_control::filters_gone_watch_cycle(state_);
  EXPECT_EQ(counting_->calls, calls);
  EXPECT_TRUE(log().empty());
}

class KillSwitchLanVpnWatch : public test_support::KillSwitchService {
 protected:
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void add_radmin() {
    ASSERT_TRUE(platform::add_simulated_interface(
        root(), {"Radmin VPN", "Famatech Radmin VPN Ethernet Adapter", 0x7001, 71, platform::kIfTypeEthernet, false}));
  }
};

TEST_F(KillSwitchLanVpnWatch, ANewAdapterRebuildsTheSet) {
  // The name is allowed, but no such adapter exists yet, so the set is built without a rule for
  // it.
  turn_on({.lan_vpns = {"radmin"}});
  EXPECT_FALSE(has_rule("permit LAN VPN adapters"));
  add_radmin();
  const std::size_t lines_before = log().size();
  hyperv_.clear();
  svc_control::lan_vpn_watch_cycle(state_);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{svc_control::kLanVpnWatchPeriod});
  EXPECT_EQ(log().back(), "[service] kill switch rebuilt: LAN VPN adapters changed");
  EXPECT_TRUE(has_rule("permit LAN VPN adapters"));
  // The adapters the rules were built for are remembered here, and each cycle compares the present
  // ones with them. 0x7001 and 71 are the numbers given in add_radmin.
  EXPECT_EQ(state_.kill_switch.lock()->lan_vpn_adapters, (std::vector<svc_base::AdapterId>{{0x7001, 71}}));
  EXPECT_EQ(hyperv_, std::vector<bool>{true});

  // Unchanged adapters: no rebuild.
  const std::size_t lines_after = log().size();
  EXPECT_GT(lines_after, lines_before);
  svc_control::lan_vpn_watch_cycle(state_);
  const Strings lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[service] kill switch rebuilt: LAN VPN adapters changed"), 1);
  // Still the one request of the first cycle: an equal adapter list ends the second cycle before
  // anything is rebuilt.
  EXPECT_EQ(hyperv_.size(), 1u);
}

TEST_F(KillSwitchLanVpnWatch, ARefusedRebuildIsLoggedAndKeepsTheSet) {
  turn_on({.lan_vpns = {"radmin"}});
  const Strings before = rules();
  add_radmin();
  // Tied to the rule that is new in this rebuild, so the build gets under way before it fails and
  // the old set has to survive.
  fw_.fail("permit LAN VPN adapters", kRefused, 1);
  svc_control::lan_vpn_watch_cycle(state_);
  EXPECT_EQ(log().back(),
            "[service] kill switch rebuild for LAN VPN adapters failed: permit LAN VPN adapters: 0x80320009");
  EXPECT_EQ(rules(), before);
  // The adapters are taken as seen, so the next cycle does not try again.
  EXPECT_EQ(state_.kill_switch.lock()->lan_vpn_adapters, (std::vector<svc_base::AdapterId>{{0x7001, 71}}));
}

TEST_F(KillSwitchLanVpnWatch, OffOrWithoutKindsNothingHappens) {
  add_radmin();
  svc_control::lan_vpn_watch_cycle(state_);
  EXPECT_EQ(counting_->calls, 0);

  turn_on();
  // Turning on made calls and may have logged, so both counts are taken afresh. With no LAN VPN
  // names there is nothing to watch for, even though a matching adapter is present.
  const int calls = counting_->calls;
  const std::size_t lines = log().size();
  svc_control::lan_vpn_watch_cycle(state_);
  EXPECT_EQ(counting_->calls, calls);
  EXPECT_EQ(log().size(), lines);
}

TEST(ClockSleeper, WaitsForTheClockAndStopsOnTheFlag) {
  auto clock = std::make_shared<platform::ManualClock>();
  std::atomic<bool> stop{false};
  svc_base::ClockSleeper sleeper(clock);
  const auto sleep = [&](std::chrono::milliseconds ms) { return sleeper.sleep_unless_raised(ms, stop); };
  // The clock stands still here, so a zero sleep must return at once, and it counts as slept to
  // the end.
  EXPECT_TRUE(sleep(std::chrono::milliseconds(0)));

  std::atomic<bool> done{false};
  bool woke = false;
  std::int64_t slept = 0;
  std::thread waiter([&] {
    const std::int64_t start = clock->monotonic_ms();
    woke = sleep(std::chrono::milliseconds(5000));
    slept = clock->monotonic_ms() - start;
    // Set last: woke and slept are plain variables, written by this thread alone and read by the
    // test only after join.
    done = true;
  });
  // A limit in real time, so a sleeper that does not notice the moving clock ends the loop instead
  // of hanging the test.
  const auto limit = std::chrono::steady_clock::now() + test_support::kRealLimit;
  while (!done && std::chrono::steady_clock::now() < limit) {
    // Only this loop moves the clock. The 5000 ms sleep needs at least 50 steps of 100, and the
    // short real pause after each lets the waiter run.
    clock->advance_ms(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Has to come before join, which would wait without end for a sleep that does not finish.
  test_support::stop_unless(done, "the sleep's end as the clock moves");
  waiter.join();
  EXPECT_TRUE(woke);
  // Not an exact match, because the loop may advance the clock again before the waiter reads it.
  EXPECT_GE(slept, 5000);

  // The clock never moves here: only the flag ends the wait.
  std::thread stopped([&] { woke = sleep(std::chrono::milliseconds(5000)); });
  // The flag may rise before or after the sleep begins; both must give false. woke is still true
  // from the first thread, so a false can only come from this one.
  stop = true;
  stopped.join();
  EXPECT_FALSE(woke);
}

}  // namespace
