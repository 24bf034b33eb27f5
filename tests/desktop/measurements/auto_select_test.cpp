/*
 * Drives the automatic choice of a location with scripted pings and probe results and checks which
 * one it picks, in what order the fallbacks follow, what it logs and which stages it publishes.
 * ChoiceEnv holds the app state on a manual clock and the script; its RecordingNeeds stands in for
 * the ping round and the load probe and records the calls. A test sets nodes, pings, verdicts or
 * scripted answers first, then asks for a choice. Verdicts, smoothed pings and the hold after a
 * failed start outlast one choice, so a second choice in one test depends on the first.
 */
#include "desktop/measurements/auto_select.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>

#include "desktop/measurements/ping_table.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"
#include "support/app_handle.hpp"
#include "support/nodes.hpp"
#include "support/poison.hpp"
#include "support/run_task.hpp"

namespace {

using connection_status::ConnectStage;
using measurements::ProbeFailure;
using measurements::ProbeFailureKind;
using measurements::ProbeResults;
using Ids = std::vector<std::string>;
using Pings = std::map<std::string, std::optional<std::uint32_t>>;
using ProbeAnswer = std::expected<ProbeResults, ProbeFailure>;

// The wall time each environment starts at, in milliseconds; failures stamped with it count as
// having just happened.
constexpr std::int64_t kWall = 1'700'000'000'000;

// The name differs from the id so that a log line, which shows names, cannot be mistaken for a
// result, which shows ids.
Node location(std::string id, std::string security = "tls", std::string protocol = "vless") {
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.protocol = std::move(protocol);
  n.security = std::move(security);
  return n;
}

struct ChoiceEnv {
  // Replaces the runtime state with one on the manual clock, so that ages grow only when a test
  // moves that clock.
  ChoiceEnv() { app->runtime = std::make_shared<state::RuntimeState>(clock); }

  void set_nodes(std::vector<Node> nodes) { app->profile.write()->nodes = std::move(nodes); }
  // Pings as a round that ended now.
  void set_pings(Pings pings) {
    *app->ping_results.write() = std::move(pings);
    *app->last_ping.lock() = state::PingStamp{clock->monotonic_ms(), state::now_ms(*clock)};
  }

  // Pings as the scripted round, probes as scripted (all through otherwise), stages recorded.
  struct RecordingNeeds final : measurements::AutoSelectNeeds {
    explicit RecordingNeeds(ChoiceEnv& t) : t(t) {}
    runtime::Task<Pings> ping_locations() const override {
      ++t.ping_rounds;
      // A finished round stores its pings with a new time stamp before it returns them, so the
      // table and the answer agree.
      t.set_pings(t.round_answer);
      co_return t.round_answer;
    }
    runtime::Task<ProbeAnswer> probe_locations(std::vector<Node> group,
                                               measurements::ProbeParams params) const override {
      t.probe_groups.push_back(test_support::node_ids(group));
      t.limits.push_back(params.limit);
      // Once the script is used up, each location in the group passes. A scripted answer is copied
      // out before pop_front destroys the element.
      if (!t.probe_script.empty()) {
        ProbeAnswer answer = t.probe_script.front();
        t.probe_script.pop_front();
        co_return answer;
      }
      ProbeResults all;
      for (const Node& n : group) all[n.id] = true;
      co_return all;
    }
    void publish_stage(ConnectStage stage) const override { t.stages.push_back(stage); }
    ChoiceEnv& t;
  };

  // Relies on run_task finishing the coroutine before it returns: the result is read from out
  // right afterwards, and the lambda and seams, which the coroutine refers to, do not outlive this
  // call.
  std::expected<measurements::AutoChoice, command_error::CommandError> choose() {
    std::optional<std::expected<measurements::AutoChoice, command_error::CommandError>> out;
    const RecordingNeeds seams(*this);
    test_support::run_task(
        [&]() -> runtime::Task<void> { out = co_await measurements::choose_location_automatically(*app, seams); }());
    return std::move(*out);
  }
  Ids chosen_then_fallbacks() {
    const auto choice = choose();
    if (!choice) return {"error:" + command_error::code_text(choice.error())};
    Ids out{choice->chosen.id};
    for (const Node& n : choice->fallbacks) out.push_back(n.id);
    return out;
  }

  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kWall);
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  Pings round_answer;
  int ping_rounds = 0;
  std::vector<ConnectStage> stages;
  std::vector<Ids> probe_groups;
  std::vector<std::chrono::milliseconds> limits;
  std::deque<ProbeAnswer> probe_script;
};

ProbeAnswer fails(ProbeFailureKind kind, std::string text = {}) {
  return std::unexpected(ProbeFailure{kind, std::move(text)});
}

// Says in Russian that no location carried the check download and that the choice is made by ping.
const std::string kNoneCarried = "Автовыбор: ни одна локация не довезла проверочную загрузку — выбираю по пингу";

}  // namespace

// The program's needs before the ping round and the probe runner exist: the stored table as it
// is, and a probe that cannot start.
TEST(AutoSelect, StandingNeedsAnswerTheStoredTableAndNoProbe) {
  ChoiceEnv env;
  *env.app->ping_results.write() = Pings{{"a", 40}, {"b", std::nullopt}};
  const measurements::StandingAutoSelectNeeds needs(*env.app, tests::shared_app_handle_cell());
  Pings table;
  ProbeAnswer probed;
  test_support::run_task([&]() -> runtime::Task<void> {
    table = co_await needs.ping_locations();
    // Named first: g++ 12 cannot compile a braced list inside a co_await expression, and destroys
    // a braced aggregate built there twice.
    std::vector<Node> group{location("a")};
    measurements::ProbeParams params{};
    probed = co_await needs.probe_locations(std::move(group), std::move(params));
  }());
  EXPECT_EQ(table, (Pings{{"a", 40}, {"b", std::nullopt}}));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind, ProbeFailureKind::start_failed);
  EXPECT_EQ(probed.error().text, "xray: not available");
}

// The limit is 300,000 ms: at 299,000 on both clocks the pings are reused, while 301,000 on either
// one alone starts a new round.
TEST(AutoSelect, PingsYoungerThanFiveMinutesOnBothClocksAreReused) {
  struct Case {
    std::int64_t monotonic_age;
    std::int64_t wall_age;
    bool round;
  };
  for (const Case c : {Case{299'000, 299'000, false}, Case{301'000, 299'000, true}, Case{299'000, 301'000, true}}) {
    ChoiceEnv env;
    env.set_nodes({location("a")});
    env.set_pings({{"a", 40}});
    env.round_answer = {{"a", 40}};
    env.clock->advance_ms(c.monotonic_age);
    // Set after the advance, so the wall age is the one the case names, whatever the advance did
    // to wall time.
    env.clock->set_now_ms(kWall + c.wall_age);
    EXPECT_EQ(env.chosen_then_fallbacks(), Ids{"a"});
    EXPECT_EQ(env.ping_rounds, c.round ? 1 : 0) << c.monotonic_age << " " << c.wall_age;
    EXPECT_EQ(env.stages, c.round ? std::vector{ConnectStage::pinging} : std::vector<ConnectStage>{});
  }
}

TEST(AutoSelect, WithoutAnyPingARoundRunsFirst) {
  ChoiceEnv env;
  env.set_nodes({location("a"), location("b")});
  env.round_answer = {{"a", std::nullopt}, {"b", 30}};
  // "a" did not answer the round, so it is no fallback either.
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"b"}));
  EXPECT_EQ(env.ping_rounds, 1);
}

TEST(AutoSelect, APoolOfLocalConfigurationsOnlyIsUsedAndOtherwiseTheyAreLeftOut) {
  ChoiceEnv env;
  Node local = location("local");
  local.local = true;
  env.set_nodes({local});
  env.set_pings({{"local", 10}});
  EXPECT_EQ(env.chosen_then_fallbacks(), Ids{"local"});

  // The local one is left out of the fallbacks too, although its 10 ms beats the 90 ms of the
  // remote one.
  env.set_nodes({local, location("remote")});
  env.set_pings({{"local", 10}, {"remote", 90}});
  EXPECT_EQ(env.chosen_then_fallbacks(), Ids{"remote"});
}

TEST(AutoSelect, OneAnsweringCandidateIsChosenWithoutVerification) {
  ChoiceEnv env;
  // A location can be without an answer in two ways: dead is in the table with no value, quiet is
  // not in it at all. Neither is a candidate.
  env.set_nodes({location("dead"), location("quiet"), location("live")});
  env.set_pings({{"dead", std::nullopt}, {"live", 70}});
  const auto choice = env.choose();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->chosen.id, "live");
  EXPECT_TRUE(choice->auto_selected);
  // Locations that never answered are no fallbacks.
  EXPECT_TRUE(choice->fallbacks.empty());
  EXPECT_TRUE(env.probe_groups.empty());
  EXPECT_TRUE(env.stages.empty());
}

TEST(AutoSelect, OnlyAnsweringLocationsAreProbedAndPassedOnesLead) {
  ChoiceEnv env;
  env.set_nodes({location("a"), location("b"), location("c"), location("d")});
  env.set_pings({{"a", 20}, {"b", 30}, {"c", std::nullopt}, {"d", 40}});
  // Ping order is a, b, d. Only d passes, so it moves to the front, and the failed a and b follow
  // in ping order as fallbacks instead of being dropped.
  env.probe_script = {ProbeResults{{"a", false}, {"b", false}, {"d", true}}};
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"d", "a", "b"}));
  EXPECT_EQ(env.probe_groups, std::vector<Ids>{(Ids{"a", "b", "d"})});
  EXPECT_EQ(env.limits, std::vector{std::chrono::milliseconds(10'000)});
  EXPECT_EQ(env.stages, std::vector{ConnectStage::verifying});
  EXPECT_EQ(env.logs(), Ids{"Автовыбор: пропускаю локации, где трафик замирает после первых килобайт: name-a, name-b"});
  EXPECT_EQ(measurements::probe_verdict(*env.app, "d"), measurements::ProbeVerdict::ok);
  EXPECT_EQ(measurements::probe_verdict(*env.app, "a"), measurements::ProbeVerdict::failed);
  // Not probed means no verdict, which is distinct from a failed one.
  EXPECT_EQ(measurements::probe_verdict(*env.app, "c"), std::nullopt);
}

TEST(AutoSelect, FreshVerdictsReorderWithoutAProbeRound) {
  ChoiceEnv env;
  env.set_nodes({location("a"), location("b"), location("c")});
  env.set_pings({{"a", 20}, {"b", 30}, {"c", 40}});
  measurements::record_probe_verdicts(*env.app, {{"a", false}, {"b", false}, {"c", true}});
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"c", "a", "b"}));
  // The second choice reads the same verdicts again; it probes nothing but logs the skipped
  // locations once more.
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"c", "a", "b"}));
  EXPECT_TRUE(env.probe_groups.empty());
  EXPECT_TRUE(env.stages.empty());
  const std::string skipped = "Автовыбор: пропускаю локации, где трафик замирает после первых килобайт: name-a, name-b";
  EXPECT_EQ(env.logs(), (Ids{skipped, skipped}));
}

TEST(AutoSelect, NoPassedCandidateKeepsThePingOrder) {
  ChoiceEnv env;
  env.set_nodes({location("a"), location("b")});
  env.set_pings({{"a", 50}, {"b", 20}});
  env.probe_script = {ProbeResults{{"a", false}, {"b", false}}};
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"b", "a"}));
  EXPECT_EQ(env.logs(), Ids{kNoneCarried});
}

TEST(AutoSelect, ABrokenEngineGetsOneMoreRunThenTheGroupIsHalvedWithinSixRuns) {
  ChoiceEnv env;
  env.set_nodes({location("a"), location("b"), location("c"), location("d"), location("e")});
  env.set_pings({{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}, {"e", 50}});
  // Eight failures for at most six runs: a script that ran out would make the next probe pass.
  for (int i = 0; i < 8; ++i)
    env.probe_script.push_back(fails(ProbeFailureKind::engine_error, "port 1080 is held by another program"));
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"a", "b", "c"}));
  const Ids all{"a", "b", "c", "d", "e"};
  // A group that fails is run once more, then split with the smaller half first: five become two
  // and three, two become one and one. The sixth run uses up the limit, so b alone and the group
  // c, d, e are not reached.
  EXPECT_EQ(env.probe_groups, (std::vector<Ids>{all, all, {"a", "b"}, {"a", "b"}, {"a"}, {"a"}}));
  EXPECT_EQ(env.logs(),
            Ids{"Автовыбор: проверка загрузкой не запустилась (no candidate could be checked) — выбираю по пингу"});
}

TEST(AutoSelect, ASuccessInAnyRunCountsAfterHalving) {
  ChoiceEnv env;
  env.set_nodes({location("a"), location("b"), location("c")});
  env.set_pings({{"a", 10}, {"b", 20}, {"c", 30}});
  // The whole group fails twice and is split into a and the pair b, c. Results of the parts are
  // merged, and c, which passed in the last run, goes to the front.
  env.probe_script = {fails(ProbeFailureKind::engine_error, "x"), fails(ProbeFailureKind::engine_error, "x"),
                      ProbeResults{{"a", false}}, ProbeResults{{"b", false}, {"c", true}}};
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"c", "a", "b"}));
  EXPECT_EQ(env.probe_groups, (std::vector<Ids>{{"a", "b", "c"}, {"a", "b", "c"}, {"a"}, {"b", "c"}}));
}

TEST(AutoSelect, AProbeEngineThatCannotStartHoldsVerificationOffForFiveMinutes) {
  ChoiceEnv env;
  env.set_nodes({location("a"), location("b")});
  env.set_pings({{"a", 50}, {"b", 20}});
  // A start failure is not repeated or split, unlike an engine error: one run is all it gets.
  env.probe_script = {fails(ProbeFailureKind::start_failed, "xray: file not found")};
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"b", "a"}));
  EXPECT_EQ(env.logs(), Ids{"Автовыбор: проверка загрузкой не запустилась (xray: file not found) — выбираю по пингу"});
  EXPECT_EQ(env.probe_groups.size(), 1u);

  // Still within the 300,000 ms hold. The pings are renewed here so that at the next step, 301,000
  // ms after the failure, they are only 51,000 ms old and no ping round interferes.
  env.clock->advance_ms(250'000);
  env.set_pings({{"a", 50}, {"b", 20}});
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"b", "a"}));
  EXPECT_EQ(env.probe_groups.size(), 1u);
  EXPECT_EQ(env.logs().size(), 1u);

  env.clock->advance_ms(51'000);
  EXPECT_EQ(env.chosen_then_fallbacks(), (Ids{"b", "a"}));
  EXPECT_EQ(env.probe_groups.size(), 2u);
}

TEST(AutoSelect, ATimeOutOfTheWholeListNamesTheTimeOut) {
  ChoiceEnv env;
  env.set_nodes({location("a"), location("b")});
  env.set_pings({{"a", 50}, {"b", 20}});
  // No text is scripted; the words "xray: timeout" in the log come from the code under test.
  env.probe_script = {fails(ProbeFailureKind::timed_out)};
  env.choose();
  EXPECT_EQ(env.logs(), Ids{"Автовыбор: проверка загрузкой не запустилась (xray: timeout) — выбираю по пингу"});
}

// Both conditions have to hold. Against 100 ms, 70 is 30 ms and 30 percent faster and takes over;
// 80 is 20 ms but only a fifth faster, and 85 falls short on both, so prev stays.
TEST(AutoSelect, ThePreviousLocationStaysUnlessTheBestIsTwentyMsAndAQuarterFaster) {
  struct Case {
    std::uint32_t best;
    std::string first;
  };
  for (const Case& c : {Case{70, "best"}, Case{80, "prev"}, Case{85, "prev"}}) {
    ChoiceEnv env;
    env.set_nodes({location("prev"), location("best")});
    env.set_pings({{"prev", 100}, {"best", c.best}});
    measurements::record_probe_verdicts(*env.app, {{"prev", true}, {"best", true}});
    measurements::set_last_auto_location(*env.app, "prev");
    EXPECT_EQ(env.choose()->chosen.id, c.first) << c.best;
  }
}

TEST(AutoSelect, AFailedOrCoolingPreviousLocationIsNotKept) {
  ChoiceEnv env;
  env.set_nodes({location("prev"), location("best")});
  // A gap of 10 ms would keep prev, so its loss below comes from the failure or the verdict alone.
  env.set_pings({{"prev", 100}, {"best", 90}});
  measurements::record_probe_verdicts(*env.app, {{"prev", true}, {"best", true}});
  measurements::set_last_auto_location(*env.app, "prev");
  measurements::lock_ping_table(*env.app)->failures["prev"] = {kWall, 1, auto_health::TransportFamily::tls};
  EXPECT_EQ(env.choose()->chosen.id, "best");

  // Cleared so that the second half depends on the failed verdict, which replaces the earlier
  // pass.
  measurements::lock_ping_table(*env.app)->failures.clear();
  measurements::record_probe_verdict(*env.app, "prev", false);
  EXPECT_EQ(env.choose()->chosen.id, "best");
}

TEST(AutoSelect, ARoundIsSmoothedOnceAndANewRoundBlendsIn) {
  ChoiceEnv env;
  env.set_nodes({location("a")});
  env.set_pings({{"a", 100}});
  env.choose();
  env.choose();
  EXPECT_EQ(env.app->auto_select->latency_ranking.lock()->ranking, (measurements::PingMap{{"a", 100}}));
  env.clock->advance_ms(1'000);
  env.set_pings({{"a", 200}});
  env.choose();
  // The old value weighs 0.6 and the new one 0.4: 100 × 0.6 + 200 × 0.4 = 140. The later single
  // ping of 60 blends the same way, 140 × 0.6 + 60 × 0.4 = 108.
  EXPECT_EQ(env.app->auto_select->latency_ranking.lock()->ranking, (measurements::PingMap{{"a", 140}}));
  // A single ping within the same round changes only its own location.
  env.app->ping_results.write()->insert_or_assign("a", 60);
  env.choose();
  EXPECT_EQ(env.app->auto_select->latency_ranking.lock()->ranking, (measurements::PingMap{{"a", 108}}));
}

TEST(AutoSelect, AnEmptyProfileOrAPoisonedOneFails) {
  ChoiceEnv env;
  EXPECT_EQ(env.chosen_then_fallbacks(), Ids{"error:no_nodes"});
  // Leaves the lock poisoned, and the choice has to answer with an internal error that names it.
  test_support::fail_while_holding(env.app->profile);
  const auto choice = env.choose();
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error(), command_error::error_from_texts(command_error::Code::internal, "profile lock"));
}

TEST(AutoSelect, AtMostTwelveLocationsAreRanked) {
  ChoiceEnv env;
  std::vector<Node> nodes;
  Pings pings;
  for (int i = 0; i < 20; ++i) {
    nodes.push_back(location(fmt::format("n{:02}", i)));
    pings[nodes.back().id] = 100 + i;
  }
  env.set_nodes(nodes);
  env.set_pings(pings);
  env.choose();
  ASSERT_EQ(env.probe_groups.size(), 1u);
  // Twenty locations answered, with pings from 100 to 119 ms, but the probe is given only twelve
  // of them.
  EXPECT_EQ(env.probe_groups[0].size(), 12u);
}

TEST(AutoSelect, FallbacksPreferAnotherHealthyTransportFamily) {
  ChoiceEnv env;
  const Node chosen = location("r1", "reality");
  const std::vector<Node> rest{location("r2", "reality"), location("hy", "", "hysteria2"),
                               location("tr", "tls", "trojan")};
  const measurements::PingMap ranking{{"r1", 10}, {"r2", 20}, {"hy", 30}, {"tr", 40}};
  const auto ids = [&] {
    return test_support::node_ids(measurements::pick_fallback_candidates(*env.app, chosen, rest, ranking, kWall));
  };
  // The first place goes to the fastest healthy location of another family, hy at 30 ms, and the
  // next to the best ping left, r2 at 20 ms.
  EXPECT_EQ(ids(), (Ids{"hy", "r2"}));

  measurements::record_probe_verdict(*env.app, "hy", false);
  EXPECT_EQ(ids(), (Ids{"tr", "r2"}));

  measurements::lock_ping_table(*env.app)->failures["tr"] = {kWall, 1, auto_health::TransportFamily::tls};
  // With hy failed and tr cooling, no healthy other family is left, so plain ping order applies
  // and hy returns in second place.
  EXPECT_EQ(ids(), (Ids{"r2", "hy"}));

  // An empty ranking leaves the order of rest, with the earlier verdict and failure still in
  // force.
  EXPECT_EQ(test_support::node_ids(measurements::pick_fallback_candidates(*env.app, chosen, rest, {}, kWall)),
            (Ids{"r2", "hy"}));
}
