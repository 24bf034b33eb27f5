#include "desktop/window/deep_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json/reader.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/window/visibility.hpp"
#include "desktop/window/window_services.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_engine_control.hpp"
#include "fakes/recording_window.hpp"
#include "fakes/recording_window_neighbours.hpp"
#include "platform/base/clock.hpp"
#include "support/poison.hpp"
#include "support/run_task.hpp"
#include "support/window_fixture.hpp"

namespace {

using connection_status::ConnectionState;
using platform::DialogAnswer;

// Hosts on the build's list of subscription hosts.
constexpr std::string_view kAllowedA = "https://sub.q58vpn.com/s/a1";
constexpr std::string_view kAllowedB = "https://sub.q58game.com/s/b2";

// The address follows the action unescaped; the form with a percent-escaped url parameter is
// spelled out where it is tested.
std::string import_link(std::string_view url) { return "q58vpn://import/" + std::string(url); }

// The program as the links see it: a state, the window services with recording facilities, and a
// runtime that runs each spawned task to its end before spawn returns.
struct DeepLinkFixture : ::testing::Test {
  fakes::RecordingAppHandle app;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingWindowNeighbours> neighbours = std::make_shared<fakes::RecordingWindowNeighbours>();
  std::shared_ptr<window::WindowServices> services = std::make_shared<window::WindowServices>(neighbours);
  std::shared_ptr<fakes::RecordingDialogs> dialogs = std::make_shared<fakes::RecordingDialogs>();
  std::shared_ptr<fakes::RecordingWindowHost> host = std::make_shared<fakes::RecordingWindowHost>();
  std::shared_ptr<fakes::RecordingEngineControl> engine = std::make_shared<fakes::RecordingEngineControl>();
  // Grows over the whole test, so a test that expects a count for each case has to set it back to
  // 0 itself.
  int disconnects = 0;

  DeepLinkFixture() {
    state->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
    services->dialogs = dialogs;
    services->windows = host;
    services->engine = engine;
    // The neighbours report a call by its name, and only the exact name "disconnect" adds one. The
    // lambda captures this, so the recorder must not be called after the fixture is gone.
    neighbours->record = [this](const std::string& call) { disconnects += call == "disconnect" ? 1 : 0; };
    // State and services are registered as shared pointers, so a test can still change them or
    // swap a facility afterwards, as the connect test does with the engine.
    app.manage(state);
    app.manage(services);
  }

  // The write guard lives until the function returns, so status and kill switch change together
  // and the lock is free again before a link is handled.
  void set_status(ConnectionState status, bool kill_switch = false) {
    auto held = state->runtime->connection_status.write();
    held->status = status;
    held->killSwitch = kill_switch;
  }
  void set_language(std::string language) { state->settings.write()->language = std::move(language); }

  // Payloads are JSON text, so an imported address comes back with its quotes around it.
  std::vector<std::string> payloads_of(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    for (const state::LogEntry& e : *state->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }
  // Copies the slot and leaves it filled, whereas window::take_pending_import empties it.
  std::optional<std::string> pending() { return *services->pending_import.lock(); }
  // Window "main" as set-up builds it: not shown yet.
  std::shared_ptr<fakes::RecordingWindow> build_main_window() {
    platform::WindowSpec spec;
    // The label has to be the one the program looks up, or showing the window would find nothing.
    spec.label = window::kMainWindowLabel;
    (void)host->build(spec);
    return host->recording(window::kMainWindowLabel);
  }
};

struct StatusCase {
  std::string_view name;
  ConnectionState status;
  bool kill_switch;
};

TEST_F(DeepLinkFixture, ConnectStartsTheFlowWithItsFlagClearUnlessComingUpOrUp) {
  struct Case {
    StatusCase when;
    // The flag of each start the engine receives: {false} is one start with the flag clear, {} is
    // no start at all.
    std::vector<bool> starts;
  };
  const Case cases[] = {
      {{"disconnected", ConnectionState::disconnected, false}, {false}},
      {{"disconnecting", ConnectionState::disconnecting, false}, {false}},
      {{"error", ConnectionState::error, false}, {false}},
      // The kill switch matters to toggle only: connect still reconnects.
      {{"error with kill switch", ConnectionState::error, true}, {false}},
      {{"connecting", ConnectionState::connecting, false}, {}},
      {{"connected", ConnectionState::connected, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when.name);
    // The fake keeps adding to its list of starts, so each case gets a new one. Both the fixture's
    // pointer and the one in the services must change, or the check would read an engine that no
    // link reaches.
    engine = std::make_shared<fakes::RecordingEngineControl>();
    services->engine = engine;
    set_status(c.when.status, c.when.kill_switch);
    window::handle_deep_link(app, "q58vpn://connect");
    EXPECT_EQ(engine->starts(), c.starts);
    EXPECT_TRUE(dialogs->messages.empty());
  }
}

// Whether the connection counts as active, by status and kill switch.
struct ActivityCase {
  StatusCase when;
  bool asks;
};
// Shared by the toggle and the disconnect test, so both links agree on what active means. An error
// counts as active only while the kill switch is set; disconnecting already counts as inactive.
const ActivityCase kActivity[] = {
    {{"connected", ConnectionState::connected, false}, true},
    {{"connecting", ConnectionState::connecting, false}, true},
    {{"error with kill switch", ConnectionState::error, true}, true},
    {{"error without kill switch", ConnectionState::error, false}, false},
    {{"disconnected", ConnectionState::disconnected, false}, false},
    {{"disconnecting", ConnectionState::disconnecting, false}, false},
};

TEST_F(DeepLinkFixture, ToggleAsksWhileActiveAndConnectsOtherwise) {
  for (const auto& c : kActivity) {
    SCOPED_TRACE(c.when.name);
    engine = std::make_shared<fakes::RecordingEngineControl>();
    services->engine = engine;
    dialogs->messages.clear();
    set_status(c.when.status, c.when.kill_switch);
    // The mixed spelling shows that scheme and action are matched without regard to case.
    window::handle_deep_link(app, "Q58VPN://Toggle");
    EXPECT_EQ(dialogs->messages.size(), c.asks ? 1u : 0u);
    EXPECT_EQ(engine->starts(), c.asks ? std::vector<bool>{} : std::vector<bool>{false});
    // The dialog is left unanswered here, so the count stays 0 for active cases too.
    EXPECT_EQ(disconnects, 0);
  }
}

TEST_F(DeepLinkFixture, DisconnectAsksOnlyWhileActive) {
  for (const auto& c : kActivity) {
    SCOPED_TRACE(c.when.name);
    dialogs->messages.clear();
    set_status(c.when.status, c.when.kill_switch);
    window::handle_deep_link(app, "q58vpn://disconnect");
    EXPECT_EQ(dialogs->messages.size(), c.asks ? 1u : 0u);
    // One engine serves all cases, since a disconnect link must not start it in any of them and a
    // start left over from an earlier case would fail here as well.
    EXPECT_TRUE(engine->starts().empty());
    EXPECT_EQ(disconnects, 0);  // never without the user's answer
  }
}

TEST_F(DeepLinkFixture, TheDialogIsEnglishOnlyForExactlyEn) {
  struct Case {
    std::string_view language;
    bool english;
  };
  const Case cases[] = {
      {"en", true}, {"ru", false}, {"", false}, {"en-GB", false}, {"EN", false}, {"en ", false},
  };
  // The status is set once and holds for all languages, because opening the dialog without an
  // answer changes nothing.
  set_status(ConnectionState::connected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    dialogs->messages.clear();
    set_language(std::string(c.language));
    // Opens the dialog directly, without a link, so only the choice of language is under test.
    window::confirm_disconnect_dialog(app);
    // An assertion rather than an expectation, because the next line reads element 0 and must not
    // run on an empty list.
    ASSERT_EQ(dialogs->messages.size(), 1u);
    const platform::MessageDialog& shown = dialogs->messages[0].dialog;
    EXPECT_EQ(shown.title, "Q58 VPN");
    if (c.english) {
      EXPECT_EQ(shown.message, "A link asks to disconnect the VPN. Disconnect?");
      EXPECT_EQ(shown.ok_label, "Disconnect");
      EXPECT_EQ(shown.cancel_label, "Keep connected");
    } else {
      EXPECT_EQ(shown.message, "Ссылка просит отключить VPN. Отключить?");
      EXPECT_EQ(shown.ok_label, "Отключить");
      EXPECT_EQ(shown.cancel_label, "Оставить включённым");
    }
  }
}

TEST_F(DeepLinkFixture, OnlyConsentDisconnects) {
  struct Case {
    std::string_view name;
    DialogAnswer answer;
    int disconnects;
  };
  const Case cases[] = {
      {"disconnect", DialogAnswer::Ok, 1},
      {"keep connected", DialogAnswer::Cancel, 0},
      {"dialog closed", DialogAnswer::Closed, 0},
  };
  set_status(ConnectionState::connected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case states its own count rather than a running total: without this reset "keep
    // connected" would still see the 1 from the case before it.
    disconnects = 0;
    // Clearing the list puts the new dialog at index 0, which is the index answered below.
    dialogs->messages.clear();
    window::handle_deep_link(app, "q58vpn://disconnect");
    ASSERT_EQ(dialogs->messages.size(), 1u);
    dialogs->answer(0, c.answer);
    // Closing the dialog is no consent: Closed has the same effect as Cancel, and only Ok reaches
    // the disconnect.
    EXPECT_EQ(disconnects, c.disconnects);
    EXPECT_TRUE(engine->starts().empty());
  }
}

TEST_F(DeepLinkFixture, EachConsentStartsItsOwnDisconnect) {
  set_status(ConnectionState::connected);
  window::handle_deep_link(app, "q58vpn://disconnect");
  window::handle_deep_link(app, "q58vpn://toggle");
  ASSERT_EQ(dialogs->messages.size(), 2u);
  // Answered in reverse order, the later dialog first. Each dialog keeps its own continuation, so
  // one answer neither uses up nor blocks the other and the two consents are not merged into one
  // disconnect.
  dialogs->answer(1, DialogAnswer::Ok);
  dialogs->answer(0, DialogAnswer::Ok);
  EXPECT_EQ(disconnects, 2);
}

TEST_F(DeepLinkFixture, AnImportOfAnUnlistedHostOnlyLogs) {
  const std::string_view refused[] = {
      "https://sub.example.com/s/a1",
      "http://sub.q58vpn.com/s/a1",         // not https
      "https://user@sub.q58vpn.com/s/a1",   // user information
      "https://sub.q58vpn.com:8443/s/a1",   // explicit port
      "https://q58vpn.com.example/s/a1",    // a listed name as a prefix only
      "https://evil.sub.q58vpn.com/s/a1",   // a subdomain of a listed host
  };
  build_main_window();
  for (std::string_view url : refused) {
    SCOPED_TRACE(url);
    // Emptied for each address, so the comparison below demands exactly one line from this link
    // alone.
    state->runtime->log_ring.lock()->clear();
    window::handle_deep_link(app, import_link(url));
    // The line is a fixed text, so the refused address does not appear in the log.
    EXPECT_EQ(log_texts(), std::vector<std::string>{std::string(window::kImportRefusedLine)});
    EXPECT_EQ(app.main_thread_queued(), 0u);  // the window is not asked for
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(pending(), std::nullopt);
  }
  EXPECT_FALSE(host->recording(window::kMainWindowLabel)->shown);
}

TEST_F(DeepLinkFixture, TwoAllowedImportsKeepTheSecondShowTheWindowAndAnnounceBoth) {
  const auto window = build_main_window();
  window::handle_deep_link(app, import_link(kAllowedA));
  // Another spelling of an import link: the address as the url parameter.
  window::handle_deep_link(app, "q58vpn://subscribe?url=https%3A%2F%2Fsub.q58game.com%2Fs%2Fb2");
  // The slot holds a single address: the second import replaces the first, while the events below
  // still carry both in the order of arrival.
  EXPECT_EQ(pending(), std::string(kAllowedB));
  EXPECT_EQ(payloads_of(events::kDeepLinkImport),
            (std::vector<std::string>{"\"https://sub.q58vpn.com/s/a1\"", "\"https://sub.q58game.com/s/b2\""}));
  EXPECT_FALSE(window->shown);  // only once the main thread runs
  app.run_main_thread();
  EXPECT_TRUE(window->shown);
  EXPECT_TRUE(window->focused);
  // The flag in the runtime has to follow the window, since other code reads the flag and not the
  // window itself.
  EXPECT_TRUE(state->runtime->window_visible.load());
  EXPECT_TRUE(log_texts().empty());

  // Taking the address also empties the slot, so the same import cannot be delivered twice and the
  // second call answers with nothing.
  EXPECT_EQ(window::take_pending_import(app), std::string(kAllowedB));
  EXPECT_EQ(window::take_pending_import(app), std::nullopt);
}

TEST_F(DeepLinkFixture, APoisonedImportSlotStillShowsAndAnnounces) {
  const auto window = build_main_window();
  // Leaves the slot's lock marked as failed. The handler can then not store the address, and
  // taking it later yields nothing, but the event still carries the address and the window is
  // still shown.
  test_support::fail_while_holding(services->pending_import);
  window::handle_deep_link(app, import_link(kAllowedA));
  EXPECT_EQ(payloads_of(events::kDeepLinkImport), std::vector<std::string>{"\"https://sub.q58vpn.com/s/a1\""});
  app.run_main_thread();
  EXPECT_TRUE(window->shown);
  EXPECT_EQ(window::take_pending_import(app), std::nullopt);
}

TEST_F(DeepLinkFixture, ARefusedEmissionDoesNotStopTheImport) {
  // From here on the app handle answers an emission with this error. The address must be kept all
  // the same, because it can still be fetched with take_pending_import.
  app.refuse_with = "no listener";
  window::handle_deep_link(app, import_link(kAllowedA));
  EXPECT_EQ(pending(), std::string(kAllowedA));
  // No window was built in this test, so it checks the queued request and not its effect.
  EXPECT_EQ(app.main_thread_queued(), 1u);
}

TEST_F(DeepLinkFixture, LinksThatDoNotParseDoNothing) {
  const std::string_view links[] = {
      "q58vpn://open",                       // unknown action
      "q58vpn://import/ftp://sub.q58vpn.com/",  // not an http or https address
      "q58vpn:connect",                      // no "//"
      "other://connect",
      "https://sub.q58vpn.com/s/a1",
      "",
  };
  build_main_window();
  // Connected, so a link mistaken for disconnect or toggle would open a dialog and be caught
  // below; one mistaken for an import would leave an event or a log line.
  set_status(ConnectionState::connected);
  for (std::string_view link : links) {
    SCOPED_TRACE(link);
    window::handle_deep_link(app, std::string(link));
  }
  EXPECT_TRUE(engine->starts().empty());
  EXPECT_TRUE(dialogs->messages.empty());
  EXPECT_TRUE(app.events().empty());
  // This is where such a link differs from an import of an unlisted host, which does leave a line.
  EXPECT_TRUE(log_texts().empty());
  EXPECT_EQ(app.main_thread_queued(), 0u);
}

TEST_F(DeepLinkFixture, APayloadIsHandledInOrderOnlyWhenEveryElementIsAUrl) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::vector<std::string> imports;  // the deep-link-import payloads, in order
  };
  // In the refused arrays the good import stands first, so handling elements while still reading
  // would announce it and fail the case. The whole payload has to be checked before the first link
  // runs. In "one element with a bad port" the number 99999 is above 65535, the largest port, so
  // that element is no URL and the import before it is dropped too.
  const Case cases[] = {
      {"two imports in order",
       R"(["q58vpn://import/https://sub.q58vpn.com/s/a1","q58vpn://import/https://sub.q58game.com/s/b2"])",
       {"\"https://sub.q58vpn.com/s/a1\"", "\"https://sub.q58game.com/s/b2\""}},
      // A URL of another scheme is a URL: the payload stands, that link does nothing.
      {"a foreign URL among them",
       R"(["https://example.com/","q58vpn://import/https://sub.q58vpn.com/s/a1"])",
       {"\"https://sub.q58vpn.com/s/a1\""}},
      {"a file URL among them",
       R"(["file:///tmp/a.txt","q58vpn://import/https://sub.q58vpn.com/s/a1"])",
       {"\"https://sub.q58vpn.com/s/a1\""}},
      {"white space around the array",
       " [\"q58vpn://import/https://sub.q58vpn.com/s/a1\"]\n",
       {"\"https://sub.q58vpn.com/s/a1\""}},
      {"empty array", "[]", {}},
      {"one element not a URL", R"(["q58vpn://import/https://sub.q58vpn.com/s/a1","not a url"])", {}},
      {"one element relative", R"(["q58vpn://import/https://sub.q58vpn.com/s/a1","/s/a1"])", {}},
      {"one element with a bad port", R"(["q58vpn://import/https://sub.q58vpn.com/s/a1","https://h:99999/"])", {}},
      {"one element a number", R"(["q58vpn://import/https://sub.q58vpn.com/s/a1",1])", {}},
      {"one element null", R"(["q58vpn://import/https://sub.q58vpn.com/s/a1",null])", {}},
      {"a bare string", R"("q58vpn://import/https://sub.q58vpn.com/s/a1")", {}},
      {"an object", R"({"url":"q58vpn://import/https://sub.q58vpn.com/s/a1"})", {}},
      {"trailing text", R"(["q58vpn://import/https://sub.q58vpn.com/s/a1"] x)", {}},
      {"cut short", R"(["q58vpn://import/https://sub.q58vpn.com/s/a1")", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // payloads_of reads the whole record, so the events of the case before have to go first.
    app.clear();
    window::on_deep_link_urls(app, c.payload);
    EXPECT_EQ(payloads_of(events::kDeepLinkImport), c.imports);
  }
}

TEST_F(DeepLinkFixture, APayloadRunsEachActionLink) {
  window::on_deep_link_urls(app, R"(["q58vpn://connect","q58vpn://toggle"])");
  EXPECT_EQ(engine->starts(), (std::vector<bool>{false, false}));  // the fake stays disconnected
}

TEST_F(DeepLinkFixture, TheConnectTaskDropsAFailure) {
  // The engine records the start before it answers with this error. The test demands that the call
  // returns normally and that the start is not tried again.
  engine->start_answer =
      std::unexpected(command_error::error_from_texts(command_error::Code::no_nodes, "nothing to connect to"));
  window::handle_deep_link(app, "q58vpn://connect");
  EXPECT_EQ(engine->starts(), std::vector<bool>{false});
}

TEST(DeepLinkArgs, ThePlugInPicksTheLinksOfTheScheme) {
  const std::vector<std::string> args = {
      "/usr/bin/tarvel_vpn",
      "--minimized",
      "q58vpn://connect",
      "--connect",
      "Q58VPN://Toggle",
      "q58vpn:",           // the scheme and its colon are enough
      "q58vpnx://connect",  // another scheme that begins alike
      "q58vpn",            // no colon
      " q58vpn://connect",  // not at the start
      "https://q58vpn.com/",
      "q58vpn://import?url=a\"b",
  };
  // An argument is picked when it begins with the scheme and its colon, in any case. The rest is
  // not checked, so the bare "q58vpn:" passes, and picked arguments keep their spelling and their
  // order.
  EXPECT_EQ(window::deep_link_urls_in_args(args),
            (std::vector<std::string>{"q58vpn://connect", "Q58VPN://Toggle", "q58vpn:", "q58vpn://import?url=a\"b"}));

  fakes::RecordingAppHandle app;
  window::deep_link_plugin_receive_args(app, args);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, events::kDeepLinkNewUrl);
  // One event carries all links as a JSON array. The quote inside the last link is escaped there,
  // otherwise it would end the string early and break the array.
  EXPECT_EQ(app.events()[0].payload, R"(["q58vpn://connect","Q58VPN://Toggle","q58vpn:","q58vpn://import?url=a\"b"])");
}

// A command line holds bytes: one link that is no UTF-8 must not spoil the payload for the others.
TEST(DeepLinkArgs, ALinkOfInvalidUtf8IsReplacedSoThePayloadStaysJson) {
  // A byte 0x8b cannot begin a UTF-8 character, so it stands for nothing on its own and is
  // replaced by U+FFFD. The link is kept in its place instead of being dropped.
  const std::vector<std::string> args = {"/usr/bin/tarvel_vpn", "q58vpn://import/https://sub.q58vpn.com/s/\x8b",
                                         "q58vpn://connect"};
  EXPECT_EQ(window::deep_link_urls_in_args(args),
            (std::vector<std::string>{"q58vpn://import/https://sub.q58vpn.com/s/\uFFFD", "q58vpn://connect"}));

  fakes::RecordingAppHandle app;
  window::deep_link_plugin_receive_args(app, args);
  ASSERT_EQ(app.events().size(), 1u);
  // Reading the payload back shows that it parses as a list of strings and that both links are
  // still in it.
  const auto urls =
      json::read(app.events()[0].payload, [](json::Reader in) { return in.read_string_list(); });
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(urls->size(), 2u);
}

TEST(DeepLinkArgs, WithoutLinksThePlugInStaysQuiet) {
  fakes::RecordingAppHandle app;
  const std::vector<std::string> args = {"/usr/bin/tarvel_vpn", "--connect"};
  window::deep_link_plugin_receive_args(app, args);
  // An empty argument list, without even a program name, has to be accepted as well.
  window::deep_link_plugin_receive_args(app, {});
  EXPECT_TRUE(app.events().empty());
}

TEST_F(DeepLinkFixture, ASecondStartPerformsItsLinkAndShowsTheWindow) {
  const auto window = build_main_window();
  // The callback only emits the event with the links. This listener closes the path to the
  // handler; without it the link would be announced but not performed.
  ASSERT_TRUE(
      app.listen(events::kDeepLinkNewUrl,
                 [this](std::string_view, std::string_view payload) { window::on_deep_link_urls(app, payload); })
          .has_value());
  // The arguments hold both --connect and a connect link, yet one start is expected: the option
  // itself starts nothing on this path.
  window::single_instance_callback(app, {"/usr/bin/tarvel_vpn", "--connect", "q58vpn://connect"}, "/home");
  EXPECT_EQ(engine->starts(), std::vector<bool>{false});
  app.run_main_thread();
  EXPECT_TRUE(window->shown);

  // --connect alone only shows the window.
  window->shown = false;
  window::single_instance_callback(app, {"/usr/bin/tarvel_vpn", "--connect"}, "/home");
  app.run_main_thread();
  EXPECT_TRUE(window->shown);
  // The list still holds the single start of the first call, so the second call has added none.
  EXPECT_EQ(engine->starts(), std::vector<bool>{false});
}

// Before set-up, or with a neighbour missing, a link does nothing and nothing breaks.
TEST(DeepLinkWithoutServices, NothingHappensAndNothingBreaks) {
  const std::string links[] = {"q58vpn://connect", "q58vpn://disconnect", "q58vpn://toggle", import_link(kAllowedA),
                               import_link("https://sub.example.com/")};
  struct Case {
    std::string_view name;
    bool with_state;
    bool with_services;
  };
  const Case cases[] = {
      {"nothing registered", false, false},
      {"state only", true, false},
      {"empty services only", false, true},
      {"state and empty services", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RecordingAppHandle app;
    if (c.with_state) {
      auto state = std::make_shared<state::AppState>(program::system_app_parts());
      state->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
      // Connected, so the disconnect and toggle links get as far as asking and meet the missing
      // dialogs.
      state->runtime->connection_status.write()->status = ConnectionState::connected;
      app.manage(state);
    }
    // These services are registered without dialogs, windows or engine, so each link has to cope
    // with a facility that was not set.
    if (c.with_services)
      app.manage(std::make_shared<window::WindowServices>(std::make_shared<fakes::RecordingWindowNeighbours>()));
    for (const auto& link : links) window::handle_deep_link(app, link);
    window::on_deep_link_urls(app, R"(["q58vpn://toggle"])");
    window::confirm_disconnect_dialog(app);
    // The slot belongs to the services, so the allowed import is kept even without a state or a
    // window. The refused import comes after it in the list and must not clear the slot.
    EXPECT_EQ(window::take_pending_import(app),
              c.with_services ? std::optional<std::string>(std::string(kAllowedA)) : std::nullopt);
  }
}

}  // namespace

namespace {

// The hand-over over the headless framework, as the program runs it.
class SecondStart : public tests::WindowFixture, public ::testing::Test {};

TEST_F(SecondStart, ASecondStartPassesItsLinksOnAndShowsTheWindow) {
  auto& window = build_main();
  // Filled by the listener through a reference, so it has to outlive the draining below.
  std::vector<std::string> links;
  (void)app.listen("deep-link://new-url",
                   [&](std::string_view, std::string_view payload) { links.emplace_back(payload); });
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> links;
  };
  // The first argument is the program's own name and is not a link. With no link among the
  // arguments no event is sent at all, not even one with an empty array.
  const Case cases[] = {
      {"a link", {"tarvel_vpn", "Q58VPN://connect"}, {R"(["Q58VPN://connect"])"}},
      {"--connect alone", {"tarvel_vpn", "--connect"}, {}},
      {"nothing", {"tarvel_vpn"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    links.clear();
    // Hidden again each time, so the window is seen to be shown by this start and not by the one
    // before.
    window.shown = false;
    window::single_instance_callback(app, c.args, "/somewhere");
    (void)drain();
    EXPECT_EQ(links, c.links);
    EXPECT_TRUE(window.shown);
  }
}

}  // namespace
