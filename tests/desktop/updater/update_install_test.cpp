/*
 * Drives the install_update command against a fake network, installer, engine and window, and
 * checks its JSON answer together with the side effects it leaves. Most tests fill the pending
 * slot with set_pending, script the download with serve_package and then run the command through
 * UpdaterTestEnv. A route is named by its proxy text, the empty key meaning direct, and a route
 * without a scripted answer fails with "network: refused". Every test and table case builds its
 * own environment, so files, logs and recorded requests never carry over.
 */
#include "desktop/updater/update_install.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/state/events.hpp"
#include "desktop/updater/update_plugin.hpp"
#include "support/gate.hpp"
#include "support/real_limit.hpp"
#include "support/stop_unless.hpp"
#include "support/updater_env.hpp"

namespace {

using tests::UpdaterTestEnv;

constexpr std::string_view kPackageUrl = "https://dl.example/setup.exe";
constexpr std::string_view kProxy = "socks5h://127.0.0.1:1080";
constexpr std::string_view kOldProxy = "socks5h://127.0.0.1:2080";

const std::string kDisabled = R"({"code":"updater_disabled","message":""})";

// Binary mode keeps the bytes as written, so a translated line ending cannot hide a difference. A
// missing file reads as an empty string, which is why the tests check existence separately.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A pending update of 1.2.0 found on `route`, its package signed for that version.
void set_pending(UpdaterTestEnv& env, updater::Route route, const std::string& package,
                 std::optional<std::string> notes = "hi", std::string trusted = "timestamp:1\tversion:1.2.0") {
  *env.updater->pending.lock() = updater::PendingUpdate{.version = "1.2.0",
                                                        .notes = std::move(notes),
                                                        .raw_manifest = json::Value::object(),
                                                        .installer_url = std::string(kPackageUrl),
                                                        .installer_signature = fakes::fake_sign("k", package, trusted),
                                                        .route = std::move(route)};
}

// Replaces whatever was scripted for this URL and route with a single answer. With an empty
// `route_key` the key ends in a bare "|", which serves the direct route alone, so an attempt
// through the tunnel still fails.
void serve_package(UpdaterTestEnv& env, std::string_view route_key, fakes::FakeUpdateNet::GetAnswer answer) {
  env.fake.get_answers[std::string(kPackageUrl) + "|" + std::string(route_key)] = {std::move(answer)};
}

// Lists the proxy of each GET in the order they were made, nullopt being the direct route, so the
// result compares directly with a list of routes.
std::vector<std::optional<std::string>> routes_tried(UpdaterTestEnv& env) {
  std::vector<std::optional<std::string>> routes;
  for (const auto& get : env.fake.gets()) routes.push_back(get.proxy);
  return routes;
}

// The route that found the update goes first, followed by update_routes() in its own order without
// a repeat. With the proxy pending and running, {direct, p} becomes {p, direct}. An old proxy that
// no longer runs is still tried first, giving {old, direct, p}.
TEST(InstallUpdate, RouteListPutsThePendingRouteFirstOnce) {
  using updater::Route;
  struct Case {
    std::string_view name;
    Route pending;
    std::optional<std::string> engine;
    std::vector<Route> expected;
  };
  const std::string p(kProxy);
  const std::string old(kOldProxy);
  const Case cases[] = {
      {"direct pending, tunnel running", std::nullopt, p, {std::nullopt, p}},
      {"tunnel pending, tunnel running", p, p, {p, std::nullopt}},
      {"old tunnel pending", old, p, {old, std::nullopt, p}},
      {"direct pending, no engine", std::nullopt, std::nullopt, {std::nullopt}},
      {"tunnel pending, no engine", p, std::nullopt, {p, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater::install_routes(c.pending, updater::update_routes(c.engine)), c.expected);

    // And through the command, every route failing.
    UpdaterTestEnv env;
    env.fake.set_engine_proxy(c.engine);
    set_pending(env, c.pending, "pkg");
    const auto answer = env.call("install_update", json::Value::object());
    EXPECT_EQ(answer,
              std::unexpected(std::string(R"({"code":"update_download_failed","message":"network: refused"})")));
    // A successful download would end the walk early. As nothing is served, the recorded GETs must
    // equal the full route list, order included.
    EXPECT_EQ(routes_tried(env), c.expected);
  }
}

// The distance is counted from the last report, not from fixed multiples of 262144. With chunks of
// 100000 the first report comes at 300000; 800000 is only 200000 past the report at 600000, so the
// next one waits for 900000. The last 100000 bytes are below the step and are reported only when
// the total is known. The opening event has a null total in both cases.
TEST(InstallUpdate, ProgressEveryQuarterMebibyteAndAtTheAnnouncedEnd) {
  struct Case {
    std::string_view name;
    bool announce;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"size reported",
       true,
       {R"({"downloaded":0,"total":null})", R"({"downloaded":300000,"total":1000000})",
        R"({"downloaded":600000,"total":1000000})", R"({"downloaded":900000,"total":1000000})",
        R"({"downloaded":1000000,"total":1000000})"}},
      {"size not reported",
       false,
       {R"({"downloaded":0,"total":null})", R"({"downloaded":300000,"total":null})",
        R"({"downloaded":600000,"total":null})", R"({"downloaded":900000,"total":null})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTestEnv env;
    const std::string package(1000000, 'x');
    set_pending(env, std::nullopt, package);
    serve_package(env, "", {.body = package, .chunk = 100000, .announce_total = c.announce});
    EXPECT_EQ(env.call("install_update", json::Value::object()), "null");
    EXPECT_EQ(env.events(events::kUpdateProgress), c.events);
    EXPECT_EQ(env.handle->exit_requests(), (std::vector<lib::ExitRequest>{{std::nullopt, true}}));
    ASSERT_EQ(env.services->installer->runs().size(), 1u);
    // The installer must receive all ten chunks joined together, not just the last one.
    EXPECT_EQ(env.services->installer->runs()[0].package_size, 1000000u);
  }
}

// When one route fails on the signature and a later one on the network, the error code keeps the
// signature failure while the message is that of the last route. Both parts have to be checked,
// because they come from different attempts.
TEST(InstallUpdate, SignatureFailuresAreToldFromOthers) {
  struct Case {
    std::string_view name;
    std::optional<std::string> trusted;  // the package's trusted comment; none: signed by another key
    bool tunnel_fails;
    std::string answer;
  };
  const Case cases[] = {
      {"signature directly, network through the tunnel", std::nullopt, true,
       R"({"code":"update_signature","message":"network: refused"})"},
      {"signature for another version", "timestamp:1\tversion:1.1.0", true,
       R"({"code":"update_signature","message":"network: refused"})"},
      {"signature naming no version", "timestamp:1", true,
       R"({"code":"update_signature","message":"network: refused"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTestEnv env;
    env.fake.set_engine_proxy(std::string(kProxy));
    const std::string package = "package";
    set_pending(env, std::nullopt, package);
    if (c.trusted) {
      // Here the key and the bytes are right and only the signed comment is wrong. A signature for
      // 1.1.0, or one that names no version, must not pass for the pending 1.2.0, even though the
      // package itself verifies.
      set_pending(env, std::nullopt, package, "hi", *c.trusted);
    } else {
      // The lock is a temporary that lives until the end of the full expression, so the signature
      // is replaced while the lock is still held.
      env.updater->pending.lock()->value().installer_signature = fakes::fake_sign("other", package);
    }
    serve_package(env, "", {.body = package});
    EXPECT_EQ(env.call("install_update", json::Value::object()), std::unexpected(c.answer));
    const auto logs = env.log_texts();
    ASSERT_EQ(logs.size(), 2u);
    // The answer carries only the tunnel's message, so the log is where the reason for the direct
    // route's failure can be seen. There is one entry per failed route, in the order tried.
    EXPECT_TRUE(logs[0].starts_with("Загрузка обновления напрямую: the update package's signature"));
    EXPECT_EQ(logs[1], "Загрузка обновления через туннель: network: refused");
  }
}

// The marker and the notes file follow separate rules. The marker depends on the connection status
// when the command starts: connected and connecting write it, disconnected and disconnecting do
// not. The notes file depends on the trimmed notes: " hi " is stored as "hi", while " \n " trims
// to nothing and is treated like absent notes.
TEST(InstallUpdate, WritesTheMarkerAndNotesThenInstallsAndRestarts) {
  struct Case {
    std::string_view name;
    connection_status::ConnectionState status;
    std::optional<std::string> notes;
    bool marker;
    std::optional<std::string> whats_new;
  };
  const Case cases[] = {
      {"connected, notes trimmed", connection_status::ConnectionState::connected, " hi ", true,
       R"({"version":"1.2.0","notes":"hi"})"},
      {"connecting, blank notes delete the file", connection_status::ConnectionState::connecting, " \n ", true,
       std::nullopt},
      {"disconnected, no notes", connection_status::ConnectionState::disconnected, std::nullopt, false, std::nullopt},
      {"disconnecting counts as inactive", connection_status::ConnectionState::disconnecting, "x", false,
       R"({"version":"1.2.0","notes":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTestEnv env;
    env.app->runtime->connection_status.write()->status = c.status;
    // The stale file makes the cases without notes prove a deletion, and the others an overwrite.
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // command runs.
    std::ofstream(env.dir / "whats-new.json") << "old";
    const std::string package = "package";
    set_pending(env, std::nullopt, package, c.notes);
    serve_package(env, "", {.body = package});
    EXPECT_EQ(env.call("install_update", json::Value::object()), "null");
    EXPECT_EQ(std::filesystem::exists(env.dir / "resume-after-update"), c.marker);
    if (c.marker) {
      EXPECT_EQ(read_file(env.dir / "resume-after-update"), "1700000000000");
    }
    EXPECT_EQ(std::filesystem::exists(env.dir / "whats-new.json"), c.whats_new.has_value());
    if (c.whats_new) {
      EXPECT_EQ(read_file(env.dir / "whats-new.json"), *c.whats_new);
    }
    EXPECT_EQ(env.engine->stops(), 1);  // the disconnect runs either way
    EXPECT_EQ(env.log_texts().back(), "Обновление 1.2.0 скачано напрямую, устанавливаем");
    // A successful install does not start the engine again; that happens only on the failure path
    // tested below.
    EXPECT_TRUE(env.engine->starts().empty());
    // The pending update stays for a retry.
    EXPECT_TRUE(env.updater->pending.lock()->has_value());
  }
}

// A failing installer has to undo what was prepared for it: the marker is removed, the window
// comes back, the engine is started again and the busy flag is cleared. The notes file is the
// exception and stays.
TEST(InstallUpdate, InstallFailureAfterAConnectedDownloadRecovers) {
  UpdaterTestEnv env;
  env.app->runtime->connection_status.write()->status = connection_status::ConnectionState::connected;
  env.services->installer->set_failure("installer refused");
  const std::string package = "package";
  set_pending(env, std::nullopt, package);
  serve_package(env, "", {.body = package});
  EXPECT_EQ(env.call("install_update", json::Value::object()),
            std::unexpected(std::string(R"({"code":"update_install_failed","message":"installer refused"})")));
  EXPECT_FALSE(std::filesystem::exists(env.dir / "resume-after-update"));
  EXPECT_TRUE(std::filesystem::exists(env.dir / "whats-new.json"));
  // Hidden for the installer, shown again after its failure.
  EXPECT_EQ(env.window->requests(), (std::vector<std::string>{"hide", "show"}));
  // Joining the runtime lets work that outlives the command's answer finish, so the list of engine
  // starts is final when it is read.
  env.rt.join();
  EXPECT_EQ(env.engine->starts(), std::vector<bool>{false}) << "a reconnect raises no elevation prompt";
  // The app must keep running after a failed install, so no exit may be requested.
  EXPECT_TRUE(env.handle->exit_requests().empty());
  EXPECT_FALSE(env.updater->busy.load());
}

// The first environment has neither a usable key nor a pending update, yet it answers
// updater_disabled, so the key is checked first. A key made of blanks counts as none.
TEST(InstallUpdate, RefusalsBeforeTheDownload) {
  {
    UpdaterTestEnv env;
    env.services->public_key = "  ";
    EXPECT_EQ(env.call("install_update", json::Value::object()), std::unexpected(kDisabled));
  }
  {
    UpdaterTestEnv env;
    EXPECT_EQ(env.call("install_update", json::Value::object()),
              std::unexpected(std::string(R"({"code":"update_none","message":""})")));
    // A refusal must release the flag too, or the next attempt would be answered with update_busy.
    EXPECT_FALSE(env.updater->busy.load());
  }
}

TEST(InstallUpdate, SecondInstallDuringADownloadIsBusy) {
  UpdaterTestEnv env;
  const std::string package = "package";
  set_pending(env, std::nullopt, package);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The hook must be in place before the other thread starts, since that thread runs it. A second
  // GET would make set_value() throw, so the test also relies on the first route succeeding.
  env.fake.before_get = [&] {
    entered.set_value();
    test_support::pass_gate(released);
  };
  serve_package(env, "", {.body = package});
  auto first = std::async(std::launch::async, [&] { return env.call("install_update", json::Value::object()); });
  // Once `entered` is ready the first call is known to be inside its download, so the refusal
  // below does not depend on timing.
  test_support::stop_unless(entered.get_future().wait_for(test_support::kRealLimit) == std::future_status::ready,
                            "the first install's download");
  // This call has to answer without waiting for the first one. The gate opens only after it
  // returns, so queueing here would hang the test.
  EXPECT_EQ(env.call("install_update", json::Value::object()),
            std::unexpected(std::string(R"({"code":"update_busy","message":""})")));
  release.set_value();
  EXPECT_EQ(test_support::get_within(std::move(first)), "null");
  EXPECT_EQ(env.services->installer->runs().size(), 1u);
}

}  // namespace
