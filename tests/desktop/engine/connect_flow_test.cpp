/*
 * Runs engine::start_connection against scripted surroundings and checks what reaches the engine
 * start, the status, the log and the emitted events. The fixture builds an app state, a FlowWorld
 * that plays location choice, service setup and request checks, and a ScriptedRun whose engine
 * start records its request. A test changes settings, status or scripts, calls connect(), which
 * runs the flow to its end on a private io_context, then reads the records. Table tests call
 * fresh() before a row's own changes, because it replaces the state and rebuilds the environment.
 * The last tests leave the fixture aside and call the pieces directly.
 */
#include "desktop/engine/connect_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/exe_names.hpp"
#include "core/checks/redact.hpp"
#include "desktop/commands/connection_commands.hpp"
#include "desktop/engine/engine_session.hpp"
#include "desktop/engine/start_options.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/service_client/service_access.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/engine_lock.hpp"
#include "desktop/state/status_events.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_notifier.hpp"
#include "fakes/scripted_service_calls.hpp"
#include "fakes/scripted_service_installer.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/windows_paths.hpp"
#include "support/app_handle.hpp"
#include "support/command_env.hpp"
#include "support/disconnect_env.hpp"
#include "support/net_failures.hpp"
#include "support/run_fakes.hpp"
#include "support/start_fakes.hpp"
#include "support/windows_drive.hpp"
#include "tests/support/geo_wire.hpp"

namespace {

using command_error::CommandError;
using connection_status::ConnectionState;
using connection_status::ConnectStage;
using engine::FlowResult;

// The id is what settings.selected and the request checks compare; the name is derived from it, so
// "n1" becomes "Name n1".
Node node(std::string id) {
  Node n;
  n.id = id;
  n.name = "Name " + id;
  n.protocol = "vless";
  return n;
}

// The parse result is dereferenced unchecked, so the text must parse. Text meant to fail goes
// through the settings instead, as "not a server" does below.
dns::DnsServer server(std::string_view text) { return *dns::parse_dns_server(text); }

// The flow's facilities, each scripted by the fixture.
struct FlowWorld final : engine::LocationChoice, engine::ServiceSetup, engine::RequestChecks {
  // Calling an empty std::function throws std::bad_function_call, so SetUp fills in these scripts
  // before a flow runs. geodata is the exception and may stay empty.
  std::function<runtime::Task<std::expected<measurements::AutoChoice, CommandError>>(std::shared_ptr<state::AppState>)>
      choose_with;
  std::function<bool()> installed_with;
  std::function<bool()> running_with;
  std::function<std::vector<std::string>()> roots_with;
  std::function<std::expected<void, CommandError>(std::string)> install_with;
  std::function<runtime::Task<void>(std::chrono::milliseconds)> pause_with;
  // Empty: no index.
  std::function<std::optional<rules::GeodataIndex>(const std::filesystem::path&, settings::EngineKind)> geodata;
  std::function<runtime::Task<net::TimedQuery>(dns::DnsServer)> query_with;

  runtime::Task<std::expected<measurements::AutoChoice, CommandError>> choose(
      std::shared_ptr<state::AppState> state) override {
    return choose_with(std::move(state));
  }
  bool installed() override { return installed_with(); }
  bool running() override { return running_with(); }
  // Outside the roots every folder is a user's.
  service_client::InstallPlaces install_places() override {
    return {.program_files_roots = roots_with(), .owners = fakes::users_paths()};
  }
  std::expected<void, CommandError> install_elevated(std::string exe_path) override {
    return install_with(std::move(exe_path));
  }
  // The script decides what a pause costs. The fixture's one records the delay and returns, so
  // waiting for the service takes no real time.
  runtime::Task<void> pause(std::chrono::milliseconds delay) override { return pause_with(delay); }
  std::optional<rules::GeodataIndex> geodata_index(const std::filesystem::path& cores,
                                                   settings::EngineKind kind) override {
    // Checked before the call because an empty std::function would throw; a test that sets no
    // geodata thus runs without an index.
    if (!geodata) return std::nullopt;
    return geodata(cores, kind);
  }
  runtime::Task<net::TimedQuery> dns_query(dns::DnsServer server) override { return query_with(std::move(server)); }
};

// Holds the state, the scripts and their records for one test. The scripts capture this and read
// the fields when they are called, so a test may change a field after SetUp() and the next
// connect() sees it.
class ConnectFlow : public ::testing::Test {
 protected:
  // Runs before a test and again from fresh(), so whatever hangs on app has to be set here: its
  // folders, profile, settings and the stop subscription.
  void SetUp() override {
    app->data_dir = drive_dir / "data";
    app->machine = drive.machine();
    app->cores_dir = *platform::native_path(drive.drive_root(), R"(C:\Program Files\Q58 VPN\cores)");
    // The runtime state gets the fixture's manual clock, so times the flow reads come from the
    // test rather than the system.
    app->runtime = std::make_shared<state::RuntimeState>(clock);
    cell.set(handle);
    // Three ids tell the paths apart in a request: tests select n1, while the scripted automatic
    // choice answers n2 with n3 as its fallback.
    app->profile.write()->nodes = {node("n1"), node("n2"), node("n3")};
    {
      auto s = app->settings.write();
      // Off by default so that the DNS step sends no queries; the tests about switching turn it on
      // themselves.
      s->dns.autoSwitch = false;
      s->mode = settings::ConnectionMode::system_proxy;
    }
    (void)app->stop_signal.subscribe([this](bool on) {
      // Latched: a later false does not clear it, so a brief stop signal is still visible after
      // connect() returns. fresh() resets it.
      if (on) stop_signalled = true;
    });
    // A new world on each set-up, so a geodata script from an earlier row does not survive
    // fresh().
    world = std::make_shared<FlowWorld>();
    run_world = std::make_shared<test_support::ScriptedRun>();
    // One FlowWorld fills three roles through the same shared pointer. The scripts are assigned
    // further down on the shared objects, and the whole env is rebuilt here, so a test that
    // replaces a part, such as the elevation, must do so after fresh().
    env = {.runtime = nullptr,
           .handles = &cell,
           .choice = world,
           .service = world,
           .elevation = std::make_shared<test_support::FixedElevation>(false),
           .checks = world,
           .run = test_support::run_env_of(run_world)};
    world->choose_with = [this](std::shared_ptr<state::AppState> state)
        -> runtime::Task<std::expected<measurements::AutoChoice, CommandError>> {
      ++choices;
      // The hook is taken out before it is called, so it runs once even if it starts another flow
      // that comes back to this choice. The exchanged copy keeps the callable alive while it runs.
      if (during_choice) std::exchange(during_choice, nullptr)(*state);
      // Read after the hook, which lets the hook decide how the very choice that called it ends.
      if (choice_error) co_return std::unexpected(*choice_error);
      co_return measurements::AutoChoice{.chosen = node("n2"), .fallbacks = {node("n3")}, .auto_selected = true};
    };
    // The connect run is the real one; the engine start below it answers what the test scripted.
    run_world->start_core =
        [this](std::shared_ptr<state::AppState> state, engine_types::ConnectRequest request,
               std::uint64_t generation) -> boost::asio::awaitable<std::expected<engine::StartedCore, CommandError>> {
      // Taken inside the engine start, because the run can move the status on before connect()
      // returns. With several starts the last one stays.
      status_at_start = status().status;
      // Recorded before the hook and the answer, so a start that fails still counts in requests.
      requests.push_back(engine_types::clone_connect_request(request));
      if (during_run) during_run(*state);
      // A default run_answer holds a value and means the engine starts; an error in it is handed
      // back as the start's failure.
      if (!run_answer) co_return std::unexpected(run_answer.error());
      co_return test_support::started_core(state, request, generation);
    };
    // Sounds and notices of the run are swallowed; the tests here read the log and the events
    // instead.
    run_world->sounds_to = [](state::AppState&, int) {};
    run_world->notices_to = [](std::string) {};
    world->installed_with = [this] { return service_installed; };
    // Counts its calls and answers false for the first not_running_checks of them. With 3, calls
    // one to three say false and the fourth says true; with 0 the first call already says true.
    world->running_with = [this] {
      ++running_checks;
      return running_checks > not_running_checks;
    };
    world->roots_with = [] { return std::vector<std::string>{R"(C:\Program Files)"}; };
    world->install_with = [this](std::string exe) -> std::expected<void, CommandError> {
      // Recorded before the answer, so a declined or failed install is counted as well.
      installs.push_back(exe);
      // No answer set also succeeds here. A call that should not have happened shows up in the
      // installs record, not as an error.
      if (installer_answer && *installer_answer != CommandError{}) return std::unexpected(*installer_answer);
      // From here on installed() answers true, which is what the "service" event after a
      // successful install reports.
      service_installed = true;
      return {};
    };
    world->pause_with = [this](std::chrono::milliseconds delay) -> runtime::Task<void> {
      sleeps.push_back(delay);
      co_return;
    };
    world->query_with = [this](dns::DnsServer asked) -> runtime::Task<net::TimedQuery> {
      // A silent server is recorded too: queried lists who was asked, not who answered.
      queried.push_back(asked);
      // The timeout error comes back at once, without waiting. Servers not listed in silent answer
      // with the same fixed time, so none of them is quicker than another.
      if (std::ranges::find(silent, asked) != silent.end())
        co_return std::unexpected(test_support::net_error_of("timeout"));
      co_return 12u;
    };
  }

  // Runs one flow to completion and returns its answer. The io_context is local, so a hook may
  // call connect() again while an outer flow is suspended in its own loop.
  FlowResult connect(bool interactive = false) {
    std::optional<FlowResult> result;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, engine::start_connection(app, interactive, env, install_lock),
                          [&](std::exception_ptr e, FlowResult r) {
                            // Rethrowing in the completion handler carries the exception out of
                            // io.run() and into the test, instead of losing it.
                            if (e) std::rethrow_exception(e);
                            result = std::move(r);
                          });
    io.run();
    // An EXPECT, since ASSERT needs a function returning void. If the flow got stuck, run()
    // returns with no result: the test is marked failed here, and the default value below merely
    // lets it go on.
    EXPECT_TRUE(result.has_value());
    return result.value_or(FlowResult{});
  }

  // A session the run left in the engine slot holds the state that holds it.
  void TearDown() override { set_session(nullptr); }

  // A fresh state and fresh records, for the next row of a table.
  void fresh() {
    // Has to come before app is replaced: set_session() works on the current app, and the old
    // state would be out of reach afterwards, still held by its own session.
    set_session(nullptr);
    // A new state also starts the connect tickets over, so the next flow takes ticket 1.
    app = std::make_shared<state::AppState>(program::system_app_parts());
    app->machine = drive.machine();
    // The handle itself is kept and emptied.
    handle->clear();
    requests.clear();
    installs.clear();
    sleeps.clear();
    queried.clear();
    silent.clear();
    running_checks = 0;
    stop_signalled = false;
    status_at_start.reset();
    choice_error.reset();
    during_choice = nullptr;
    during_run = nullptr;
    // Last, so that it wires up the new app. choices, run_answer, service_installed,
    // installer_answer and not_running_checks are not reset by fresh(), nor are files on the test
    // drive; a table that depends on them must set them in its rows.
    SetUp();
  }

  // The engine slot sits behind an async lock, so the write needs a coroutine. It runs on a
  // throwaway io_context, and the lock is released when the coroutine ends, before run() returns.
  void set_session(std::shared_ptr<engine::EngineSession> session) {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [this, session]() -> boost::asio::awaitable<void> {
          auto locking = state::lock_engine(*app->runtime);
          auto engine = co_await std::move(locking);
          engine->session = session;
        },
        boost::asio::detached);
    io.run();
  }

  // Writes the field directly and not through state::update_status, so arranging a status leaves
  // no "connection" event in the records that a test checks later.
  void set_status(ConnectionState status) { app->runtime->connection_status.write()->status = status; }
  connection_status::ConnectionStatus status() const { return state::connection_status_snapshot(*app->runtime); }
  void set_settings(const std::function<void(settings::Settings&)>& change) { change(*app->settings.write()); }

  // The flow's own lines: the connect run's are left out.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock())
      if (!e.text.starts_with("Подключение") && e.text != "Подключено" && !e.text.starts_with("Ошибка подключения"))
        out.push_back(e.text);
    return out;
  }
  // Returns the raw JSON text in the order it was emitted. A string payload therefore keeps its
  // quotes, and expected values have to include them.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // The stages in the order the "connection" events carried them; nullopt stands for a null stage.
  // Repeats are kept, and events without the field are skipped.
  std::vector<std::optional<ConnectStage>> stages() const {
    std::vector<std::optional<ConnectStage>> out;
    for (const auto& p : payloads("connection")) {
      const auto at = p.find("\"stage\":");
      if (at == std::string::npos) continue;
      // 8 is the length of the searched text "stage": with its two quotes and colon, so rest
      // begins at the value.
      const auto rest = p.substr(at + 8);
      if (rest.starts_with("null")) {
        out.push_back(std::nullopt);
        continue;
      }
      // The index in the name table is cast to the enum, so the table must keep the order of
      // ConnectStage. Comparing with the closing quote stops a name from matching a longer one
      // that begins the same way.
      for (std::size_t i = 0; i < std::size(connection_status::kConnectStageNames); ++i)
        if (rest.starts_with("\"" + std::string(connection_status::kConnectStageNames[i]) + "\""))
          out.push_back(static_cast<ConnectStage>(i));
    }
    return out;
  }
  // Puts the executable in the folder that SetUp() made the cores folder, where the install step
  // looks for it.
  void place_service_exe() const { drive.touch(service_in(R"(C:\Program Files\Q58 VPN\cores)")); }
  // The service executable in a folder, by the build's name for it.
  static std::string service_in(std::string_view dir) {
    return std::string(dir) + "\\" + std::string(service_client::kServiceExeName);
  }

  test_support::WindowsDrive drive;
  test_support::TempDir drive_dir;
  // Stands still, so a time of one minute ago is exactly now_ms() minus 60'000.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell cell;
  std::shared_ptr<FlowWorld> world;
  std::shared_ptr<test_support::ScriptedRun> run_world;
  engine::ConnectFlowEnv env;
  runtime::AsyncLock install_lock;
  // Empty means that no engine start was reached since the last reset.
  std::optional<ConnectionState> status_at_start;
  bool stop_signalled = false;

  int choices = 0;
  std::optional<CommandError> choice_error;
  // Runs once, inside the automatic choice, and is then gone; a flow with a valid selection does
  // not reach it.
  std::function<void(state::AppState&)> during_choice;
  // Runs at each engine start until a test clears it, unlike during_choice.
  std::function<void(state::AppState&)> during_run;
  std::vector<engine_types::ConnectRequest> requests;
  FlowResult run_answer;

  bool service_installed = true;
  int running_checks = 0;
  // How many "not running" answers come before the first "running".
  int not_running_checks = 0;
  // None: the installer is never expected; an empty error: it succeeds.
  std::optional<CommandError> installer_answer;
  std::vector<std::string> installs;
  std::vector<std::chrono::milliseconds> sleeps;

  std::vector<dns::DnsServer> silent;
  std::vector<dns::DnsServer> queried;
};

// n1 is in the profile, so the automatic choice is not asked: choices stays 0 and the request has
// no candidates.
TEST_F(ConnectFlow, HandsTheSelectedLocationOnAsAFirstAttempt) {
  set_settings([](settings::Settings& s) { s.selected = "n1"; });
  ASSERT_TRUE(connect().has_value());
  ASSERT_EQ(requests.size(), 1u);
  const engine_types::ConnectRequest& r = requests[0];
  EXPECT_EQ(r.generation_guard, std::nullopt);
  // The counter starts at 0 in a new state, and the first flow takes 1.
  EXPECT_EQ(r.connect_ticket, std::optional<std::uint64_t>(1));
  EXPECT_EQ(r.node.id, "n1");
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_FALSE(r.auto_);
  EXPECT_EQ(r.attempt, 1u);
  EXPECT_EQ(r.previous_failure, std::nullopt);
  EXPECT_FALSE(r.restarted);
  EXPECT_FALSE(r.recovering);
  EXPECT_EQ(r.cores_dir, app->cores_dir);
  EXPECT_EQ(r.run_dir, app->data_dir / "run");
  // These two are the servers of the default settings. With autoSwitch off nothing replaces them.
  EXPECT_EQ(r.remote_dns, server("https://1.1.1.1/dns-query"));
  EXPECT_EQ(r.direct_dns, server("77.88.8.8"));
  EXPECT_EQ(r.fragment, std::nullopt);
  EXPECT_EQ(choices, 0);
  EXPECT_EQ(status_at_start, ConnectionState::connecting);
  EXPECT_TRUE(stop_signalled) << "an earlier run is told to stop";
}

TEST_F(ConnectFlow, TheConnectRunsAnswerIsTheFlows) {
  run_answer = std::unexpected(command_error::error_from_texts(command_error::Code::internal, "boom"));
  EXPECT_EQ(connect(), run_answer);
  EXPECT_EQ(app->connect_seq.load(), 1u);
  // The first flow failed, yet its ticket is used up: the second request carries 2.
  EXPECT_EQ(connect(), run_answer);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connect_ticket, std::optional<std::uint64_t>(2)) << "each call takes the next ticket";
}

// "gone" matches none of n1 to n3, so the choice's n2 is used, with its fallback n3 as the
// candidate. The log line must appear exactly once.
TEST_F(ConnectFlow, AVanishedSelectionFallsBackToTheAutomaticChoiceOnce) {
  set_settings([](settings::Settings& s) { s.selected = "gone"; });
  ASSERT_TRUE(connect().has_value());
  EXPECT_EQ(choices, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].node.id, "n2");
  ASSERT_EQ(requests[0].candidates.size(), 1u);
  EXPECT_EQ(requests[0].candidates[0].id, "n3");
  EXPECT_TRUE(requests[0].auto_);
  EXPECT_EQ(std::ranges::count(log_lines(), "Выбранной локации нет в подписке, выбираю автоматически"), 1);
}

// Same path as a vanished selection but without the log line, since nothing the user picked was
// set aside.
TEST_F(ConnectFlow, WithoutASelectionTheChoiceIsAutomaticAndSilent) {
  ASSERT_TRUE(connect().has_value());
  EXPECT_EQ(choices, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].auto_);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ConnectFlow, AFailureShowsAsErrorOnlyWhenNoEngineRuns) {
  const CommandError no_nodes = command_error::error_from_texts(command_error::Code::no_nodes, "");
  struct Case {
    const char* name;
    bool empty_profile;
    std::optional<CommandError> choice_error;
    ConnectionState before;
    bool engine_runs;
    ConnectionState after;
    CommandError expected;
  } cases[] = {
      {"empty profile, nothing running", true, std::nullopt, ConnectionState::disconnected, false,
       ConnectionState::error, no_nodes},
      {"empty profile while connected", true, std::nullopt, ConnectionState::connected, true,
       ConnectionState::connected, no_nodes},
      {"the choice fails", false, command_error::error_from_texts(command_error::Code::internal, "profile lock"),
       ConnectionState::disconnected, false, ConnectionState::error,
       command_error::error_from_texts(command_error::Code::internal, "profile lock")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes first in the row: it replaces app and clears choice_error, so anything set earlier
    // would be lost.
    fresh();
    if (c.empty_profile) app->profile.write()->nodes.clear();
    choice_error = c.choice_error;
    set_status(c.before);
    // A proxy endpoint together with the connected status plays the running engine. In that row
    // the failure is returned to the caller, while the status stays connected.
    if (c.engine_runs) {
      net::LocalProxy proxy;
      proxy.socks_port = 10808;
      *app->proxy_endpoint.lock() = proxy;
    }
    EXPECT_EQ(connect(), FlowResult(std::unexpected(c.expected)));
    EXPECT_EQ(status().status, c.after);
    if (c.after == ConnectionState::error) EXPECT_EQ(status().error, c.expected);
    EXPECT_TRUE(requests.empty());
  }
}

// The first flow holds ticket 1 when the hook starts the second, which takes ticket 2, finds n1
// selected and so does not choose. Back in the first flow the choice fails with no_nodes, but
// ticket 1 is no longer the latest: the error is dropped and connect() reports success.
TEST_F(ConnectFlow, OnlyTheLatestFlowsOutcomeReachesTheStatus) {
  // While the first flow chooses, a second one comes in and connects; then the first fails.
  during_choice = [this](state::AppState&) {
    choice_error = std::nullopt;
    set_settings([](settings::Settings& s) { s.selected = "n1"; });
    // Marks the status connected from within the second flow's engine start, which gives the first
    // flow something to damage if its failure were shown.
    during_run = [](state::AppState& s) {
      state::update_status(
          s, [](connection_status::ConnectionStatus& st) { st.status = ConnectionState::connected; },
          lib::app_handle());
    };
    EXPECT_TRUE(connect().has_value());
    during_run = nullptr;
    // Set after the second flow is done, and read by the first flow's choice as soon as the hook
    // returns.
    choice_error = command_error::error_from_texts(command_error::Code::no_nodes, "");
  };
  EXPECT_TRUE(connect().has_value()) << "a superseded failure is dropped";
  EXPECT_EQ(status().status, ConnectionState::connected);
  EXPECT_EQ(status().error, std::nullopt);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].connect_ticket, std::optional<std::uint64_t>(2));
}

// The disconnect changes the status but not the ticket. The flow goes on through the DNS step,
// then ends as a success without a request; autoSwitch is on so that the step leaves queries to
// look for.
TEST_F(ConnectFlow, ADisconnectDuringTheChoiceEndsQuietlyAfterTheDnsStep) {
  set_settings([](settings::Settings& s) { s.dns.autoSwitch = true; });
  during_choice = [](state::AppState& s) {
    state::update_status(
        s, [](connection_status::ConnectionStatus& st) { st.status = ConnectionState::disconnected; },
        lib::app_handle());
  };
  EXPECT_TRUE(connect().has_value());
  EXPECT_FALSE(queried.empty()) << "the DNS step still ran";
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(status().status, ConnectionState::disconnected);
  EXPECT_EQ(status().stage, std::nullopt) << "no dns stage outside connecting";
}

TEST_F(ConnectFlow, AConnectWhileConnectedKeepsTheStatusAndReusesUnchangedDns) {
  struct Case {
    const char* name;
    std::function<void(settings::Settings&)> change;
    bool reused;
  } cases[] = {
      {"nothing changed", [](settings::Settings&) {}, true},
      {"another custom list", [](settings::Settings& s) { s.dns.custom = {"example.com:1.1.1.1"}; }, false},
      {"autoSwitch turned on", [](settings::Settings& s) { s.dns.autoSwitch = true; }, false},
      {"another remote text", [](settings::Settings& s) { s.dns.remote = "8.8.8.8"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_status(ConnectionState::connected);
    // The session's servers differ from the default ones, so finding them in the new request
    // proves they were reused.
    auto session = std::make_shared<engine::EngineSession>();
    session->request.settings = state::settings_snapshot(*app);
    session->request.remote_dns = server("9.9.9.9");
    session->request.direct_dns = server("8.8.4.4");
    set_session(session);
    // Applied after the snapshot above, so the live settings differ from the session's by this
    // row's change and nothing else.
    set_settings(c.change);
    ASSERT_TRUE(connect().has_value());
    ASSERT_EQ(requests.size(), 1u);
    // Compared with the flag, so a row without reuse fails if either old server slips through.
    EXPECT_EQ(requests[0].remote_dns == server("9.9.9.9"), c.reused);
    EXPECT_EQ(requests[0].direct_dns == server("8.8.4.4"), c.reused);
    EXPECT_EQ(status().status, ConnectionState::connected);
    EXPECT_TRUE(payloads("connection").empty()) << "no status and no stage while connected";
  }
}

TEST_F(ConnectFlow, AutoSwitchPublishesTheDnsStageAndTakesAnAnsweringDirectPreset) {
  set_settings([](settings::Settings& s) { s.dns.autoSwitch = true; });
  // The default direct server is made silent, which forces the step to look for another.
  silent = {server("77.88.8.8")};
  ASSERT_TRUE(connect().has_value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].direct_dns, server("77.88.8.8"));
  // Which preset wins is left open: its text is taken from the request, and the log line and the
  // event must name that same server.
  const std::string replacement = engine::dns_server_text(requests[0].direct_dns);
  EXPECT_EQ(std::ranges::count(log_lines(), "Прямой DNS 77.88.8.8 не отвечает, временно использую " + replacement), 1);
  EXPECT_EQ(payloads("dns-switched"), std::vector<std::string>{"\"" + replacement + "\""});
  const auto seen = stages();
  EXPECT_NE(std::ranges::find(seen, std::optional<ConnectStage>(ConnectStage::dns)), seen.end());
}

// The default server answers its query, so there is no switch, no event and no log line.
TEST_F(ConnectFlow, AnAnsweringDirectServerIsKeptWithoutALine) {
  set_settings([](settings::Settings& s) { s.dns.autoSwitch = true; });
  ASSERT_TRUE(connect().has_value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].direct_dns, server("77.88.8.8"));
  EXPECT_TRUE(payloads("dns-switched").empty());
  EXPECT_TRUE(log_lines().empty());
}

// The override stores the remote text it was made for. That text equals the current setting here,
// so its server takes the place of 1.1.1.1.
TEST_F(ConnectFlow, ARemoteOverrideForTheCurrentTextReplacesTheRemoteServer) {
  set_settings([](settings::Settings& s) { s.dns.autoSwitch = true; });
  {
    auto fallback = app->dns_fallback.lock();
    fallback->remote_override =
        dns_fallback::DnsOverride{.setting = "https://1.1.1.1/dns-query", .server = server("9.9.9.9")};
    // One minute back on the manual clock; the override is still in force at that age.
    fallback->switched_at_ms = clock->now_ms() - 60'000;
  }
  ASSERT_TRUE(connect().has_value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].remote_dns, server("9.9.9.9"));
}

TEST_F(ConnectFlow, AutoSwitchOffTakesTheSettingsServersWithoutAStageOrAQuery) {
  set_settings([](settings::Settings& s) {
    s.dns.remote = "tcp://8.8.8.8";
    s.dns.direct = "not a server";
  });
  // A query would find this server silent and replace it, so getting it unchanged below also shows
  // that it was not asked.
  silent = {server("77.88.8.8")};
  ASSERT_TRUE(connect().has_value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].remote_dns, server("tcp://8.8.8.8"));
  EXPECT_EQ(requests[0].direct_dns, server("77.88.8.8")) << "a direct text that does not parse takes the fallback";
  EXPECT_TRUE(queried.empty());
  const auto seen = stages();
  EXPECT_EQ(std::ranges::find(seen, std::optional<ConnectStage>(ConnectStage::dns)), seen.end());
}

// Goes through the install step row by row: when the installer is called, what is logged, and
// whether the flow continues to the engine.
TEST_F(ConnectFlow, ServiceInstallation) {
  const std::string exe = service_in(R"(C:\Program Files\Q58 VPN\cores)");
  const std::string outside_cores = R"(C:\Users\me\cores)";
  // The refusal names the file as the user reads it.
  const std::string outside_exe =
      exe_names::kWindows ? service_in(outside_cores) : drive.native(service_in(outside_cores)).string();
  // The refusal depends on the platform: Windows goes by the Program Files roots, other systems by
  // who owns the path, and the scripted owners report a user's. The path appears twice in the
  // second text.
  const std::string refused =
      exe_names::kWindows
          ? outside_exe + " is not under Program Files; the service must be installed per-machine"
          : outside_exe + " can be changed by users other than root (" + outside_exe +
                " is not owned by root); a service that runs with root's rights is installed only from a folder only "
                "root can write. Install the program there as root (for example: sudo cmake --install build-release "
                "--prefix /opt/q58) and start it from there";
  // The defaults describe a person asking, with the executable present, nothing installed and no
  // elevation; a row names just what differs. Designated initializers must follow the order of
  // these fields.
  struct Case {
    const char* name;
    bool interactive = true;
    bool installed = false;
    bool elevated = false;
    bool exe_present = true;
    bool outside = false;
    std::optional<CommandError> installer{};  // none: never run
    int not_running = 0;
    std::size_t installs = 0;
    std::optional<CommandError> result{};
    std::vector<std::string> lines{};
    std::vector<std::string> service_events{};
    std::size_t sleeps = 0;
  };
  // The caller gets this one error for a declined prompt, a failed installer and a refused folder;
  // the log line is what tells the last two apart.
  const CommandError needs_admin = command_error::error_from_texts(command_error::Code::needs_admin, "");
  const std::string installing = "Режим TUN без службы — устанавливаю службу (запрос прав администратора)";
  // In the first row checks one to three say no, with a pause after each, and the fourth says yes:
  // three pauses. In the second the flow gives up after twenty pauses, reports running as false
  // and still goes on to connect. A declined prompt adds no line beyond the first, while an
  // installer error does.
  const Case cases[] = {
      {.name = "installed, running after three checks",
       .installer = CommandError{},
       .not_running = 3,
       .installs = 1,
       .lines = {installing},
       .service_events = {R"({"installed":true,"running":true})"},
       .sleeps = 3},
      {.name = "never running: twenty checks, then the status as it is",
       .installer = CommandError{},
       .not_running = 100,
       .installs = 1,
       .lines = {installing},
       .service_events = {R"({"installed":true,"running":false})"},
       .sleeps = 20},
      {.name = "the prompt declined",
       .installer = command_error::error_from_texts(command_error::Code::elevation_cancelled, ""),
       .installs = 1,
       .result = needs_admin,
       .lines = {installing}},
      {.name = "the installer's exit code",
       .installer = command_error::error_from_texts(command_error::Code::service_install_failed, "exit code 5"),
       .installs = 1,
       .result = needs_admin,
       .lines = {installing, "Служба не установилась: service_install_failed exit code 5"}},
      {.name = "not asked by a person", .interactive = false, .installs = 0},
      {.name = "already installed", .installed = true, .installs = 0},
      {.name = "running elevated", .elevated = true, .installs = 0},
      {.name = "no service executable", .exe_present = false, .installs = 0},
      {.name = "an executable outside Program Files is never elevated",
       .outside = true,
       .installs = 0,
       .result = needs_admin,
       // The log masks what looks like a key: the test drive's random name.
       .lines = {redact::redact_secrets("Служба не установилась: service_install_failed " + refused)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // SetUp() left the mode at system_proxy, so TUN with the service wanted has to be set again
    // after each fresh().
    set_settings([](settings::Settings& s) {
      s.mode = settings::ConnectionMode::tun;
      s.useService = true;
    });
    service_installed = c.installed;
    // Set after fresh(), because SetUp() rebuilds env with an elevation of false.
    env.elevation = std::make_shared<test_support::FixedElevation>(c.elevated);
    installer_answer = c.installer;
    not_running_checks = c.not_running;
    if (c.outside) {
      app->cores_dir = *platform::native_path(drive.drive_root(), outside_cores);
      drive.touch(service_in(outside_cores));
    } else if (c.exe_present) {
      place_service_exe();
    } else {
      // The test drive outlives the rows, so the executable placed by an earlier row has to be
      // taken away.
      std::filesystem::remove(app->cores_dir / std::string(service_client::kServiceExeName));
    }
    const FlowResult result = connect(c.interactive);
    // A row with an error must stop before the engine start and show it in the status. The others
    // must send exactly one request, even where no service was installed.
    if (c.result) {
      EXPECT_EQ(result, FlowResult(std::unexpected(*c.result)));
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(status().status, ConnectionState::error);
    } else {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(requests.size(), 1u);
    }
    EXPECT_EQ(installs.size(), c.installs);
    if (c.installs) EXPECT_EQ(installs[0], exe);
    EXPECT_EQ(log_lines(), c.lines);
    EXPECT_EQ(payloads("service"), c.service_events);
    // Checks number and length of the pauses together: sleeps of 3 expects three entries of 250
    // ms, and 0 expects none.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.sleeps, std::chrono::milliseconds(250)));
  }
}

TEST_F(ConnectFlow, RulesTheDatabasesLackAreLeftOutOfTheRequestOnly) {
  set_settings([](settings::Settings& s) {
    s.route.customProxy = {"geosite:missing", "domain:example.com", "geosite:google"};
    s.route.customDirect = {"geoip:nowhere", "geoip:ru"};
    s.fragment.custom = {"geosite:missing"};
  });
  // Collects the lookups, to show that one flow loads the index once and from the app's cores
  // folder.
  std::vector<std::pair<std::filesystem::path, settings::EngineKind>> asked;
  world->geodata = [&asked](const std::filesystem::path& cores, settings::EngineKind kind) {
    asked.emplace_back(cores, kind);
    rules::GeodataIndex index;
    // With google and ru known, the rules for missing and nowhere drop out. The domain: rule names
    // no category and stays, in its old place.
    index.geosite = {"google"};
    index.geoip = {"ru"};
    return std::optional<rules::GeodataIndex>(index);
  };
  const settings::Settings before = state::settings_snapshot(*app);
  ASSERT_TRUE(connect().has_value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].settings.route.customProxy, (std::vector<std::string>{"domain:example.com", "geosite:google"}));
  EXPECT_EQ(requests[0].settings.route.customDirect, std::vector<std::string>{"geoip:ru"});
  // Its sole domain was geosite:missing, so nothing is left to apply the fragment to.
  EXPECT_EQ(requests[0].fragment, std::nullopt) << "a fragment rule without domains goes";
  // Dropped rules are listed as proxy, then direct, then fragment. Repeats are kept, which is why
  // geosite:missing appears twice.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Нет таких категорий в базах ядра, правила пропущены: "
                                                  "geosite:missing, geoip:nowhere, geosite:missing"});
  EXPECT_EQ(state::settings_snapshot(*app), before) << "the live settings keep every rule";
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, app->cores_dir);
}

// The program's checks over real data files in the cores folder.
TEST_F(ConnectFlow, TheProgramsChecksDropWhatTheCoresFolderLacks) {
  // Real files this time, so the folder must exist. Each stream below is a temporary that closes
  // at the end of its statement, so the data is written out before the flow reads it.
  std::filesystem::create_directories(app->cores_dir);
  std::ofstream(app->cores_dir / "geosite.dat", std::ios::binary) << geo_wire::file_of_codes({"google"});
  std::ofstream(app->cores_dir / "geoip.dat", std::ios::binary) << geo_wire::file_of_codes({"ru"});
  // Replaces the scripted checks, so world->geodata is not consulted in this test.
  env.checks = engine::program_request_checks(
      clock, {},
      std::make_shared<state::FileGeodata>(
          std::make_shared<storage::GeodataCheck>(std::make_shared<platform::PosixFileOps>())));
  // The part after @ does not count in the lookup: google is in the file, so geosite:google@ads
  // stays with its text unchanged, while netflix is dropped.
  set_settings([](settings::Settings& s) { s.route.customProxy = {"geosite:netflix", "geosite:google@ads"}; });
  const settings::Settings before = state::settings_snapshot(*app);
  ASSERT_TRUE(connect().has_value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].settings.route.customProxy, std::vector<std::string>{"geosite:google@ads"});
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"Нет таких категорий в базах ядра, правила пропущены: geosite:netflix"});
  EXPECT_EQ(state::settings_snapshot(*app), before);
  // Dropping rules must not save anything: the shortened list belongs to the request alone.
  EXPECT_FALSE(std::filesystem::exists(app->data_dir / "settings.json"));
}

// No index is not the same as an index without entries: with nothing to check against, even an
// unknown category stays and no line is logged.
TEST_F(ConnectFlow, WithoutAnIndexNoRuleIsRemoved) {
  set_settings([](settings::Settings& s) { s.route.customProxy = {"geosite:missing"}; });
  world->geodata = [](const std::filesystem::path&, settings::EngineKind) {
    return std::optional<rules::GeodataIndex>();
  };
  ASSERT_TRUE(connect().has_value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].settings.route.customProxy, std::vector<std::string>{"geosite:missing"});
  EXPECT_TRUE(log_lines().empty());
}

// Calls the function directly: it edits the rules in place and returns what it removed.
TEST(DropRulesMissingGeo, KeepsTheFragmentRuleWhileADomainRemains) {
  rules::GeodataIndex index;
  index.geosite = {"known"};
  engine::EngineRules rules;
  rules.fragment = options::FragmentRule{
      .domains = {"geosite:gone", "domain:example.com"}, .packets = "tlshello", .length = "", .interval = ""};
  // KNOWN matches known regardless of case and keeps its own spelling; an address range is no
  // category and passes through.
  rules.settings.route.customProxy = {"geosite:KNOWN", "1.2.3.0/24"};
  EXPECT_EQ(engine::drop_rules_missing_geo(rules, index), std::vector<std::string>{"geosite:gone"});
  ASSERT_TRUE(rules.fragment.has_value());
  EXPECT_EQ(rules.fragment->domains, std::vector<std::string>{"domain:example.com"});
  EXPECT_EQ(rules.fragment->packets, "tlshello");
  EXPECT_EQ(rules.settings.route.customProxy, (std::vector<std::string>{"geosite:KNOWN", "1.2.3.0/24"}));
}

// The setup is created while the cell is still empty and looks the handle up when called, so the
// same object gives new answers once the handle and its services are in place.
TEST(ProgramServiceSetup, TakesTheServiceCallsAndTheInstallerTheHandleHolds) {
  auto handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell cell;
  const auto setup = engine::program_service_setup(cell);
  EXPECT_TRUE(setup->installed() && setup->running()) << "before set-up nothing is known: nothing to install";
  // Installing cannot pretend to work without an installer, so it reports an error instead of
  // success.
  EXPECT_EQ(setup->install_elevated("x"),
            (std::expected<void, CommandError>(std::unexpected(
                command_error::error_from_texts(command_error::Code::service_install_failed, "no installer")))));
  EXPECT_TRUE(setup->install_places().program_files_roots.empty());

  cell.set(handle);
  auto calls = std::make_shared<fakes::ScriptedServiceCalls>();
  // The two answers differ, so mixing up the calls would fail the checks below.
  calls->installed = [] { return false; };
  calls->running = [] { return true; };
  handle->manage<service_client::ServiceCalls>(calls);
  auto services = std::make_shared<fakes::ScriptedServiceInstaller>();
  services->roots = {R"(C:\Program Files)"};
  handle->manage<service_client::ServiceCommandServices>(services);

  EXPECT_FALSE(setup->installed());
  EXPECT_TRUE(setup->running());
  EXPECT_TRUE(setup->install_elevated("x").has_value());
  EXPECT_EQ(services->installs(), std::vector<std::string>{"x"});
  EXPECT_EQ(setup->install_places().program_files_roots, std::vector<std::string>{R"(C:\Program Files)"});
}

// Success carries no value, so the answer is the JSON null. An error comes back as JSON text that
// keeps its message field even when the message is empty.
TEST(ConnectCommand, RunsTheFlowAsAPersonsRequest) {
  tests::CommandEnv env;
  auto answer = env.call("connect", json::Value::object());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "null");
  EXPECT_EQ(env.engine->starts(), std::vector<bool>{true});

  env.engine->start_answer = std::unexpected(command_error::error_from_texts(command_error::Code::needs_admin, ""));
  EXPECT_EQ(env.call("connect", json::Value::object()),
            invoke::Answer(std::unexpected(R"({"code":"needs_admin","message":""})")));
}

// The program's control shows the notice the disconnect asks for, not nothing.
TEST(EngineControl, ShowsTheDisconnectNoticeWhileTheWindowIsHidden) {
  // The handle is shared with other tests, so a notifier may already be registered and manage()
  // then refuses the new one. In that case the registered one is used; if it is of another type
  // the cast gives null and the ASSERT stops the test.
  auto& handle = tests::shared_app_handle();
  auto recording = std::make_shared<fakes::RecordingNotifier>();
  if (!handle.manage<platform::Notifier>(recording))
    recording = std::dynamic_pointer_cast<fakes::RecordingNotifier>(handle.managed<platform::Notifier>());
  ASSERT_TRUE(recording);
  auto app = std::make_shared<state::AppState>(program::system_app_parts());
  // The notice depends on this setting, so it is switched on explicitly.
  app->settings.write()->notifications.disconnected = true;
  auto control = engine::engine_control([app] { return app; }, test_support::program_flow_env());
  // The shared recorder may already hold notices from other tests, so the check is for one more
  // than before, and the newest is read from the back.
  const std::size_t before = recording->shown().size();
  control->notify_connection_event(engine_control::ConnectionEvent::disconnected, "");
  ASSERT_EQ(recording->shown().size(), before + 1);
  EXPECT_EQ(recording->shown().back().body, "VPN отключён");
}

}  // namespace
