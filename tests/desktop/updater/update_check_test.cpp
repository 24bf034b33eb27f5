/*
 * Drives the update check against a scripted network and reads back its answers, log lines, events
 * and files. A check probes the built-in URLs, orders the candidates, fetches and tests their
 * signed manifests, and then has the plug-in fetch the chosen URL again, whose answer must agree.
 * It goes directly first and through the engine's tunnel when that route fails. Results go into
 * shared updater state, the pending update and the notices, which later passes consult. The last
 * tests run the periodic task, with a sleeper that moves a manual clock instead of waiting.
 */
#include "desktop/updater/update_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/state/events.hpp"
#include "desktop/updater/update_plugin.hpp"
#include "fakes/net_fakes.hpp"
#include "fakes/recording_notifier.hpp"
#include "platform/shell/notifier.hpp"
#include "support/net_failures.hpp"
#include "support/stop_unless.hpp"
#include "support/updater_env.hpp"

namespace {

using tests::kCdn1;
using tests::kCdn2;
using tests::manifest_json;
using tests::UpdaterTestEnv;

// The proxy of a running engine; it also forms the part after `|` in the keys of plug-in answers.
constexpr std::string_view kTunnel = "socks5h://u:p@127.0.0.1:1080";

// Returns the bytes as they are, so a test can tell a floor file that was left alone, line end
// included, from one written anew.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Compares whole lines, not parts of them, so the order of candidates inside a message is checked
// too.
bool logged(UpdaterTestEnv& env, std::string_view text) {
  const auto texts = env.log_texts();
  return std::ranges::find(texts, text) != texts.end();
}

// The plug-in's fetch of the chosen endpoint answers `manifest`.
void serve_plugin(UpdaterTestEnv& env, std::string_view url, std::string manifest,
                  std::optional<std::string> route_key = std::nullopt) {
  // The key is the bare URL unless a test tells the routes apart: `url|` is the direct fetch and
  // `url|proxy` the one through the tunnel.
  env.fake.get_answers[route_key.value_or(std::string(url))] = {{.body = std::move(manifest)}};
}

void set_profile_manifest_url(UpdaterTestEnv& env, std::string url) {
  env.app->profile.write()->meta.tarvel.updateManifest = std::move(url);
}

TEST(UpdateCheck, BlankKeyAnswersDisabledAtOnceWithoutTheLockOrTheNetwork) {
  for (std::string_view key : {"", " \n\t"}) {
    // Blank keys do not show in a message, so the trace gives their length.
    SCOPED_TRACE(key.size());
    UpdaterTestEnv env;
    env.services->public_key = key;
    // An installation holds the lock; the answer still comes at once.
    const auto held = env.updater->check_lock.try_lock();
    // The point of the test rests on this: with the lock taken, a check that asked for it before
    // looking at the key could not answer here.
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(env.call("check_update", json::Value::object()),
              std::unexpected(std::string(R"({"code":"updater_disabled","message":""})")));
    EXPECT_TRUE(env.fake.probes().empty());
    EXPECT_TRUE(env.fake.fetches().empty());
  }
}

TEST(UpdateCheck, WithoutAnEngineOnlyTheDirectRouteIsTried) {
  UpdaterTestEnv env;
  const auto result = env.check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, command_error::Code::update_check_failed);
  EXPECT_EQ(result.error().message, "no_signed_manifest");
  for (const auto& call : env.fake.probes()) EXPECT_FALSE(call.proxy);
  for (const auto& call : env.fake.fetches()) EXPECT_FALSE(call.proxy);
  // One fetch for each of the two built-in URLs. A second route would have doubled the number.
  EXPECT_EQ(env.fake.fetches().size(), 2u);
  EXPECT_TRUE(logged(env, "Нет проверенного манифеста обновления напрямую: cdn1.example — network: refused, "
                          "cdn2.example — network: refused"));
  EXPECT_TRUE(logged(env, "CDN обновлений напрямую: cdn1 нет ответа, cdn2 нет ответа"));
}

// The signed manifest passes its tests on both routes, and it is the plug-in's second fetch that
// fails. The answer carries the reason of the route tried last, while the reason of the direct one
// stays in the log.
TEST(UpdateCheck, FailingRoutesEndWithTheLastFailureText) {
  UpdaterTestEnv env;
  env.fake.set_engine_proxy(std::string(kTunnel));
  env.serve(kCdn1, manifest_json("1.2.0"));
  // The plug-in's fetch fails directly and answers a changed manifest through the tunnel.
  env.fake.get_answers[std::string(kCdn1) + "|"] = {
      {.body = std::unexpected(test_support::net_error_of("network: reset"))}};
  // The extra member makes this differ from the manifest that was verified, so the agreement test
  // refuses it even though the version is the same.
  serve_plugin(env, kCdn1, manifest_json("1.2.0", R"("extra":1)"), std::string(kCdn1) + "|" + std::string(kTunnel));
  const auto result = env.check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, command_error::Code::update_check_failed);
  EXPECT_EQ(result.error().message, "manifest_changed");
  EXPECT_TRUE(logged(env, "Проверка обновлений напрямую: network: reset"));
  EXPECT_TRUE(logged(env, "Проверка обновлений через туннель: манифест изменился после проверки"));
}

TEST(UpdateCheck, PlaceholdersOfTheRunningVersionAndPlatformAreFilled) {
  // Mixes plain braces with percent-encoded ones, because normalising a URL turns the first into
  // the second and both must be filled. The plus sign of the version becomes %2B, since servers
  // commonly read a bare plus in a query as a space.
  const std::string_view candidate = "https://h.example/u/{{current_version}}/{{target}}/{{arch}}/%7B%7Bbundle_type%7D%7D?q=1";
  EXPECT_EQ(updater::replace_placeholders(std::string(candidate), "0.3.10+b"),
            "https://h.example/u/0.3.10%2Bb/windows/x86_64/nsis?q=1");

  // Through the check: the provider's URL is normalised (braces percent-encoded) and still filled.
  UpdaterTestEnv env;
  env.services->running_version = "0.3.10+b";
  // With no built-in URLs the provider's is the sole candidate, which is what makes the fetch
  // count of 1 below exact.
  env.services->builtin_urls = {};
  set_profile_manifest_url(env, std::string(candidate));
  (void)env.check();
  ASSERT_EQ(env.fake.fetches().size(), 1u);
  EXPECT_EQ(env.fake.fetches()[0].url, "https://h.example/u/0.3.10%2Bb/windows/x86_64/nsis?q=1");
}

// Each case breaks one thing and expects the reason in the log. For the content cases the
// signature is made over the broken text itself, so verification passes and the content tests are
// reached.
TEST(UpdateCheck, EachTestRefusesWithItsReason) {
  struct Case {
    std::string_view name;
    std::string manifest;
    std::string signer = "k";
    bool legacy = false;
    std::optional<std::string> key = std::nullopt;        // the program's key, when not the good one
    std::optional<std::string> signature = std::nullopt;  // the served signature text, when not a good one
    std::optional<std::string> floor = std::nullopt;
    std::string_view reason;  // empty: accepted
  };
  // The version equals the running one, so an accepted manifest yields success with no update, and
  // the plug-in's fetch need not be scripted.
  const std::string good = manifest_json("0.3.10");
  // Complete apart from the date, so that the date alone decides. The bound is inclusive: with the
  // clock at 22:13:20, that same second is accepted and 22:13:19 is expired.
  const auto with_expires = [](std::string_view expires) {
    return R"({"app":"com.q58game.vpn","version":"0.3.10","expires":")" + std::string(expires) + R"("})";
  };
  const Case cases[] = {
      {.name = "accepted", .manifest = good, .reason = ""},
      {.name = "key that is not base64", .manifest = good, .key = "%%%", .reason = "bad_pubkey"},
      {.name = "key that is not a key", .manifest = good, .key = fakes::base64("nonsense"), .reason = "bad_pubkey"},
      {.name = "signature that is not base64", .manifest = good, .signature = "***", .reason = "bad_signature"},
      {.name = "signature that is not UTF-8", .manifest = good, .signature = fakes::base64("\xff\xfe"),
       .reason = "bad_signature"},
      {.name = "another key", .manifest = good, .signer = "other", .reason = "signature_mismatch"},
      {.name = "legacy signature", .manifest = good, .legacy = true, .reason = "signature_mismatch"},
      {.name = "not JSON", .manifest = "{", .reason = "not_json"},
      {.name = "array", .manifest = "[]", .reason = "no_app"},
      {.name = "no app", .manifest = R"({"version":"0.3.10"})", .reason = "no_app"},
      {.name = "other app", .manifest = R"({"app":"other","version":"0.3.10"})", .reason = "other_app"},
      {.name = "app not a string", .manifest = R"({"app":1,"version":"0.3.10"})", .reason = "other_app"},
      {.name = "no version", .manifest = R"({"app":"com.q58game.vpn"})", .reason = "no_version"},
      {.name = "version a number", .manifest = R"({"app":"com.q58game.vpn","version":1})", .reason = "no_version"},
      {.name = "bad version", .manifest = R"({"app":"com.q58game.vpn","version":"1.2"})", .reason = "bad_version"},
      {.name = "no expires", .manifest = R"({"app":"com.q58game.vpn","version":"0.3.10"})", .reason = "no_expires"},
      {.name = "bad expires", .manifest = with_expires("2023-11-14 22:13:20"), .reason = "bad_expires"},
      // 1700000000000 ms is 2023-11-14T22:13:20Z.
      {.name = "expires this second", .manifest = with_expires("2023-11-14T22:13:20Z"), .reason = ""},
      {.name = "expired a second ago", .manifest = with_expires("2023-11-14T22:13:19Z"), .reason = "expired"},
      {.name = "below the floor", .manifest = good, .floor = "0.3.11", .reason = "rollback"},
      {.name = "equal to the floor", .manifest = good, .floor = "0.3.10", .reason = ""},
      {.name = "v-prefixed above the floor", .manifest = manifest_json("vv0.3.10"), .floor = "0.3.9", .reason = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTestEnv env;
    // A single candidate keeps the expected log line to one entry.
    env.services->builtin_urls = {std::string(kCdn1)};
    if (c.key) env.services->public_key = *c.key;
    // The floor is the lowest version still accepted, and equal passes. Parts compare as numbers:
    // 0.3.10 is above 0.3.9, though as text it would sort below. Leading v letters do not count.
    if (c.floor) write_file(env.dir / "update-floor", *c.floor);
    env.fake.signed_answers[std::string(kCdn1)] =
        net::SignedManifest{c.manifest, c.signature.value_or(fakes::fake_sign(c.signer, c.manifest, "t", c.legacy))};
    const auto result = env.check();
    if (c.reason.empty()) {
      // Two separate questions: whether the check succeeded, and below, whether it found an
      // update.
      ASSERT_TRUE(result);
      EXPECT_FALSE(*result);  // the running version itself: nothing to install
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "no_signed_manifest");
      EXPECT_TRUE(logged(env, "Нет проверенного манифеста обновления напрямую: cdn1.example — " + std::string(c.reason)));
    }
  }
}

TEST(UpdateCheck, FloorOnlyMovesUp) {
  UpdaterTestEnv env;
  env.services->builtin_urls = {std::string(kCdn1)};
  env.serve(kCdn1, manifest_json("0.3.10"));
  // The line end is a marker here. It is ignored when versions are compared, but its survival
  // shows that the file was not written again.
  write_file(env.dir / "update-floor", "0.3.10\n");
  ASSERT_TRUE(env.check());
  EXPECT_EQ(read_file(env.dir / "update-floor"), "0.3.10\n");  // equal: not rewritten

  // 0.3.1 is below the verified 0.3.10, so the file is raised, although that version is the
  // running one and nothing is installed.
  write_file(env.dir / "update-floor", "0.3.1");
  ASSERT_TRUE(env.check());
  EXPECT_EQ(read_file(env.dir / "update-floor"), "0.3.10");
  EXPECT_EQ(updater::read_update_floor(env.dir.path()), "0.3.10");
}

TEST(UpdateCheck, EqualVersionsTakeTheEarlierCandidateAndTheFloorDropsTheV) {
  UpdaterTestEnv env;
  // Built-in URLs that answered a probe are ordered by time, so cdn2 with 20 ms comes before cdn1
  // with 80 ms.
  env.fake.probe_ms = {{std::string(kCdn1), 80}, {std::string(kCdn2), 20}};
  set_profile_manifest_url(env, "https://prov.example/m.json");
  const std::string from_cdn = manifest_json("v1.2.0");
  env.serve(kCdn2, from_cdn);
  env.serve("https://prov.example/m.json", manifest_json("1.2.0"));
  // The plug-in's answer is scripted for cdn2 alone; had the check preferred the provider's equal
  // version, the second fetch would have had no answer.
  serve_plugin(env, kCdn2, from_cdn);
  const auto result = env.check();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "1.2.0");
  ASSERT_EQ(env.fake.gets().size(), 1u);
  EXPECT_EQ(env.fake.gets()[0].url, kCdn2);  // the faster built-in URL won
  EXPECT_EQ(read_file(env.dir / "update-floor"), "1.2.0");
  EXPECT_TRUE(logged(env, "CDN обновлений напрямую: cdn1 80 мс, cdn2 20 мс"));
  // This wording is for rejected candidates when another one was accepted; with none accepted the
  // log says that no verified manifest was found.
  EXPECT_TRUE(logged(env, "Манифесты обновления отвергнуты напрямую: cdn1.example — network: refused"));
}

TEST(UpdateCheck, CandidateOrderAndTheProviderURL) {
  struct Case {
    std::string_view name;
    std::optional<std::string> provider;
    bool cdn_only;
    std::map<std::string, std::uint32_t> probes;
    std::string_view refused;  // the rejection list, in candidate order
  };
  const std::string cdn1(kCdn1);
  const Case cases[] = {
      {"no probe answered: built-in URLs after the provider", "https://prov.example/m.json", false, {},
       "prov.example — network: refused, cdn1.example — network: refused, cdn2.example — network: refused"},
      {"answered first, then the provider", " https://prov.example/m.json ", false, {{cdn1, 5}},
       "cdn1.example — network: refused, prov.example — network: refused, cdn2.example — network: refused"},
      {"plain http is no candidate", "http://prov.example/m.json", false, {},
       "cdn1.example — network: refused, cdn2.example — network: refused"},
      {"cdn_only leaves the provider out", "https://prov.example/m.json", true, {},
       "cdn1.example — network: refused, cdn2.example — network: refused"},
      {"a provider URL equal to a built-in one is listed once", "HTTPS://CDN2.example/app/update/cdn2/latest.json",
       false, {}, "cdn2.example — network: refused, cdn1.example — network: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTestEnv env;
    if (c.provider) set_profile_manifest_url(env, *c.provider);
    env.fake.probe_ms = c.probes;
    (void)env.check(c.cdn_only);
    EXPECT_TRUE(logged(env, "Нет проверенного манифеста обновления напрямую: " + std::string(c.refused)))
        << ::testing::PrintToString(env.log_texts());
  }
}

TEST(UpdateCheck, AtMostSixCandidatesWithTheProviderPinned) {
  UpdaterTestEnv env;
  env.services->builtin_urls.clear();
  // Seven built-in URLs and the provider's make eight candidates. Six remain: the provider and c1
  // to c5, while c6 and c7 are cut.
  for (int i = 1; i <= 7; ++i) env.services->builtin_urls.push_back(fmt::format("https://c{}.example/m.json", i));
  set_profile_manifest_url(env, "https://prov.example/m.json");
  (void)env.check();
  EXPECT_TRUE(logged(env, "Нет проверенного манифеста обновления напрямую: prov.example — network: refused, "
                          "c1.example — network: refused, c2.example — network: refused, c3.example — network: refused, "
                          "c4.example — network: refused, c5.example — network: refused"));
}

// The language must be exactly "en" for the English text, so "en-US" gets the Russian one. A
// visible window suppresses the notification but not the sound.
TEST(UpdateCheck, AnnouncesOnceAndRecordsThePendingUpdate) {
  struct Case {
    std::string_view name;
    std::string language;
    bool visible;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"russian", "ru", false, "Вышла версия 1.2.0. Откройте Q58 VPN, чтобы обновиться."},
      {"only en is English", "en-US", false, "Вышла версия 1.2.0. Откройте Q58 VPN, чтобы обновиться."},
      {"english", "en", false, "Version 1.2.0 is available. Open Q58 VPN to update."},
      {"window visible: no notification", "ru", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTestEnv env;
    env.app->settings.write()->language = c.language;
    env.app->runtime->window_visible = c.visible;
    const std::string manifest = manifest_json("1.2.0");
    env.serve(kCdn1, manifest);
    serve_plugin(env, kCdn1, manifest);
    // Pass 0 is loud, pass 1 is quiet with its notices known, and pass 2 is quiet with the notices
    // forgotten.
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 2) *env.updater->notices.lock() = {};  // as after a restart
      const auto result = env.check(false, pass > 0);
      ASSERT_TRUE(result) << result.error().message;
      ASSERT_TRUE(*result);
      EXPECT_EQ(**result, (updater::UpdateInfo{"1.2.0", "hi", "2026-01-01T00:00:00Z"}));
    }
    // At most one notification and exactly one sound over three passes. Pass 2 has lost its
    // notices, so what was already announced has to be remembered outside them.
    EXPECT_EQ(env.notifications(), c.text ? std::vector<std::string>{*c.text} : std::vector<std::string>{});
    EXPECT_EQ(env.sounds(), std::vector<int>{updater::kUpdateSound});
    // The event, unlike the notification, goes out on each pass.
    EXPECT_EQ(env.events(events::kUpdateAvailable),
              std::vector<std::string>(3, R"({"version":"1.2.0","notes":"hi","date":"2026-01-01T00:00:00Z"})"));
    // Copies the pending update out, so the checks below do not work through the lock.
    const auto pending = *env.updater->pending.lock();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->installer_url, "https://dl.example/setup.exe");
    EXPECT_EQ(pending->installer_signature, "c2ln");
    EXPECT_FALSE(pending->route);
    // Logged by the loud pass 0 and again by pass 2 after the notices were emptied; the quiet pass
    // 1 finds the notice unchanged and stays silent.
    EXPECT_EQ(std::ranges::count(env.log_texts(), std::string("Доступно обновление 1.2.0 (напрямую)")), 2);
  }
}

TEST(UpdateCheck, NotificationSwitchOffStillSoundsAndAnnounces) {
  UpdaterTestEnv env;
  env.app->settings.write()->notifications.update = false;
  // The version named in this file has had its sound, so none is played here; the event is still
  // sent.
  write_file(env.dir / "update-sounded", "1.2.0\n");  // a line end still counts as equal
  const std::string manifest = manifest_json("1.2.0");
  env.serve(kCdn1, manifest);
  serve_plugin(env, kCdn1, manifest);
  ASSERT_TRUE(env.check());
  EXPECT_TRUE(env.notifications().empty());
  EXPECT_TRUE(env.sounds().empty());
  EXPECT_EQ(env.events(events::kUpdateAvailable).size(), 1u);
}

TEST(UpdateCheck, ChangedManifestDirectlyFallsBackToTheTunnel) {
  UpdaterTestEnv env;
  env.fake.set_engine_proxy(std::string(kTunnel));
  const std::string manifest = manifest_json("1.2.0", R"("size":1)");
  // Serves the signed manifest to the check itself, while the two plug-in answers below differ by
  // route.
  env.serve(kCdn1, manifest);
  // 1 and 1.0 differ for the agreement test.
  serve_plugin(env, kCdn1, manifest_json("1.2.0", R"("size":1.0)"), std::string(kCdn1) + "|");
  serve_plugin(env, kCdn1, manifest, std::string(kCdn1) + "|" + std::string(kTunnel));
  const auto result = env.check();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_TRUE(logged(env, "Проверка обновлений напрямую: манифест изменился после проверки"));
  const auto pending = *env.updater->pending.lock();
  ASSERT_TRUE(pending);
  // The pending update remembers the proxy through which the manifest was confirmed; after a
  // direct success the route is empty.
  EXPECT_EQ(pending->route, std::string(kTunnel));
  EXPECT_TRUE(logged(env, "Доступно обновление 1.2.0 (через туннель)"));
  // The direct failure must not leave this notice behind once the tunnel has succeeded.
  EXPECT_FALSE(env.updater->notices.lock()->contains("check failed"));
}

// A verified manifest that offers nothing newer is a complete answer, not a failure. It therefore
// ends the check on the direct route and removes an update left pending by an earlier check.
TEST(UpdateCheck, RunningVersionAnswersNullAndClearsPending) {
  UpdaterTestEnv env;
  // A tunnel has to be available, or the later test that no fetch used a proxy would hold for the
  // wrong reason.
  env.fake.set_engine_proxy(std::string(kTunnel));
  updater::PendingUpdate old;
  old.version = "9.9.9";
  *env.updater->pending.lock() = old;
  env.serve(kCdn1, manifest_json("0.3.10"));
  const auto result = env.check();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // The event is sent without an update too, with null, so a listener can withdraw an earlier
  // offer.
  EXPECT_EQ(env.events(events::kUpdateAvailable), std::vector<std::string>{"null"});
  EXPECT_FALSE(*env.updater->pending.lock());
  for (const auto& call : env.fake.fetches()) EXPECT_FALSE(call.proxy);  // the tunnel is not tried
  // With nothing to install, the plug-in's confirming fetch is skipped.
  EXPECT_TRUE(env.fake.gets().empty());
}

// The second argument of check() makes a pass quiet: a notice is then logged only when it differs
// from the one remembered under its key.
TEST(UpdateCheck, QuietPassWithUnchangedNoticesLogsNothing) {
  UpdaterTestEnv env;
  env.serve(kCdn1, manifest_json("0.3.10"));
  ASSERT_TRUE(env.check(false, true));
  EXPECT_FALSE(env.log_texts().empty());
  // Empties the log and not the notices, so the next quiet pass has the same notices to compare
  // with.
  env.clear_log();
  ASSERT_TRUE(env.check(false, true));
  EXPECT_TRUE(env.log_texts().empty()) << ::testing::PrintToString(env.log_texts());
  // The command logs every notice again.
  EXPECT_EQ(env.call("check_update", json::Value::object()), "null");
  EXPECT_EQ(env.log_texts(), (std::vector<std::string>{"CDN обновлений напрямую: cdn1 нет ответа, cdn2 нет ответа",
                                                       "Манифесты обновления отвергнуты напрямую: cdn2.example — network: refused"}));
}

// Traced in order: key k is new, so "first" is logged; value 1 again is dropped; value 2 differs
// and is logged; the loud call is logged though nothing changed; and after clearing, value 2
// counts as new.
TEST(UpdateCheck, NoticesLogOnChangeAndAfterClearing) {
  UpdaterTestEnv env;
  auto& runtime = *env.app->runtime;
  updater::set_notice(*env.updater, runtime, true, "k", "1", "first");
  updater::set_notice(*env.updater, runtime, true, "k", "1", "same");
  updater::set_notice(*env.updater, runtime, true, "k", "2", "changed");
  updater::set_notice(*env.updater, runtime, false, "k", "2", "loud");
  updater::clear_notice(*env.updater, "k");
  updater::set_notice(*env.updater, runtime, true, "k", "2", "after clearing");
  EXPECT_EQ(env.log_texts(), (std::vector<std::string>{"first", "changed", "loud", "after clearing"}));
}

TEST(UpdateCheck, BeforeExitRemovesTheBootMarkerAndHidesTheWindowOnTheMainThread) {
  UpdaterTestEnv env;
  std::filesystem::create_directories(env.dir / "run");
  write_file(env.dir / "run" / "boot-pending", "");
  updater::before_exit_hook(*env.handle);
  EXPECT_FALSE(std::filesystem::exists(env.dir / "run" / "boot-pending"));
  // Equality with the whole list also shows that hiding is the one thing asked of the window.
  EXPECT_EQ(env.window->requests(), std::vector<std::string>{"hide"});
}

}  // namespace

namespace {

// Each wait moves the clock on by its length; the test ends the task after `passes` waits.
struct PeriodicRun {
  std::vector<std::chrono::milliseconds> waits;
  // True where the pass fetched the provider's URL. A pass that fetched nothing has no entry, so
  // the index counts fetching passes.
  std::vector<bool> provider_consulted;  // per pass
};

// Runs the periodic task for `waits` sleeps without real delay. The task is stopped from inside
// its last sleep, so n sleeps enclose at most n - 1 passes.
PeriodicRun run_periodic(UpdaterTestEnv& env, int waits, bool held_back) {
  set_profile_manifest_url(env, "https://prov.example/m.json");
  PeriodicRun run;
  std::size_t fetches_seen = 0;
  // Called when a sleep begins, which is when the pass before it has ended. Fetches beyond
  // fetches_seen belong to that pass; at the first sleep there are none, and nothing is recorded.
  const auto note_pass = [&] {
    const auto fetches = env.fake.fetches();
    if (fetches.size() == fetches_seen) return;
    bool provider = false;
    for (std::size_t i = fetches_seen; i < fetches.size(); ++i) provider |= fetches[i].url == "https://prov.example/m.json";
    run.provider_consulted.push_back(provider);
    fetches_seen = fetches.size();
  };
  env.services->sleeper = fakes::sleeper([&](std::chrono::milliseconds delay) -> runtime::Task<void> {
    note_pass();
    run.waits.push_back(delay);
    // Advancing by the requested delay lets the task see the time it asked for, so interval rules
    // measured on the clock come due.
    env.clock->advance_ms(delay.count());
    // Raised within the sleep, so the task finds it on waking and starts no further pass.
    if (static_cast<int>(run.waits.size()) == waits) env.app->exiting = true;
    co_return;
  });
  // Replaces the notifier with one that reports a busy desktop, the state in which notices are
  // held back.
  if (held_back) {
    auto notifier = std::make_shared<fakes::RecordingNotifier>();
    notifier->set_state(platform::kQunsBusy);
    env.handle->manage<platform::Notifier>(notifier);
  }
  auto done = std::make_shared<std::promise<void>>();
  // The environment and the promise are parameters, not captures: parameters are copied into the
  // coroutine's frame, while the lambda object is gone once this statement ends.
  env.rt.spawn([](updater::UpdaterEnv e, std::shared_ptr<std::promise<void>> d) -> runtime::Task<void> {
    auto running = updater::periodic_update_check(std::move(e));
    co_await std::move(running);
    d->set_value();
  }(env.env(), done));
  // The sleeper refers to locals of this function, so it must not return before the task has
  // finished. The time limit turns a task that never ends into a test failure.
  test_support::get_within(done->get_future());
  return run;
}

TEST(PeriodicUpdateCheck, ProviderAtMostEverySixHoursBuiltInEveryFiveMinutes) {
  UpdaterTestEnv env;
  // 45 s, then 73 passes 300 s apart: the provider at the first pass and 21,600 s after it.
  const auto run = run_periodic(env, 74, false);
  ASSERT_EQ(run.waits.size(), 74u);
  EXPECT_EQ(run.waits[0], std::chrono::seconds(45));
  EXPECT_EQ(run.waits[1], std::chrono::seconds(300));
  // One pass fewer than sleeps, since the 74th sleep ends the task.
  ASSERT_EQ(run.provider_consulted.size(), 73u);
  for (std::size_t pass = 0; pass < run.provider_consulted.size(); ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(run.provider_consulted[pass], pass == 0 || pass == 72);
  }
  // Quiet passes: the unchanged notices were logged once.
  EXPECT_EQ(std::ranges::count(env.log_texts(), std::string("CDN обновлений напрямую: cdn1 нет ответа, cdn2 нет ответа")), 1);
}

// A held-back pass is dropped before any probe is sent, but the task keeps sleeping and will look
// again. Here that takes both the game mode setting and the busy notifier.
TEST(PeriodicUpdateCheck, HeldBackNoticesSkipThePass) {
  UpdaterTestEnv env;
  env.app->settings.write()->gameMode = true;
  const auto run = run_periodic(env, 3, true);
  EXPECT_TRUE(env.fake.probes().empty());
  EXPECT_EQ(run.waits.size(), 3u);
}

}  // namespace
