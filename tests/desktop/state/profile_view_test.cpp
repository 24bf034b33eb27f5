/*
 * Checks how a stored profile becomes the summary sent to the interface: when a view exists at
 * all, what it derives for each node, which members it leaves out, and the exact text written.
 * Data runs from the profile under its lock through the snapshot or the builder to the serializer,
 * and then as a "profile" event through the process's handle cell. That cell and the handle in it
 * are shared by the tests, so the order of tests and the number of earlier events matter. The
 * pinned texts fix member order and null handling, so any change to the written form shows up
 * here.
 */
#include "desktop/state/profile_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "support/app_handle.hpp"
#include "support/poison.hpp"

namespace {

Node node(std::string name) {
  Node n;
  // Has to come before the next line, which moves `name` away; "Paris" gives "id-Paris".
  n.id = "id-" + name;
  n.name = std::move(name);
  n.protocol = "vless";
  n.transport = "tcp";
  n.security = "reality";
  // Engine-only members the summary must not carry.
  n.address = "198.51.100.7";
  n.port = 443;
  n.outbound = json::Value{{"tag", "proxy"}, {"settings", {{"id", "secret-uuid"}}}};
  return n;
}

// With 0 the result is a balancer whose list is empty, which is a different input from a node
// without a balancer.
Balancer balancer_of(std::size_t outbounds) {
  Balancer b;
  for (std::size_t i = 0; i < outbounds; ++i) b.outbounds.push_back({{"tag", "m" + std::to_string(i)}});
  return b;
}

// Returns the exact text of the serializer, so comparisons cover member order and escaping as well
// as values.
std::string written(const ProfileView& view) {
  json::Writer out;
  state::serialize_profile_view(out, view);
  return out.take();
}

// The metadata with every member absent, as the view writes it.
constexpr std::string_view kEmptyMeta =
    R"("meta":{"upload":null,"download":null,"total":null,"expire":null,"title":null,)"
    R"("updateIntervalHours":null,"supportUrl":null,"webPageUrl":null,"announce":null,"refillDate":null,)"
    R"("providerId":null,"pingMode":null,"tarvel":{"mirrors":[],"routing":null,"pingType":null,)"
    R"("dnsRemote":null,"dnsDirect":null,"recommended":null,"renewUrl":null,"topupUrl":null,"fragment":[],)"
    R"("fragmentParams":null,"announceLevel":null,"latestVersion":null,"updateUrl":null,"updateManifest":null}})";

// Each test gets a fresh application state, so a profile lock poisoned in one test cannot affect
// the next.
struct ProfileViewState : ::testing::Test {
  state::AppState app{program::system_app_parts()};

  // The write guard is a temporary that is released at the end of the statement, so the snapshot
  // taken afterwards can lock the profile.
  void set_profile(Profile profile) { *app.profile.write() = std::move(profile); }

  void poison_profile() { test_support::fail_while_holding(app.profile); }
};

// Events the shared handle received since `from`.
std::vector<fakes::RecordingAppHandle::Event> events_since(std::size_t from) {
  // The shared handle keeps the events of earlier tests. Callers note the count before acting and
  // pass it here: with 5 events before and 7 now, the last two are returned.
  auto all = tests::shared_app_handle().events();
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

}  // namespace

// Named as a death test so it runs before any test fills the process's handle cell; the child
// process fills it only after emitting.
TEST(ProfileEmitDeathTest, BeforeSetUpNothingIsSent) {
  // The child's exit code tells the outcomes apart: 2 means the cell was already filled and the
  // test proves nothing, 1 means an emission made before set-up reached the handle stored later,
  // and 0 means both emissions were dropped.
  EXPECT_EXIT(
      {
        if (lib::app_handle().get()) std::exit(2);
        state::emit_profile(std::nullopt, lib::app_handle());
        state::emit_profile(ProfileView{}, lib::app_handle());
        auto late = std::make_shared<fakes::RecordingAppHandle>();
        lib::app_handle().set(late);
        std::exit(late->events().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A view exists if the fetch time is above zero or there is at least one node. So -5 without nodes
// gives none, while 0 with one local node gives a view: nodes added by hand are shown before any
// subscription has been fetched.
TEST_F(ProfileViewState, SnapshotNeedsAFetchOrANode) {
  struct Case {
    std::string_view name;
    std::int64_t fetchedAt;
    std::vector<Node> nodes;
    bool view;
  };
  Node local = node("Home");
  local.local = true;
  const Case cases[] = {
      {"never fetched, no nodes", 0, {}, false},
      {"time before 1970 counts as never fetched", -5, {}, false},
      {"fetched, no nodes", 1'700'000'000'000, {}, true},
      {"never fetched, one local node", 0, {local}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.fetchedAt = c.fetchedAt;
    p.nodes = c.nodes;
    set_profile(std::move(p));
    const auto view = state::profile_view_snapshot(app);
    ASSERT_EQ(view.has_value(), c.view);
    if (view) {
      EXPECT_EQ(view->nodes.size(), c.nodes.size());
    }
  }

  // Repeats the last row to check that the node's local flag survives the summary, which the node
  // count alone would not show.
  Profile with_local;
  with_local.nodes = {local};
  set_profile(std::move(with_local));
  const auto view = state::profile_view_snapshot(app);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->nodes[0].local);
}

// With a fetch time and a node this profile would otherwise give a view, so only the poisoned lock
// can explain the missing one.
TEST_F(ProfileViewState, PoisonedProfileGivesNoView) {
  Profile p;
  p.fetchedAt = 1;
  p.nodes = {node("Paris")};
  set_profile(std::move(p));
  poison_profile();
  EXPECT_FALSE(state::profile_view_snapshot(app));
}

// An absent view is sent as the JSON text null and is not skipped, so the interface also learns
// that there is no profile. Both cases use the same event name, and the order of calls is kept.
TEST_F(ProfileViewState, EmitSendsTheViewOrNull) {
  auto& handle = tests::shared_app_handle();
  const std::size_t before = handle.events().size();

  set_profile(Profile{});
  state::emit_profile(state::profile_view_snapshot(app), lib::app_handle());

  Profile p;
  p.fetchedAt = 7;
  p.nodes = {node("Paris")};
  set_profile(p);
  const auto view = state::profile_view_snapshot(app);
  ASSERT_TRUE(view);
  state::emit_profile(view, lib::app_handle());

  const auto events = events_since(before);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "profile");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(events[1].name, "profile");
  // The payload has to equal the serializer's own output, byte for byte.
  EXPECT_EQ(events[1].payload, written(*view));
  EXPECT_EQ(json::Value::parse(events[1].payload)["nodes"][0]["name"], "Paris");
}

TEST_F(ProfileViewState, RefusedEmissionIsIgnored) {
  auto& handle = tests::shared_app_handle();
  const std::size_t before = handle.events().size();
  handle.refuse_with = "window closed";
  state::emit_profile(std::nullopt, lib::app_handle());
  // The handle outlives this test, so a refusal left in place would make later emissions in the
  // same process disappear.
  handle.refuse_with.reset();
  EXPECT_EQ(handle.events().size(), before);
}

// A missing balancer and one with an empty outbound list both count as 0, so the summary does not
// tell them apart.
TEST(ProfileView, MembersCountTheBalancerOutbounds) {
  struct Case {
    std::string_view name;
    std::optional<std::size_t> outbounds;  // none: no balancer
    std::uint64_t members;
  };
  const Case cases[] = {
      {"no balancer", std::nullopt, 0},
      {"three outbounds", 3, 3},
      {"empty outbound list", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.nodes = {node("Paris")};
    if (c.outbounds) p.nodes[0].balancer = balancer_of(*c.outbounds);
    EXPECT_EQ(state::build_profile_view(p).nodes[0].members, c.members);
  }
}

// Both texts are case-folded and the node's name is then searched for the whole recommended text:
// "FRA" becomes "fra", which is found in "frankfurt 1". Empty text needs a rule of its own,
// because an empty string is contained in every name and would recommend every node.
TEST(ProfileView, RecommendedIsOneCaseFoldedSubstring) {
  struct Case {
    std::string_view name;
    std::optional<std::string> recommended;
    std::string node_name;
    bool expected;
  };
  const Case cases[] = {
      {"ASCII letters fold", "FRA", "Frankfurt 1", true},
      {"other names do not match", "FRA", "Paris", false},
      {"Cyrillic folds too", "франк", "Франкфурт", true},
      {"Cyrillic recommended text in capitals", "ФРАНК", "франкфурт", true},
      {"empty text recommends nothing", "", "Frankfurt 1", false},
      {"absent text recommends nothing", std::nullopt, "Frankfurt 1", false},
      // The text is not a list: the comma belongs to it.
      {"comma-separated names are one text", "Frankfurt, Paris", "Frankfurt 1", false},
      {"comma-separated names are one text (2)", "Frankfurt, Paris", "Paris", false},
      {"whole text contained", "Frankfurt, Paris", "DE Frankfurt, Paris relay", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.meta.tarvel.recommended = c.recommended;
    p.nodes = {node(c.node_name)};
    EXPECT_EQ(state::build_profile_view(p).nodes[0].recommended, c.expected);
  }
}

// The view is a filtered copy: the moved and fallback addresses and the routing link stay in the
// profile, and only the bare domain goes out.
TEST(ProfileView, ViewDropsMovedAddressesButKeepsNewDomain) {
  Profile p;
  p.meta.tarvel.fallbackUrl = "https://fallback.example/sub/token";
  p.meta.tarvel.newUrl = "https://moved.example/sub/token";
  p.meta.tarvel.newDomain = "moved.example";
  p.meta.tarvel.happRouting = "happ://routing/onadd/abc";
  const ProfileView view = state::build_profile_view(p);

  // Reads the written text back, because that is what leaves the process. The members must be
  // missing altogether; a null member would still count as contained.
  const json::Value tarvel = json::Value::parse(written(view))["meta"]["tarvel"];
  EXPECT_EQ(tarvel["newDomain"], "moved.example");
  EXPECT_FALSE(tarvel.contains("newUrl"));
  EXPECT_FALSE(tarvel.contains("fallbackUrl"));
  EXPECT_FALSE(tarvel.contains("happRouting"));
  // The profile itself keeps them.
  EXPECT_EQ(p.meta.tarvel.newUrl, "https://moved.example/sub/token");
  EXPECT_EQ(p.meta.tarvel.happRouting, "happ://routing/onadd/abc");
}

// Absent single values are written as null and empty lists as [], so a reader finds these members
// in every view. The new domain is the exception: it does not appear at all when absent, as the
// pinned metadata shows.
TEST(ProfileView, EmptyViewIsWrittenWhole) {
  Profile p;
  p.fetchedAt = 1'700'000'000'000;
  EXPECT_EQ(written(state::build_profile_view(p)),
            "{" + std::string(kEmptyMeta) +
                R"(,"nodes":[],"skipped":[],"notices":[],"fetchedAt":1700000000000,"lastError":null})");
}

// One node has its optional members filled and the other has none, so both forms of each node
// member are pinned in one text, with the nodes in profile order.
TEST(ProfileView, WholeViewIsPinned) {
  Profile p;
  p.meta.upload = 1;
  // The largest unsigned 64-bit value. Passing through a double would round it to
  // 18446744073709551616, so the expected digits prove that it is written as an integer.
  p.meta.download = 18'446'744'073'709'551'615u;
  // A negative expiry is passed on as it stands, neither clamped to zero nor turned into null.
  p.meta.expire = -1;
  p.meta.title = "Провайдер";
  p.meta.tarvel.recommended = "fra";
  p.meta.tarvel.newDomain = "moved.example";

  Node full = node("Frankfurt 1");
  full.country = "DE";
  // 1.5 is exact in binary, so the float is written without stray digits.
  full.multiplier = 1.5f;
  full.balancer = balancer_of(2);
  // Only the presence of a panel configuration reaches the view, as "panel":true; its content is
  // not written.
  full.panel = std::make_shared<const PanelConfig>();
  full.section = "Европа";
  // The inner quotes have to come out escaped, or the text would stop being valid JSON.
  full.description = "fast \"one\"";
  // Its name does not contain "fra", so it also supplies the false case of the recommendation.
  Node bare = node("Home");
  bare.local = true;
  p.nodes = {full, bare};
  p.skipped = {{.name = "bad", .reason = "нет адреса", .code = "incomplete"}};
  p.notices = {"Осталось 3 дня"};
  p.fetchedAt = 42;
  p.lastError = "timeout";

  EXPECT_EQ(written(state::build_profile_view(p)),
            R"({"meta":{"upload":1,"download":18446744073709551615,"total":null,"expire":-1,"title":"Провайдер",)"
            R"("updateIntervalHours":null,"supportUrl":null,"webPageUrl":null,"announce":null,"refillDate":null,)"
            R"("providerId":null,"pingMode":null,"tarvel":{"mirrors":[],"routing":null,"pingType":null,)"
            R"("dnsRemote":null,"dnsDirect":null,"recommended":"fra","renewUrl":null,"topupUrl":null,"fragment":[],)"
            R"("fragmentParams":null,"announceLevel":null,"latestVersion":null,"updateUrl":null,"updateManifest":null,)"
            R"("newDomain":"moved.example"}},)"
            R"("nodes":[)"
            R"({"id":"id-Frankfurt 1","name":"Frankfurt 1","country":"DE","protocol":"vless","transport":"tcp",)"
            R"("security":"reality","members":2,"multiplier":1.5,"panel":true,"recommended":true,)"
            R"("section":"Европа","description":"fast \"one\"","local":false},)"
            R"({"id":"id-Home","name":"Home","country":null,"protocol":"vless","transport":"tcp",)"
            R"("security":"reality","members":0,"multiplier":null,"panel":false,"recommended":false,)"
            R"("section":null,"description":null,"local":true}],)"
            R"("skipped":[{"name":"bad","reason":"нет адреса","code":"incomplete"}],)"
            R"("notices":["Осталось 3 дня"],"fetchedAt":42,"lastError":"timeout"})");
}

// JSON has no way to write infinity. The result must still parse, which the check relies on, and
// the member stays present as null.
TEST(ProfileView, MultiplierThatIsNotFiniteIsNull) {
  Profile p;
  p.nodes = {node("Paris")};
  p.nodes[0].multiplier = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(json::Value::parse(written(state::build_profile_view(p)))["nodes"][0]["multiplier"].is_null());
}
