/*
 * Runs subscription refreshes against a scripted provider and checks what they leave behind: the
 * answer or its error JSON, the live state, the stored files, the events and the log. A test sets
 * the active key, its locations and the selection, scripts answers by URL, calls refresh and then
 * compares memory with disk. Table tests build a new environment for each case, since a refresh
 * changes all of these. Engine restarts and pings go on after the answer, so the runtime is joined
 * before they are counted. Route delays are read from the race clock, and the tests about waiting
 * on the refresh lock step an io_context of their own.
 */
#include "desktop/catalogue/subscription_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "desktop/commands/subscription_commands.hpp"
#include "desktop/measurements/command_neighbours.hpp"
#include "desktop/model/fragment_rule.hpp"
#include "desktop/runtime/async_lock.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/sounds.hpp"
#include "fakes/scripted_command_neighbours.hpp"
#include "platform/shell/mci.hpp"
#include "support/gate.hpp"
#include "support/net_failures.hpp"
#include "support/real_limit.hpp"
#include "support/refresh_env.hpp"

namespace {

using namespace std::chrono_literals;
using tests::download_of;
using tests::location;
using tests::RefreshEnv;

const std::string A = "https://sub.example.com/s/a";
const std::string B = "https://sub.example.com/s/b";

// Folds both outcomes into one string, so a table can compare code and message at once and a
// mismatch prints the whole error.
std::string error_json(const std::expected<ProfileView, command_error::CommandError>& answer) {
  return answer ? "success" : command_error::serialize_command_error(answer.error());
}

// Keeps the order of the nodes, so comparisons with it also check the order in which locations are
// stored.
std::vector<std::string> ids(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.id);
  return out;
}

// The direct download waits on the race clock until the race drops it; a proxied one answers and
// notes when (race clock) and through what it ran.
runtime::Task<net::FetchResult> hang_or_answer(
    RefreshEnv& env, std::shared_ptr<std::vector<std::pair<std::int64_t, net::LocalProxy>>> seen,
    net::DownloadCall call) {
  // `env` is a reference and must outlive the coroutine, while `seen` and `call` are taken by
  // value and live in its frame, even after the lambda that started it has returned.
  if (!call.proxy) {
    // An hour on the race clock lies far past the start of the other routes, 3000 or 6000 ms.
    // Should the sleep ever finish, the download fails and so cannot pass for a direct success.
    auto hanging = env.sleeper.sleep()(std::chrono::hours(1));
    co_await std::move(hanging);
    co_return std::unexpected(test_support::net_error_of("network: woke"));
  }
  // The time is noted before the answer is given, so it is the moment at which the race started
  // this route.
  seen->emplace_back(env.race_clock->monotonic_ms(), *call.proxy);
  co_return download_of({location("plain", "Plain")}, {"ua"});
}

}  // namespace

// A refused URL must cost nothing: no request, no settings file, no event and the stored key as it
// was. The rules apply to a key already stored just as to one passed in.
TEST(SubscriptionRefresh, UrlRulesAreCheckedBeforeAnyDownload) {
  struct Case {
    std::string_view name;
    // The active key before the call. With no `url` given, this is the key that gets refreshed.
    std::optional<std::string> stored;
    std::optional<std::string> url;
    std::string answer;  // "success" or the error's JSON
    std::optional<std::string> stored_after;
    // The URLs the provider was asked for; an empty list shows that the refusal came before any
    // download.
    std::vector<std::string> requested;
  };
  const Case cases[] = {
      {"no key stored", std::nullopt, std::nullopt, R"({"code":"no_subscription","message":""})", std::nullopt, {}},
      {"a stored key off the host list",
       "https://evil.example.net/s",
       std::nullopt,
       R"({"code":"subscription_host_not_allowed","message":""})",
       "https://evil.example.net/s",
       {}},
      {"blanks and an upper-case scheme",
       std::nullopt,
       "  HTTPS://sub.example.com/s  ",
       "success",
       "https://sub.example.com/s",
       {"https://sub.example.com/s"}},
      {"plain http",
       std::nullopt,
       "http://sub.example.com/s",
       R"({"code":"subscription_host_not_allowed","message":""})",
       std::nullopt,
       {}},
      {"another scheme",
       std::nullopt,
       "ftp://sub.example.com/s",
       R"({"code":"invalid_url","message":""})",
       std::nullopt,
       {}},
      {"a host off the list",
       std::nullopt,
       "https://sub.other.net/s",
       R"({"code":"subscription_host_not_allowed","message":""})",
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    env.app->settings.write()->subscriptionUrl = c.stored;
    // The answer is scripted for the refused cases too, so that a download started by mistake
    // would succeed and show up in the checks.
    env.provider->answer("https://sub.example.com/s", download_of({location("n1", "One")}));
    const auto answer = env.refresh(c.url);
    EXPECT_EQ(error_json(answer), c.answer);
    EXPECT_EQ(env.provider->urls(), c.requested);
    EXPECT_EQ(env.app->settings.read()->subscriptionUrl, c.stored_after);
    if (c.answer == "success") {
      EXPECT_EQ(env.settings_on_disk().subscriptionUrl, c.stored_after);
    } else {
      // The file does not exist beforehand, so its absence proves that nothing was written at all.
      EXPECT_FALSE(std::filesystem::exists(env.dir / "settings.json"));
      EXPECT_TRUE(env.handle->events().empty());
    }
  }
}

// The limit counts stored keys and stops just the one that would add another entry. Refreshing or
// switching to a key that is already known must still work when the list is full.
TEST(SubscriptionRefresh, TwentyStoredKeysRefuseOnlyANewOne) {
  struct Case {
    std::string_view name;
    std::string url;
    bool refused;
  };
  const Case cases[] = {
      {"a new key", "https://sub.example.com/new", true},
      {"one of the stored keys", "https://sub.example.com/k7", false},
      {"the active key, not in the list", "https://sub.example.com/active", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    {
      auto registry = env.app->registry.lock();
      // Fills the list with k0 to k19, exactly 20 entries, so "k7" is a stored key and "new" would
      // be one too many.
      for (int i = 0; i < 20; ++i)
        registry->push_back(storage::new_entry("https://sub.example.com/k" + std::to_string(i)));
    }
    // Activating sets the current key without adding it to the list, which is what the third case
    // needs: a known key that none of the 20 entries holds.
    env.activate("https://sub.example.com/active", {});
    env.provider->answer(c.url, download_of({location("n1", "One")}));
    const auto answer = env.refresh(c.url);
    if (c.refused) {
      // The message carries the limit itself, so the interface can name the number.
      EXPECT_EQ(error_json(answer), R"({"code":"subscription_limit","message":"20"})");
      EXPECT_TRUE(env.provider->calls().empty());
    } else {
      EXPECT_TRUE(answer) << error_json(answer);
      EXPECT_EQ(env.provider->urls(), std::vector<std::string>{c.url});
    }
  }
}

// The timeout is held between 3 and 60 seconds: 1 becomes 3, 500 becomes 60, and 30 passes
// unchanged. The TLS and HTTP settings map one to one onto the download's own choices.
TEST(SubscriptionRefresh, RequestOptionsComeFromTheSettings) {
  struct Case {
    std::string_view name;
    std::uint32_t timeout_secs;
    settings::TlsVersion tls;
    settings::HttpVersion http;
    catalogue::RefreshRequestOptions expected;
  };
  const Case cases[] = {
      {"defaults",
       30,
       settings::TlsVersion::auto_,
       settings::HttpVersion::auto_,
       {30s, net::TlsChoice::automatic, net::HttpChoice::automatic}},
      {"too short",
       1,
       settings::TlsVersion::tls12,
       settings::HttpVersion::http1,
       {3s, net::TlsChoice::tls12, net::HttpChoice::http1}},
      {"too long",
       500,
       settings::TlsVersion::tls13,
       settings::HttpVersion::http2,
       {60s, net::TlsChoice::tls13, net::HttpChoice::http2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    env.activate(A, {});
    {
      // The inner block ends the write lock before the refresh starts, which has to read the same
      // settings.
      auto s = env.app->settings.write();
      s->subscription.timeoutSecs = c.timeout_secs;
      s->subscription.tlsVersion = c.tls;
      s->subscription.httpVersion = c.http;
    }
    (void)env.refresh(std::nullopt);
    // No answer is scripted and the outcome is ignored, as the options handed to the download are
    // all that matters. A single entry shows that they are taken once per refresh.
    ASSERT_EQ(env.provider->options.size(), 1u);
    EXPECT_EQ(env.provider->options[0], c.expected);
  }
}

// A download that ran out of time after the host answered says so; an unreachable host stays
// "network".
TEST(SubscriptionRefresh, ALateDownloadAnswersTimeout) {
  // Both cases carry the same failure text and differ only in the flag, so the code in the answer
  // can come from nothing else.
  struct Case {
    bool late;
    std::string answer;
  };
  const Case cases[] = {
      {false, R"({"code":"network","message":"Timeout was reached"})"},
      {true, R"({"code":"timeout","message":"Timeout was reached"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late);
    net::NetError error = net::network_failure("Timeout was reached");
    error.late = c.late;
    RefreshEnv env;
    // The environment has no stored key, so the URL is passed as a new one.
    env.provider->answer(A, std::unexpected(std::move(error)));
    EXPECT_EQ(error_json(env.refresh(A)), c.answer);
  }
}

TEST(SubscriptionRefresh, TheDownloadsFailureTextBecomesTheAnswersCode) {
  struct Case {
    std::string text;    // as the download fails
    std::string answer;  // the error's JSON
  };
  // A text is split at its first ": " only, so "network: a: b" gives the code "network" and the
  // message "a: b". A status must be written as a plain number: "http_0" is a code, while
  // "http_04" with its leading zero is not and ends up as the message of "internal".
  const Case cases[] = {
      {"http_404", R"({"code":"http_404","message":""})"},
      {"http_0", R"({"code":"http_0","message":""})"},
      {"network: timed out", R"({"code":"network","message":"timed out"})"},
      {"network: a: b", R"({"code":"network","message":"a: b"})"},
      {"too_large", R"({"code":"too_large","message":""})"},
      {"hwid_limit", R"({"code":"hwid_limit","message":""})"},
      {"empty", R"({"code":"empty","message":""})"},
      // Texts that start with no code: the whole text is the message.
      {"unknown proxy scheme", R"({"code":"internal","message":"unknown proxy scheme"})"},
      {"invalid proxy URL: empty host", R"({"code":"internal","message":"invalid proxy URL: empty host"})"},
      {"http_04", R"({"code":"internal","message":"http_04"})"},
      {"", R"({"code":"internal","message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RefreshEnv env;
    env.provider->answer(A, std::unexpected(test_support::net_error_of(c.text)));
    EXPECT_EQ(error_json(env.refresh(A)), c.answer);
  }
}

TEST(SubscriptionRefresh, MirrorsAndTheFallbackOfTheActiveKeyAreTried) {
  RefreshEnv env;
  env.activate(A, {location("n1", "One")});
  {
    auto live = env.app->profile.write();
    // The three entries try three filters: the first repeats the other host of the key's group,
    // the second is the key's own host, the third is not on the host list.
    live->meta.tarvel.mirrors = {"m.example.com", "sub.example.com", "evil.example.net"};
    live->meta.tarvel.fallbackUrl = "https://m.example.com/fb";
  }
  // All the candidates fail, so the refresh has to walk the list to its end; a success early on
  // would hide the ones after it.
  for (const std::string& url : {A, std::string("https://m.example.com/s/a"), std::string("https://m.example.com/fb")})
    env.provider->answer(url, std::unexpected(test_support::net_error_of("http_503")));
  const auto answer = env.refresh(std::nullopt);
  EXPECT_EQ(error_json(answer), R"({"code":"http_503","message":""})");
  // The host group's other host, the provider's list without the own host, repeats and
  // outsiders, then the fallback.
  EXPECT_EQ(env.provider->urls(),
            (std::vector<std::string>{A, "https://m.example.com/s/a", "https://m.example.com/fb"}));
}

// The mirrors and the fallback in the live profile came from A's provider and say nothing about B.
TEST(SubscriptionRefresh, ANewKeyGetsNoMirrorsOfTheActiveOne) {
  RefreshEnv env;
  env.activate(A, {});
  // This fallback would be accepted for A, since its host is on the list, so its absence below is
  // due to the change of key alone.
  env.app->profile.write()->meta.tarvel.fallbackUrl = "https://m.example.com/fb";
  env.provider->answer(B, std::unexpected(test_support::net_error_of("http_503")));
  (void)env.refresh(B);
  // What is left for B is its own address and the same path on the other host of the group.
  EXPECT_EQ(env.provider->urls(), (std::vector<std::string>{B, "https://m.example.com/s/b"}));
}

// While the direct download hangs, the second route starts after 3 seconds if the engine's proxy
// is up, or after 6 if a location has to be started for it. With the proxy up no location is
// started, even when one is selected.
TEST(SubscriptionRefresh, RoutesThroughTheTunnelOrALocationAfterTheirDelays) {
  struct Case {
    std::string_view name;
    bool tunnel;
    std::optional<std::string> selected;
    // Last measured delay by location id; an empty value stands for a failed ping.
    std::map<std::string, std::optional<std::uint32_t>> pings;
    std::optional<std::string> location;  // the location the route goes through
    std::int64_t starts_at_ms;            // when the second route starts while the direct one hangs
    std::string label;
  };
  // A balancer cannot carry the download, so selecting one falls back to the lowest ping. With
  // "fast" and "tie" both at 5 ms "fast" is taken, which comes first in the node list as well as
  // in the map.
  const Case cases[] = {
      {"the engine's proxy", true, "plain", {{"fast", 5}}, std::nullopt, 3000, "загружено через туннель"},
      {"the selected location", false, "plain", {{"fast", 5}}, "plain", 6000, "загружено через локацию Plain"},
      {"a selected balancer gives way to the fastest",
       false,
       "bal",
       {{"slow", 90}, {"fast", 5}, {"tie", 5}},
       "fast",
       6000,
       "загружено через локацию Fast"},
      {"automatic choice takes the fastest",
       false,
       std::nullopt,
       {{"slow", 90}, {"fast", 5}},
       "fast",
       6000,
       "загружено через локацию Fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    env.app->catalogue_hosts = {"sub.example.com"};  // one candidate per route
    Node bal = location("bal", "Balanced");
    bal.balancer = Balancer{};
    env.activate(
        A,
        {location("plain", "Plain"), bal, location("slow", "Slow"), location("fast", "Fast"), location("tie", "Tie")},
        c.selected);
    *env.app->ping_results.write() = c.pings;
    if (c.tunnel) *env.app->proxy_endpoint.lock() = net::LocalProxy{.auth = std::nullopt, .socks_port = 10808};
    // Shared, as the coroutines and the guard write to them while the test reads them after the
    // refresh.
    auto started = std::make_shared<std::vector<std::string>>();
    auto released = std::make_shared<int>(0);
    env.services->start_location =
        [started, released](Node node) -> runtime::Task<std::expected<catalogue::LocationProxy, net::NetError>> {
      started->push_back(node.id);
      // The deleter runs once the last copy of the guard is gone, so the counter tells how often a
      // temporary engine was let go.
      std::shared_ptr<void> guard(nullptr, [released](void*) { ++*released; });
      co_return catalogue::LocationProxy{.endpoint = {.auth = std::nullopt, .socks_port = 4242}, .guard = guard};
    };
    // The direct download hangs until the race drops it; the second route answers.
    auto seen = std::make_shared<std::vector<std::pair<std::int64_t, net::LocalProxy>>>();
    // Replaces the provider with the hanging download, but keeps the environment's sleeper, so the
    // delays pass on the race clock and the test does not really wait for seconds.
    env.services->deps_for = [&env, seen](const catalogue::RefreshRequestOptions&) {
      return fakes::race_deps(
          [&env, seen](net::DownloadCall call) { return hang_or_answer(env, seen, std::move(call)); },
          env.sleeper.sleep());
    };
    const auto answer = env.refresh(std::nullopt);
    ASSERT_TRUE(answer) << error_json(answer);
    ASSERT_EQ(seen->size(), 1u);
    // The start may come up to 200 ms late on the race clock: for the tunnel any value from 3000
    // to 3199 passes. The lower bound proves that the route did not start early.
    EXPECT_GE(seen->front().first, c.starts_at_ms);
    EXPECT_LT(seen->front().first, c.starts_at_ms + 200);
    // The two ports tell the routes apart: 10808 is the endpoint set for the tunnel, 4242 the one
    // the location start hands out.
    EXPECT_EQ(seen->front().second.socks_port, c.tunnel ? 10808 : 4242);
    // With the tunnel the expected list is empty: no temporary engine may be started beside the
    // running one.
    EXPECT_EQ(*started, c.location ? std::vector<std::string>{*c.location} : std::vector<std::string>{});
    if (c.location) {
      EXPECT_EQ(*released, 1) << "the temporary engine stops with the fetch";
    }
    // The notes of the download are logged first, then the route it took; the size is checked
    // before the two lines are read.
    const auto logs = env.log_texts();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[0], "Подписка: ua");
    EXPECT_EQ(logs[1], "Подписка: " + c.label);
  }
}

TEST(SubscriptionRefresh, NoLocationRouteWithoutASuitableLocation) {
  struct Case {
    std::string_view name;
    std::optional<std::string> selected;
    std::map<std::string, std::optional<std::uint32_t>> pings;
    bool service;
  };
  // In the first case the good ping belongs to a balancer and the ping of the plain location
  // failed. In the second the selection no longer exists and nothing was measured to choose from.
  // In the third the location would do, but the service that starts it is left unset.
  const Case cases[] = {
      {"only failed pings and balancers", "bal", {{"bal", 1}, {"plain", std::nullopt}}, true},
      {"a selection that is gone, nothing pinged", "gone", {}, true},
      {"no way to start a location", "plain", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    env.app->catalogue_hosts = {"sub.example.com"};
    Node bal = location("bal", "Balanced");
    bal.balancer = Balancer{};
    env.activate(A, {location("plain", "Plain"), bal}, c.selected);
    *env.app->ping_results.write() = c.pings;
    auto started = std::make_shared<bool>(false);
    if (c.service)
      env.services->start_location =
          [started](Node) -> runtime::Task<std::expected<catalogue::LocationProxy, net::NetError>> {
        *started = true;
        // Never meant to run; `started` would give it away, and the failure keeps a wrong start
        // from turning into a successful download.
        co_return std::unexpected(test_support::net_error_of("no"));
      };
    env.provider->answer(A, std::unexpected(test_support::net_error_of("network: refused")));
    const auto answer = env.refresh(std::nullopt);
    EXPECT_EQ(error_json(answer), R"({"code":"network","message":"refused"})");
    // With a single host and no second route there is exactly one request, the direct one.
    EXPECT_EQ(env.provider->calls().size(), 1u);
    EXPECT_FALSE(*started);
  }
}

// Both routes fail here. The answer must name the provider's 502 and not the engine's port
// trouble, which is about a helper the user never asked for.
TEST(SubscriptionRefresh, AFailedLocationStartFailsOnlyItsRoute) {
  RefreshEnv env;
  env.app->catalogue_hosts = {"sub.example.com"};
  env.activate(A, {location("plain", "Plain")}, "plain");
  env.services->start_location = [](Node) -> runtime::Task<std::expected<catalogue::LocationProxy, net::NetError>> {
    co_return std::unexpected(test_support::net_error_of("xray: port 1 is held by another program"));
  };
  env.provider->answer(A, std::unexpected(test_support::net_error_of("http_502")));
  const auto answer = env.refresh(std::nullopt);
  EXPECT_EQ(error_json(answer), R"({"code":"http_502","message":""})") << "the direct route's error wins";
}

// An announced address is taken over only after its own download brought locations. Otherwise the
// refresh still succeeds with the first download, and the key, its entry and the settings file
// stay as they were.
TEST(SubscriptionRefresh, AMovedSubscriptionIsFollowedOnlyToAnAllowedHostThatAnswers) {
  struct Case {
    std::string_view name;
    std::optional<std::string> new_url;
    std::optional<std::string> new_domain;
    std::vector<Node> second;  // what the new address answers; empty: no location
    bool moves;
    std::string log;
  };
  // Both ways of announcing lead here: a full URL is used as it is, while a new domain replaces
  // the host and keeps the path, so "m.example.com" turns A into this address.
  const std::string moved = "https://m.example.com/s/a";
  const Case cases[] = {
      {"a new URL that answers",
       moved,
       std::nullopt,
       {location("n2", "Two")},
       true,
       "Подписка переехала на m.example.com: ссылка обновлена"},
      {"a new domain that answers",
       std::nullopt,
       "m.example.com",
       {location("n2", "Two")},
       true,
       "Подписка переехала на m.example.com: ссылка обновлена"},
      {"a host off the list",
       "https://evil.example.net/s/a",
       std::nullopt,
       {location("n2", "Two")},
       false,
       "Подписка: сервис сообщил о новом адресе вне разрешённых хостов — остаюсь на прежнем"},
      {"an answer without locations",
       moved,
       std::nullopt,
       {},
       false,
       "Подписка: новый адрес от сервиса не ответил — остаюсь на прежнем"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    *env.app->registry.lock() = {storage::Entry{A, "Mine", std::nullopt, std::nullopt}, storage::new_entry(B)};
    // A is also the first entry of the list and has a name, so the checks below can see whether
    // the move rewrites that entry in place and keeps the name.
    env.activate(A, {location("n1", "One")});
    net::Fetched first = download_of({location("n1", "One")});
    // The titles mark the two downloads, so the stored profile shows which one was kept.
    first.profile.meta.title = "first";
    first.profile.meta.tarvel.newUrl = c.new_url;
    first.profile.meta.tarvel.newDomain = c.new_domain;
    env.provider->answer(A, first);
    net::Fetched second = download_of(c.second);
    second.profile.meta.title = "second";
    env.provider->answer(moved, second);
    // The address off the list would answer with locations too, so the host check is the one thing
    // that can stop this move.
    env.provider->answer("https://evil.example.net/s/a", second);

    ASSERT_TRUE(env.refresh(std::nullopt));
    EXPECT_TRUE(env.logged(c.log));
    const std::string url = c.moves ? moved : A;
    EXPECT_EQ(env.app->settings.read()->subscriptionUrl, url);
    if (c.moves) {
      EXPECT_EQ(env.settings_on_disk().subscriptionUrl, url);
    } else {
      // Without a move nothing in the settings changes, and no file is written for them.
      EXPECT_FALSE(std::filesystem::exists(env.dir / "settings.json"));
    }
    EXPECT_EQ(env.app->registry.lock()->front().url, url);
    EXPECT_EQ(env.app->registry.lock()->front().name, "Mine");
    EXPECT_EQ(env.app->profile.read()->meta.title, c.moves ? "second" : "first");
    EXPECT_EQ(env.profile_on_disk().meta.title, c.moves ? "second" : "first");
    const auto toasts = env.events_named("toast-vars");
    if (c.moves) {
      // The entry on disk has to follow the move as well, or the old address would return at the
      // next start.
      EXPECT_EQ(env.registry_on_disk().front().url, moved);
      EXPECT_EQ(toasts, std::vector<std::string>{R"(["subscription.moved",{"host":"m.example.com"}])"});
    } else {
      EXPECT_TRUE(toasts.empty());
      EXPECT_EQ(env.provider->urls().front(), A);
    }
  }
}

// An announced address that is the key's own once written out must not move the key onto itself:
// the move would drop the key's own entry, its name with it.
TEST(SubscriptionRefresh, AnAnnouncedAddressThatIsTheKeysOwnMovesNothing) {
  struct Case {
    std::string_view name;
    std::optional<std::string> new_url;
    std::optional<std::string> new_domain;
  };
  // All three come down to A: 443 is the default port of https, host names ignore case, and a
  // domain with the default port equals the host alone.
  const Case cases[] = {
      {"the default port", "https://sub.example.com:443/s/a", std::nullopt},
      {"capitals in the host", "https://SUB.Example.com/s/a", std::nullopt},
      {"a domain with the default port", std::nullopt, "sub.example.com:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    *env.app->registry.lock() = {storage::Entry{A, "Mine", std::nullopt, std::nullopt}, storage::new_entry(B)};
    env.activate(A, {location("n1", "One")});
    net::Fetched first = download_of({location("n1", "One")});
    first.profile.meta.tarvel.newUrl = c.new_url;
    first.profile.meta.tarvel.newDomain = c.new_domain;
    env.provider->answer(A, first);
    ASSERT_TRUE(env.refresh(std::nullopt));
    // A single request: the address is recognised as the key's own before a second download is
    // started.
    EXPECT_EQ(env.provider->urls(), std::vector<std::string>{A});
    EXPECT_FALSE(env.logged("Подписка переехала на sub.example.com: ссылка обновлена"));
    EXPECT_TRUE(env.events_named("toast-vars").empty());
    // Copies the list while the lock is held, so the checks below work on one fixed state.
    const auto entries = *env.app->registry.lock();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].url, A);
    EXPECT_EQ(entries[0].name, "Mine");
    EXPECT_EQ(env.app->settings.read()->subscriptionUrl, A);
  }
}

// Rewriting A's entry in place would leave two entries with the same address. The entry that
// already held the new address stays and A's goes.
TEST(SubscriptionRefresh, AMoveOntoAStoredKeyDropsTheOldEntry) {
  RefreshEnv env;
  const std::string moved = "https://m.example.com/s/a";
  *env.app->registry.lock() = {storage::new_entry(A), storage::new_entry(moved)};
  env.activate(A, {});
  net::Fetched first = download_of({location("n1", "One")});
  first.profile.meta.tarvel.newUrl = moved;
  env.provider->answer(A, first);
  env.provider->answer(moved, download_of({location("n2", "Two")}));
  ASSERT_TRUE(env.refresh(std::nullopt));
  const auto entries = *env.app->registry.lock();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, moved);
}

// A rename asked while the provider's new address downloads waits for the refresh: were it to take
// the active key before the move and write after it, the old address would come back as a key of
// its own. The move keeps the moved entry's name.
TEST(SubscriptionRefresh, ARenameDuringAMoveNeverBringsTheOldAddressBack) {
  const std::string B = "https://sub.example.com/s/b";
  RefreshEnv env;
  const std::string moved = "https://m.example.com/s/a";
  *env.app->registry.lock() = {storage::Entry{A, "Home", std::nullopt, std::nullopt},
                               storage::Entry{B, "Old", std::nullopt, std::nullopt}};
  env.activate(A, {});
  net::Fetched first = download_of({location("n1", "One")});
  first.profile.meta.tarvel.newUrl = moved;
  env.provider->answer(A, first);
  env.provider->answer(moved, download_of({location("n2", "Two")}));
  // Every blocking thread of the runtime waits until the refresh is over, so no registry step of
  // the rename can run before it.
  std::promise<void> gate;
  // A shared future can be copied into each blocked task, so one set_value lets all of them go.
  std::shared_future<void> opened = gate.get_future().share();
  // The rename runs on a context of its own and moves only when the test polls or runs it, which
  // fixes its order against the refresh.
  boost::asio::io_context renaming;
  std::optional<std::future<invoke::Answer>> renamed;
  env.provider->on_call = [&](const std::string& url) {
    // Acts once, on the first request for the new address: the refresh is then in the middle of
    // the move and the active key is still A.
    if (url != moved || renamed) return;
    // The number of tasks has to cover all the blocking threads of the runtime. With one thread
    // left free, a registry step of the rename could slip in before the refresh ends.
    for (int i = 0; i < 4; ++i)
      boost::asio::post(env.rt.blocking_executor(), [opened] { test_support::pass_gate(opened); });
    renamed = boost::asio::co_spawn(
        renaming, commands::rename_subscription(env.context(), storage::subscription_key_id(B), "New"),
        boost::asio::use_future);
    // Runs the rename as far as it gets without waiting, so it has asked for its turn before the
    // refresh goes on.
    renaming.poll();
  };
  const auto refreshed = env.refresh(std::nullopt);
  // Opened before the assertions, so the blocked threads are let go even if one of them fails.
  gate.set_value();
  ASSERT_TRUE(refreshed);
  ASSERT_TRUE(renamed);
  // A context that ran out of ready work may count as stopped, and run() would then return at
  // once; restart() clears that.
  renaming.restart();
  renaming.run();
  EXPECT_EQ(renamed->get(), invoke::Answer("null"));
  // Memory and disk are checked alike, since the old address could come back through either. The
  // moved entry keeps "Home" while B gets the new name.
  for (const auto& entries : {*env.app->registry.lock(), env.registry_on_disk()}) {
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].url, moved);
    EXPECT_EQ(entries[0].name, "Home");
    EXPECT_EQ(entries[1].url, B);
    EXPECT_EQ(entries[1].name, "New");
  }
}

// A failure of the active key is recorded beside its locations, in memory and on disk, and does
// not replace them. The raw error text is stored and logged; the split into code and message is
// made for the answer alone.
TEST(SubscriptionRefresh, AFailedRefreshOfTheActiveKeyKeepsItsLocations) {
  struct Case {
    std::string_view name;
    std::string error;
    std::string answer;
  };
  const Case cases[] = {
      {"a status", "http_503", R"({"code":"http_503","message":""})"},
      {"a network failure", "network: connection refused", R"({"code":"network","message":"connection refused"})"},
      {"a message holding the separator again", "network: a: b", R"({"code":"network","message":"a: b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    env.activate(A, {location("n1", "One"), location("n2", "Two")});
    *env.app->subscription_notes.lock() = std::vector<std::string>{"ua"};
    env.provider->answer(A, std::unexpected(test_support::net_error_of(c.error)));
    const auto answer = env.refresh(std::nullopt);
    EXPECT_EQ(error_json(answer), c.answer);
    EXPECT_TRUE(env.logged("Не удалось обновить подписку: " + c.error));
    // The notes of the last good download are dropped on a failure.
    EXPECT_EQ(*env.app->subscription_notes.lock(), std::nullopt);
    const Profile live = *env.app->profile.read();
    EXPECT_EQ(ids(live.nodes), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(live.lastError, c.error);
    // The time of the last good download stays, so the age of the kept locations remains true.
    EXPECT_EQ(live.fetchedAt, 1600000000000);
    const Profile stored = env.profile_on_disk();
    EXPECT_EQ(ids(stored.nodes), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(stored.lastError, c.error);
    // The settings did not change, so there is no event for them.
    EXPECT_EQ(env.event_names(), (std::vector<std::string>{"profile", "subscriptions"}));
    EXPECT_NE(env.events_named("profile").front().find(c.error), std::string::npos);
  }
}

// Unlike a failure of the active key, this one leaves no trace: a key that never worked is not
// added, A is not parked, and B's error does not appear in A's profile.
TEST(SubscriptionRefresh, AFailedNewKeyStoresNothing) {
  RefreshEnv env;
  env.activate(A, {location("n1", "One")});
  env.provider->answer(B, std::unexpected(test_support::net_error_of("hwid_limit")));
  const auto answer = env.refresh(B);
  EXPECT_EQ(error_json(answer), R"({"code":"hwid_limit","message":""})");
  EXPECT_EQ(env.app->settings.read()->subscriptionUrl, A);
  EXPECT_TRUE(env.app->registry.lock()->empty());
  EXPECT_FALSE(env.app->profile.read()->lastError);
  EXPECT_FALSE(std::filesystem::exists(env.dir / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(env.dir / "profile.json"));
  EXPECT_FALSE(std::filesystem::exists(env.dir / "subscriptions.json"));
  EXPECT_TRUE(env.handle->events().empty());
}

TEST(SubscriptionRefresh, TheSameContentTwiceIsLoggedOnce) {
  RefreshEnv env;
  env.activate(A, {location("n1", "One")});
  // The notes come from the download itself, and a failed attempt on the way to a success is one
  // of them.
  env.provider->answer(A, download_of({location("n1", "One"), location("n2", "Two")}, {"ua", "/json: http_404"}));
  ASSERT_TRUE(env.refresh(std::nullopt));
  const auto first = env.log_texts();
  EXPECT_EQ(first, (std::vector<std::string>{"Подписка: ua", "Подписка: /json: http_404", "Подписка обновлена"}));
  ASSERT_TRUE(env.refresh(std::nullopt));
  EXPECT_EQ(env.log_texts(), first) << "nothing new to say";
  // A location renamed: the notes are not repeated, the update is.
  env.provider->answer(A, download_of({location("n1", "One"), location("n2", "Deux")}, {"ua", "/json: http_404"}));
  ASSERT_TRUE(env.refresh(std::nullopt));
  // Three lines grow to four: the changed location brings the update line again, while the
  // unchanged notes stay silent.
  EXPECT_EQ(env.log_texts().size(), first.size() + 1);
  EXPECT_EQ(env.log_texts().back(), "Подписка обновлена");
}

// The order of the events is fixed: the profile first, then the settings, then the list of keys.
// An empty download counts as a success too and replaces the old locations.
TEST(SubscriptionRefresh, ASuccessStoresAndPublishesInOrder) {
  RefreshEnv env;
  env.activate(A, {location("n1", "One")});
  *env.app->local_configs.lock() = {[] {
    Node n = location("wg", "Home");
    // The mark separates the user's own configuration from the subscription's nodes, which is how
    // it is kept out of profile.json.
    n.local = true;
    return n;
  }()};
  env.provider->answer(A, download_of({}));
  const auto answer = env.refresh(std::nullopt);
  ASSERT_TRUE(answer) << error_json(answer);
  EXPECT_EQ(env.event_names(), (std::vector<std::string>{"profile", "settings", "subscriptions"}));
  const auto profile = env.events_named("profile");
  EXPECT_NE(profile.front(), "null");
  // The local configuration follows the (empty) subscription in memory, never on disk.
  EXPECT_EQ(ids(env.app->profile.read()->nodes), std::vector<std::string>{"wg"});
  EXPECT_TRUE(env.profile_on_disk().nodes.empty());
  ASSERT_EQ(answer->nodes.size(), 1u);
  // The answer shows the same merged list as memory, so the caller sees the local configuration as
  // well.
  EXPECT_TRUE(answer->nodes[0].local);
}

TEST(SubscriptionRefresh, AnEmptyProfileStillGivesAView) {
  RefreshEnv env;
  env.activate(A, {});
  net::Fetched empty;  // never fetched and without locations: no snapshot view
  env.provider->answer(A, empty);
  const auto answer = env.refresh(std::nullopt);
  ASSERT_TRUE(answer) << error_json(answer);
  EXPECT_TRUE(answer->nodes.empty());
  const auto profile = env.events_named("profile");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_NE(profile[0], "null");
}

// Settings sent by the provider are applied when its headers bring something new, not on each
// refresh, or they would undo the user's own choice time and again.
TEST(SubscriptionRefresh, DictatedSettingsApplyToTheStoredRecordOnce) {
  RefreshEnv env;
  env.activate(A, {location("n1", "One")});
  net::Fetched dictating = download_of({location("n1", "One")});
  dictating.profile.meta.tarvel.routing = "games";
  env.provider->answer(A, dictating);
  ASSERT_TRUE(env.refresh(std::nullopt));
  EXPECT_EQ(env.app->settings.read()->route.mode, options::RoutingMode::games);
  EXPECT_EQ(env.settings_on_disk().route.mode, options::RoutingMode::games);
  EXPECT_EQ(env.settings_writes(), 1u);
  EXPECT_TRUE(env.logged("Подписка: применены настройки, заданные сервисом"));
  // A hand-made change survives the next download with the same headers.
  env.app->settings.write()->route.mode = options::RoutingMode::smart;
  ASSERT_TRUE(env.refresh(std::nullopt));
  EXPECT_EQ(env.app->settings.read()->route.mode, options::RoutingMode::smart);
  EXPECT_EQ(env.settings_writes(), 1u);
}

// The engine must restart if a connection is up or coming up and what it runs on changes: its
// location belonged to the old key, or the new provider dictates settings or brings fragmentation
// rules. A local configuration alone keeps running, and without a connection nothing is started.
TEST(SubscriptionRefresh, AnotherKeyWhileConnectedRestartsWhenTheConnectionMustFollow) {
  struct Case {
    std::string_view name;
    connection_status::ConnectionState status;
    bool local_selected;
    bool dictates;        // the new key's provider changes the routing mode
    bool fragments;       // the new key's provider sends fragmentation domains
    bool restarts;
    std::size_t settings_writes;
  };
  // The number of writes follows from the third flag: the key switch writes the settings once, and
  // dictated settings add a second write, whether or not there is a connection.
  const Case cases[] = {
      {"connected to a location of the old key", connection_status::ConnectionState::connected, false, false, false,
       true, 1},
      {"coming up on a location of the old key", connection_status::ConnectionState::connecting, false, false, false,
       true, 1},
      {"connected to a local configuration", connection_status::ConnectionState::connected, true, false, false, false,
       1},
      {"local, with dictated settings", connection_status::ConnectionState::connected, true, true, false, true, 2},
      {"local, with new fragmentation rules", connection_status::ConnectionState::connected, true, false, true, true,
       1},
      {"disconnected", connection_status::ConnectionState::disconnected, false, true, true, false, 2},
      {"disconnecting", connection_status::ConnectionState::disconnecting, false, false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    // Records the commands it is given, so the test can look for the success sound without playing
    // one.
    auto mci = std::make_shared<platform::StandInMci>();
    env.handle->manage(std::make_shared<state::SoundPlayer>(mci, env.dir.path()));
    env.app->settings.write()->gameMode = false;
    Node local = location("wg", "Home");
    local.local = true;
    *env.app->local_configs.lock() = {local};
    // The live list holds the subscription's nodes followed by the local one, as it does after a
    // real refresh, so parking A has a local node to leave out.
    env.activate(A, {location("a1", "A one"), local}, c.local_selected ? "wg" : "a1");
    env.set_status(c.status);
    net::Fetched b = download_of({location("b1", "B one")});
    b.profile.meta.title = "B";
    if (c.dictates) b.profile.meta.tarvel.routing = "games";
    if (c.fragments) {
      b.profile.meta.tarvel.fragment = {"example.org"};
      settings::Settings s;
      // Checked up front: if these headers gave no rule, the case would say nothing about
      // restarts.
      ASSERT_TRUE(fragment_rule::build_fragment_rule(s, b.profile)) << "the rule must come from these headers";
    }
    env.provider->answer(B, b);

    const auto answer = env.refresh(B);
    ASSERT_TRUE(answer) << error_json(answer);
    env.rt.join();
    // One start where a restart is due and none otherwise; the list is complete because the
    // runtime was joined first.
    EXPECT_EQ(env.engine->starts(), c.restarts ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_EQ(env.settings_writes(), c.settings_writes);

    // The key switch, in memory and on disk.
    const auto s = *env.app->settings.read();
    EXPECT_EQ(s.subscriptionUrl, B);
    // A local configuration belongs to no key and stays selected through the switch. A location of
    // A means nothing to B, so the choice falls back to automatic.
    EXPECT_EQ(s.selected, c.local_selected ? std::optional<std::string>("wg") : std::nullopt);
    const auto on_disk = env.settings_on_disk();
    EXPECT_EQ(on_disk.subscriptionUrl, B);
    EXPECT_EQ(on_disk.selected, s.selected);
    EXPECT_EQ(ids(env.app->profile.read()->nodes), (std::vector<std::string>{"b1", "wg"}));
    EXPECT_EQ(env.profile_on_disk().meta.title, "B");
    // The local node is part of the live list above but is left out of the file.
    EXPECT_EQ(ids(env.profile_on_disk().nodes), std::vector<std::string>{"b1"});
    for (const auto& entries : {*env.app->registry.lock(), env.registry_on_disk()}) {
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[0].url, A);
      ASSERT_TRUE(entries[0].profile);
      EXPECT_EQ(ids(entries[0].profile->nodes), std::vector<std::string>{"a1"}) << "parked without local nodes";
      // A remembers its choice even when that was the local configuration, so returning to A can
      // restore it.
      EXPECT_EQ(entries[0].selected, c.local_selected ? "wg" : "a1");
      EXPECT_EQ(entries[1].url, B);
      EXPECT_FALSE(entries[1].profile);
    }
    const auto names = env.event_names();
    // Needed before end() - 3 is formed below. The last three events are compared because a case
    // may send others before them.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"profile", "settings", "subscriptions"}));
    // The success sound reaches the player's thread a moment later.
    const auto until = std::chrono::steady_clock::now() + test_support::kRealLimit;
    // Searches one copy of the commands, since the iterator found and the end it is compared with
    // must belong to the same vector.
    auto played = [&mci] {
      const auto commands = mci->commands();
      return std::ranges::find(commands, "play gsnd_success") != commands.end();
    };
    while (!played() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(played());
  }
}

// With the active key the selected location is still there, so a refresh alone is no reason to
// drop the connection. What the provider dictates matters only if it changes the current settings.
TEST(SubscriptionRefresh, ARefreshOfTheActiveKeyRestartsOnlyForWhatTheEngineUses) {
  struct Case {
    std::string_view name;
    std::optional<std::string> routing;
    bool restarts;
  };
  // "panel" is the mode the settings already hold, so dictating it changes nothing and must not
  // restart.
  const Case cases[] = {
      {"nothing dictated", std::nullopt, false},
      {"a routing mode", "games", true},
      {"the routing mode it has already", "panel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    env.activate(A, {location("a1", "One")}, "a1");
    env.set_status(connection_status::ConnectionState::connected);
    net::Fetched again = download_of({location("a1", "One")});
    again.profile.meta.tarvel.routing = c.routing;
    env.provider->answer(A, again);
    ASSERT_TRUE(env.refresh(std::nullopt));
    env.rt.join();
    EXPECT_EQ(env.engine->starts().size(), c.restarts ? 1u : 0u);
  }
}

// The selected id is gone, but a location with the same name is there, so the choice moves to it,
// in memory and on disk.
TEST(SubscriptionRefresh, ARenumberedSelectionIsReselected) {
  RefreshEnv env;
  env.activate(A, {location("old-id", "Paris", "FR")}, "old-id");
  // Berlin stands first, so simply taking the first location would be noticed.
  env.provider->answer(A, download_of({location("x", "Berlin", "DE"), location("new-id", "Paris", "FR")}));
  ASSERT_TRUE(env.refresh(std::nullopt));
  EXPECT_EQ(env.app->settings.read()->selected, "new-id");
  EXPECT_EQ(env.settings_on_disk().selected, "new-id");
  EXPECT_TRUE(env.logged("Подписка: локации «Paris» больше нет, выбрана «Paris» (та же по названию)"));
}

TEST(SubscriptionRefresh, ASwitchReselectsFromTheKeysParkedContent) {
  RefreshEnv env;
  // B was active before, with "b-old" selected; its parked content knows that location.
  Profile parked;
  parked.nodes = {location("b-old", "Rome", "IT")};
  *env.app->registry.lock() = {storage::Entry{B, std::nullopt, "b-old", parked}};
  // A's own list does not contain "b-old", so the name and country of the lost selection can come
  // only from B's parked content.
  env.activate(A, {location("a1", "One")}, "a1");
  // No location is called "Rome" any more. The match falls back to the country, IT, and takes
  // "Milan".
  env.provider->answer(B, download_of({location("b-new", "Milan", "IT")}));
  ASSERT_TRUE(env.refresh(B));
  EXPECT_EQ(env.app->settings.read()->selected, "b-new");
  EXPECT_TRUE(env.logged("Подписка: локации «Rome» больше нет, выбрана «Milan» (та же страна)"));
}

TEST(SubscriptionRefresh, PingsAfterASuccessUnlessAskedNotTo) {
  for (const bool ping_after : {true, false}) {
    SCOPED_TRACE(ping_after);
    RefreshEnv env;
    auto neighbours = std::make_shared<fakes::ScriptedRounds>();
    // Atomic, because the ping runs on the runtime's side while the test reads the counter.
    auto pinged = std::make_shared<std::atomic<int>>(0);
    neighbours->on_ping_locations =
        [pinged](std::shared_ptr<lib::AppHandle>,
                 std::optional<std::vector<std::string>> ids) -> boost::asio::awaitable<measurements::LatencyMap> {
      EXPECT_FALSE(ids) << "the whole list";
      ++*pinged;
      co_return measurements::LatencyMap{};
    };
    // Registered under the interface's type, since that is the type by which the refresh looks it
    // up.
    env.handle->manage<measurements::CatalogueRounds>(neighbours);
    env.activate(A, {});
    env.provider->answer(A, download_of({location("n1", "One")}));
    ASSERT_TRUE(env.refresh(std::nullopt, ping_after));
    // The ping starts after the answer. Without the join the first case could count too early, and
    // the second could pass before an unwanted ping had run.
    env.rt.join();
    EXPECT_EQ(*pinged, ping_after ? 1 : 0);
  }
}

// The refresh lock is held from outside, which stands for a refresh already running. The second
// one must wait for it before it downloads anything, and must give it back at the end.
TEST(SubscriptionRefresh, RefreshesRunOneAtATime) {
  RefreshEnv env;
  env.activate(A, {});
  env.provider->answer(A, download_of({location("n1", "One")}));
  boost::asio::io_context io;
  // Held through a pointer, so the test can release it at a chosen point with reset() and not at
  // the end of the scope.
  auto held = std::make_shared<runtime::AsyncLock::Guard>(env.app->subscription_lock->try_lock());
  ASSERT_TRUE(held->owns_lock());
  bool done = false;
  boost::asio::co_spawn(
      io, catalogue::run_subscription_refresh(env.context(), std::nullopt, false),
      [&done](std::exception_ptr, std::expected<ProfileView, command_error::CommandError>) { done = true; });
  // Runs everything that is ready and returns, which takes the refresh as far as the lock. run()
  // would wait here for ever.
  io.poll();
  EXPECT_FALSE(done);
  EXPECT_TRUE(env.provider->calls().empty()) << "no download while another holds the lock";
  held.reset();
  // Clears a stopped state that poll() may have left, so that run() really carries the refresh to
  // its end.
  io.restart();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(env.provider->calls().size(), 1u);
  EXPECT_TRUE(env.app->subscription_lock->try_lock().owns_lock()) << "released at the end";
}
