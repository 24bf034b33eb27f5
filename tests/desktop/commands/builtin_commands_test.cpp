/*
 * Checks the desktop's built-in commands by name and JSON arguments, comparing the complete answer
 * and the side effects left in recording fakes, the log, and files in a temporary folder. In the
 * Builtin fixture a call passes through the real dispatcher and command table, and the body finds
 * its state and app handle through the shared context. Answers are JSON text on success, so a
 * command with nothing to return gives the text null, while a failure carries a serialized command
 * error. Fakes are scripted before the call and inspected after it; work that a command queues on
 * the app becomes visible once the pending queue is run. Poisoned locks and contexts without state
 * or services are covered too, since commands must still answer then.
 */
#include "desktop/commands/builtin_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "desktop/commands/commands.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/storage/run_markers.hpp"
#include "fakes/recording_system_services.hpp"
#include "fakes/scripted_service_calls.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/shell.hpp"
#include "support/command_env.hpp"
#include "support/env_var.hpp"
#include "support/poison.hpp"
#include "support/window_fixture.hpp"

namespace {

using invoke::Answer;

// Builds the expected failure with the same serializer that command errors use, so a comparison
// covers both code and message. An expected holding an error never equals one holding a value, so
// a success cannot match by accident.
Answer error_answer(command_error::Code code, std::string_view message) {
  return std::unexpected(command_error::serialize_command_error(command_error::error_from_texts(code, message)));
}

// Binary mode keeps line endings as written, which the byte-for-byte log comparison relies on. A
// file that cannot be opened reads as an empty string, not as a failure, so callers that care must
// check for content first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders first, because opening an ofstream does not. An existing file is
// truncated to the single byte.
void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// An autostart facility whose steps answer what the test sets.
struct ScriptedAutostart : platform::Autostart {
  // A default-constructed expected<void> holds success, so an unscripted change succeeds, while an
  // unscripted query answers that autostart is off.
  std::expected<void, platform::ShellError> change_result;
  std::expected<bool, platform::ShellError> query_result = false;
  std::vector<bool> changes;  // true for enable, false for disable

  std::expected<void, platform::ShellError> enable() override {
    // The request is recorded before the result is returned, so a change scripted to fail still
    // shows up in the list.
    changes.push_back(true);
    return change_result;
  }
  std::expected<void, platform::ShellError> disable() override {
    changes.push_back(false);
    return change_result;
  }
  std::expected<bool, platform::ShellError> is_enabled() const override { return query_result; }
};

// The commands through the dispatcher, over the headless framework with a state in a temporary
// data folder and recording facilities.
class Builtin : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last: the cell below holds a non-owning pointer to this
  // fixture's app, and the context points at both.
  tests::WindowFixture fx;
  lib::AppHandleCell cell;
  std::shared_ptr<fakes::RecordingSystemServices> system = std::make_shared<fakes::RecordingSystemServices>();
  // These references are views into the fakes held by the system object, so it must be declared,
  // and thus constructed, before them.
  platform::Shell& shell = system->recorded_shell;
  std::vector<std::string>& notices = system->notices;
  std::vector<int>& sounds = system->sounds;
  state::Context ctx;

  Builtin() {
    // The fixture owns the framework; the cell only lends it to the bodies.
    cell.set(std::shared_ptr<lib::AppHandle>(&fx.app, [](lib::AppHandle*) {}));
    // Registered under the type commands::SystemServices, with the fixture keeping its own pointer
    // to the same object. That is how a test can change a facility after set-up and have the next
    // command see it.
    fx.app.manage<commands::SystemServices>(system);
    ctx.state = fx.state;
    ctx.handles = &cell;
  }

  // The answer of a sync command, given before the dispatcher returned.
  Answer call(std::string name, std::string_view args = "{}") {
    // The responder writes to this local by reference, so a command that answered after dispatch
    // returned would touch a dead variable. This helper therefore suits only commands that answer
    // synchronously.
    std::optional<Answer> answer;
    invoke::Responder responder([&answer](Answer a) { answer = std::move(a); });
    const bool handled = commands::dispatch(ctx, {std::move(name), json::parse_value(args).value(), responder},
                                            commands::command_bodies());
    EXPECT_TRUE(handled);
    EXPECT_TRUE(answer.has_value()) << "not answered on return";
    // The checks above do not stop the test. The fallback text differs from the answers expected
    // here, so a silent command also fails the caller's comparison instead of throwing on an empty
    // optional.
    return answer.value_or(Answer("no answer"));
  }

  // Writes straight into the shared state without going through a command, so no settings file is
  // saved; the routing preview test depends on that.
  void set_language(std::string language) { fx.state->settings.write()->language = std::move(language); }
  std::vector<std::string> log_texts() { return fx.log_texts(); }
};

// The limit counts characters, not bytes. Each Cyrillic letter takes two bytes in UTF-8, so the
// 5000-byte message of 2500 letters must be logged as 2000 letters, or 4000 bytes; a byte limit
// would keep only 1000.
TEST_F(Builtin, UiErrorLogsTheFirst2000Characters) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string logged;
  };
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "ж";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "ж";
  const Case cases[] = {
      {"2500 Cyrillic letters", long_text, kept},
      {"short text whole", "TypeError!", "TypeError!"},
      {"exactly 2000", kept, kept},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value args;
    args["message"] = c.message;
    EXPECT_EQ(call("ui_error", args.dump()), Answer("null"));
    ASSERT_FALSE(log_texts().empty());
    EXPECT_EQ(log_texts().back(), "Ошибка интерфейса: " + c.logged);
  }
  // Reads the ring directly because the text list carries no source; interface errors must be
  // filed under the app's own source.
  auto ring = fx.state->runtime->log_ring.lock();
  EXPECT_EQ(ring->back().source, "app");
}

// Characters here take one to four UTF-8 bytes. Asking for 3 of the first string gives 1 + 2 + 1 =
// 4 bytes, and a cut never lands inside a character. A count beyond the end returns the whole
// text.
TEST(BuiltinText, FirstCharactersCountsCharactersNotBytes) {
  EXPECT_EQ(commands::first_characters("aжb€c", 3), "aжb");
  EXPECT_EQ(commands::first_characters("aж", 5), "aж");
  EXPECT_EQ(commands::first_characters("😀😀", 1), "😀");
  EXPECT_EQ(commands::first_characters("abc", 0), "");
}

// Two kinds of refusal are told apart. A link starting with http, https or tg and "://", in either
// letter case, is unsupported; anything else is an invalid URL, including an empty string, a
// leading space or a single slash.
TEST_F(Builtin, OpenExternalRefusesEveryLinkAndOpensNothing) {
  struct Case {
    std::string_view url;
    command_error::Code code;
  };
  const Case cases[] = {
      {"HTTPS://x.example", command_error::Code::unsupported},
      {"http://x.example", command_error::Code::unsupported},
      {"TG://resolve", command_error::Code::unsupported},
      {"tg://resolve?domain=a", command_error::Code::unsupported},
      {"mailto:a@b.example", command_error::Code::invalid_url},
      {"", command_error::Code::invalid_url},
      {" https://x.example", command_error::Code::invalid_url},
      {"httpx://x.example", command_error::Code::invalid_url},
      {"https:/x.example", command_error::Code::invalid_url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    json::Value args;
    args["url"] = std::string(c.url);
    EXPECT_EQ(call("open_external", args.dump()), error_answer(c.code, ""));
  }
  // Checked once after the loop: the recordings accumulate over the cases, so one launch from any
  // of them would show here.
  EXPECT_TRUE(shell.executed().empty());
  EXPECT_TRUE(shell.started().empty());
}

// ShellExecute reports success with a value above 32, so 32 and 33 sit on either side of the
// boundary. A failure puts the raw number into the error message.
TEST_F(Builtin, OpenTimeSettingsAnswersByTheShellResult) {
  struct Case {
    int result;
    Answer expected;
  };
  const Case cases[] = {
      {2, error_answer(command_error::Code::internal, "ShellExecute: 2")},   {42, Answer("null")},
      {32, error_answer(command_error::Code::internal, "ShellExecute: 32")}, {33, Answer("null")},
      {0, error_answer(command_error::Code::internal, "ShellExecute: 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    shell.script_shell_results({c.result});
    EXPECT_EQ(call("open_time_settings"), c.expected);
  }
  EXPECT_EQ(call("open_time_settings"), Answer("null"));  // nothing scripted: the shell succeeds
  EXPECT_EQ(shell.executed().back(), (platform::ShellExecuteCall{.verb = "open",
                                                                 .file = "ms-settings:dateandtime",
                                                                 .parameters = "",
                                                                 .directory = "",
                                                                 .show = platform::kSwShowNormal}));
  // The five scripted calls and the unscripted one are all recorded, failures included, which
  // gives 6 and shows that a failed launch is not retried.
  EXPECT_EQ(shell.executed().size(), std::size(cases) + 1);
}

TEST_F(Builtin, RevealSupportReportNeedsAReportOfThisRun) {
  EXPECT_EQ(call("reveal_support_report"), error_answer(command_error::Code::io, "no report"));
  EXPECT_TRUE(shell.started().empty());
}

TEST_F(Builtin, RevealSupportReportStartsExplorerOfTheWindowsFolderOnThePath) {
  // The space and the non-ASCII letters make the path a real test of quoting: it must arrive
  // unchanged, inside quotes, straight after the select switch.
  const std::string path = R"(C:\Users\Аня\AppData\Roaming\com.q58game.vpn\q58 report.zip)";
  *support::lock_last_report_path(system->report) = path;
  // The environment does not choose which Explorer starts.
  test_support::EnvVar planted("SystemRoot", R"(D:\Elsewhere)");
  EXPECT_EQ(call("reveal_support_report"), Answer("null"));
  const std::vector<platform::ProcessStartCall> expected = {
      {.program = R"(C:\Windows\explorer.exe)", .arguments = "/select,\"" + path + "\""}};
  EXPECT_EQ(shell.started(), expected);
}

TEST_F(Builtin, RevealSupportReportPassesAStartFailureOn) {
  *support::lock_last_report_path(system->report) = "/tmp/r.zip";
  // The process start fails with Windows error 2, whose system text must reach the caller as an io
  // error.
  shell.script_start_results({std::unexpected(platform::windows_error(2))});
  EXPECT_EQ(call("reveal_support_report"),
            error_answer(command_error::Code::io, "The system cannot find the file specified."));
}

TEST_F(Builtin, RevealSupportReportWithAPoisonedSlotHasNoReport) {
  *support::lock_last_report_path(system->report) = "/tmp/r.zip";
  // Poisons the lock after a path has been stored. The command must then answer as if no report
  // existed rather than use the value or throw.
  test_support::fail_while_holding(system->report.path);
  EXPECT_EQ(call("reveal_support_report"), error_answer(command_error::Code::io, "no report"));
  EXPECT_TRUE(shell.started().empty());
}

// A failed change is the answer, whatever the query would say. After a successful change the query
// decides, so enabling followed by a query of false answers false. If the query itself fails, the
// requested state is assumed.
TEST_F(Builtin, SetAutostartAnswersTheStateAfterTheChange) {
  struct Case {
    std::string_view name;
    bool enabled;
    std::expected<void, platform::ShellError> change;
    std::expected<bool, platform::ShellError> query;
    Answer expected;
  };
  const Case cases[] = {
      {"enabled", true, {}, true, Answer("true")},
      {"query fails after enabling", true, {}, std::unexpected(platform::ShellError{"gone"}), Answer("true")},
      {"query fails after disabling", false, {}, std::unexpected(platform::ShellError{"gone"}), Answer("false")},
      {"the query decides", true, {}, false, Answer("false")},
      {"disabled", false, {}, false, Answer("false")},
      {"enabling fails", true, std::unexpected(platform::ShellError{"read-only folder"}), true,
       error_answer(command_error::Code::autostart_failed, "read-only folder")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh facility for each case keeps the recorded changes from adding up; the last check
    // then proves exactly one request, in the right direction.
    auto autostart = std::make_shared<ScriptedAutostart>();
    autostart->change_result = c.change;
    autostart->query_result = c.query;
    system->autostart_facility = autostart;
    EXPECT_EQ(call("set_autostart", c.enabled ? R"({"enabled":true})" : R"({"enabled":false})"), c.expected);
    EXPECT_EQ(autostart->changes, std::vector<bool>{c.enabled});
  }
}

// Runs the real XDG implementation against the temporary folder, so the answers come from an entry
// that is actually written and deleted.
TEST_F(Builtin, SetAutostartWritesAndRemovesTheXdgEntry) {
  const platform::XdgDirs dirs{.data_home = fx.dir / "data", .config_home = fx.dir / "config"};
  auto autostart = std::make_shared<platform::XdgAutostart>(dirs, "com.q58game.vpn", "/opt/q58/tarvel_vpn",
                                                            std::vector<std::string>{"--minimized"});
  system->autostart_facility = autostart;
  const auto entry = fx.dir / "config" / "autostart" / "com.q58game.vpn.desktop";
  EXPECT_EQ(call("set_autostart", R"({"enabled":true})"), Answer("true"));
  // The newlines on both sides pin the complete Exec line: the program path is quoted and the
  // argument follows it unquoted.
  EXPECT_NE(read_file(entry).find("\nExec=\"/opt/q58/tarvel_vpn\" --minimized\n"), std::string::npos);
  EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), Answer("false"));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), Answer("false"));  // nothing to remove
}

TEST_F(Builtin, SetAutostartRejectsAMissingArgumentBeforeTheBody) {
  auto autostart = std::make_shared<ScriptedAutostart>();
  system->autostart_facility = autostart;
  // A string where a boolean is expected must give an error. The helper still requires the command
  // to be handled and answered, so the refusal is an ordinary answer and the facility is never
  // asked.
  EXPECT_FALSE(call("set_autostart", R"({"enabled":"yes"})").has_value());
  EXPECT_TRUE(autostart->changes.empty());
}

// Kinds match exactly, including case and trailing spaces. An unknown kind plays nothing yet still
// answers null, so the caller cannot tell it from a played sound.
TEST_F(Builtin, PlaySoundMapsKindsExactly) {
  struct Case {
    std::string_view kind;
    std::vector<int> played;
  };
  const Case cases[] = {
      {"success", {0}}, {"connected", {0}}, {"error", {1}}, {"lost", {1}},
      {"update", {2}},  {"Success", {}},    {"", {}},       {"update ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    sounds.clear();
    json::Value args;
    args["kind"] = std::string(c.kind);
    EXPECT_EQ(call("play_sound", args.dump()), Answer("null"));
    EXPECT_EQ(sounds, c.played);
  }
}

// Only the exact code en selects English; a different case, a regional variant or an empty
// language falls back to Russian.
TEST_F(Builtin, TestNotificationSpeaksEnglishOnlyForEn) {
  struct Case {
    std::string_view language;
    std::string_view body;
  };
  const Case cases[] = {
      {"en", "This is how Q58 VPN notifications look."},
      {"EN", "Так выглядят уведомления Q58 VPN."},
      {"en-GB", "Так выглядят уведомления Q58 VPN."},
      {"", "Так выглядят уведомления Q58 VPN."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    notices.clear();
    set_language(std::string(c.language));
    EXPECT_EQ(call("test_notification"), Answer("null"));
    EXPECT_EQ(notices, std::vector<std::string>{std::string(c.body)});
  }
}

TEST_F(Builtin, TakePendingImportEmptiesTheSlot) {
  *fx.services->pending_import.lock() = "https://a.example/sub";
  // Taking is one-shot: the first call returns the link as a JSON string and clears the slot, so
  // the second finds nothing.
  EXPECT_EQ(call("take_pending_import"), Answer(R"("https://a.example/sub")"));
  EXPECT_EQ(call("take_pending_import"), Answer("null"));
  *fx.services->pending_import.lock() = "https://b.example/s";
  // The slot is filled again before poisoning, so null here comes from the poisoned lock and not
  // from an empty slot.
  test_support::fail_while_holding(fx.services->pending_import);
  EXPECT_EQ(call("take_pending_import"), Answer("null"));
}

// The link is cut out of running text without the surrounding brackets and comma. Text without a
// link is a normal null answer, not an error.
TEST_F(Builtin, SubscriptionInTextAnswersTheLinkOrNull) {
  EXPECT_EQ(call("subscription_in_text", R"({"text":"see (https://a.example/sub), thanks"})"),
            Answer(R"("https://a.example/sub")"));
  EXPECT_EQ(call("subscription_in_text", R"({"text":"just words"})"), Answer("null"));
}

TEST_F(Builtin, HappRoutingPreviewIsADryRun) {
  std::vector<std::string> applied_to;
  // Stands in for the importer: it records the profile name and edits the settings it is handed.
  // Those edits must appear in the preview but never in the stored state.
  system->routing_import = [&](const routing_import::RoutingProfile& profile, settings::Settings& s) {
    applied_to.push_back(profile.name);
    s.route.mode = options::RoutingMode::global;
    s.route.customProxy = {"example.com"};
    s.dns.remote = "https://9.9.9.9/dns-query";
    return commands::RoutingImportOutcome{.dropped = {"example.org"}, .invalid = {"ext:x.dat:y"}};
  };
  set_language("en");
  // Taken after the language change, so the later equality check measures only what the preview
  // calls did.
  const settings::Settings before = state::settings_snapshot(*fx.state);

  EXPECT_EQ(call("happ_routing_preview", R"({"text":""})"), error_answer(command_error::Code::happ_invalid, ""));
  EXPECT_EQ(call("happ_routing_preview", R"({"text":"https://a.example"})"),
            error_answer(command_error::Code::happ_invalid, ""));
  EXPECT_EQ(call("happ_routing_preview", R"({"text":"happ://routing/off"})"),
            error_answer(command_error::Code::happ_off, ""));
  // The empty text, the ordinary link and the off link must be rejected before the importer is
  // reached.
  EXPECT_TRUE(applied_to.empty());

  const Answer preview = call("happ_routing_preview", R"({"text":"happ://routing/add/eyJOYW1lIjoiSG9tZSJ9"})");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  const auto read = json::parse_value(*preview).value();
  EXPECT_EQ(read["name"], "Home");
  EXPECT_EQ(read["route"]["mode"], "global");
  EXPECT_EQ(read["route"]["customProxy"], json::Value::array({"example.com"}));
  EXPECT_EQ(read["dnsRemote"], "https://9.9.9.9/dns-query");
  // The importer left this field alone, so the preview must show the current setting, proving that
  // it starts from the live settings and not from defaults.
  EXPECT_EQ(read["dnsDirect"], before.dns.direct);
  EXPECT_EQ(read["dropped"], json::Value::array({"example.org"}));
  EXPECT_EQ(read["invalid"], json::Value::array({"ext:x.dat:y"}));
  EXPECT_EQ(applied_to, std::vector<std::string>{"Home"});

  // The dry-run guarantee: the state in memory is unchanged and no settings file was written,
  // although the importer changed the mode, the proxy list and the remote DNS.
  EXPECT_EQ(state::settings_snapshot(*fx.state), before);
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "settings.json"));
  EXPECT_TRUE(fx.drain().empty());  // no event
}

TEST_F(Builtin, ClearLogsKeepsTheFilesAndGetLogsAnswersNothingUntilTheNextEntry) {
  state::open_log(*fx.state->runtime, fx.dir.path());
  state::append_log_line(*fx.state->runtime, "app", "one");
  state::append_log_line(*fx.state->runtime, "xray", "two");
  // Flushes before reading, so that both lines are in the file when its content is captured.
  state::flush_log(*fx.state->runtime);
  const auto file = fx.dir / "logs" / "q58.log";
  const std::string written = read_file(file);
  // Guards the later comparison: a missing file reads as empty, and two empty strings would match
  // without proving that the file was kept.
  ASSERT_NE(written.find("one"), std::string::npos);

  const Answer before = call("get_logs");
  ASSERT_TRUE(before.has_value());
  const auto entries = json::parse_value(*before).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["text"], "one");
  EXPECT_EQ(entries[1]["source"], "xray");
  EXPECT_EQ(entries[1]["ts"], 1'700'000'000'000);

  EXPECT_EQ(call("clear_logs"), Answer("null"));
  EXPECT_EQ(call("get_logs"), Answer("[]"));
  // Flushes again so that anything the clear might have queued for the file would show up in the
  // comparison.
  state::flush_log(*fx.state->runtime);
  EXPECT_EQ(read_file(file), written);

  state::append_log_line(*fx.state->runtime, "app", "three");
  const auto after = json::parse_value(call("get_logs").value()).value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["text"], "three");
}

// With a poisoned ring, reading answers an empty list and clearing answers null without doing
// anything. The direct look at the end shows that the entry is still there, so the empty answer
// does not mean the log is empty.
TEST_F(Builtin, PoisonedLogRingAnswersEmptyAndIsNotCleared) {
  state::append_log_line(*fx.state->runtime, "app", "kept");
  test_support::fail_while_holding(fx.state->runtime->log_ring);
  EXPECT_EQ(call("get_logs"), Answer("[]"));
  EXPECT_EQ(call("clear_logs"), Answer("null"));
  EXPECT_EQ(fx.state->runtime->log_ring.lock()->size(), 1u);
}

// Covers a window built hidden. The marker and the flag are checked right after the call, while
// the effect on the view is checked only once the app's pending work has run.
TEST_F(Builtin, UiReadyRemovesTheGraphicsMarkerAndSetsTheFlag) {
  const auto marker = fx.dir / storage::kRunFolder / storage::kGraphicsPending;
  touch(marker);
  fakes::RecordingWindow& window = fx.build_main(false);
  EXPECT_EQ(call("ui_ready"), Answer("null"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(fx.state->ui_ready.load());
  // Hidden after the interface is ready: the view idles at low memory.
  (void)fx.app.run_pending();
  EXPECT_EQ(window.webview_visible, false);
  EXPECT_EQ(window.memory_level, platform::MemoryLevel::Low);
  // Again, without a marker: the same answer.
  EXPECT_EQ(call("ui_ready"), Answer("null"));
}

TEST_F(Builtin, UiReadyLeavesAVisibleWindowsViewAlone) {
  fakes::RecordingWindow& window = fx.build_main(true);
  // The runtime keeps its own visibility flag, so the test sets it to agree with the visible
  // window.
  fx.state->runtime->window_visible.store(true);
  EXPECT_EQ(call("ui_ready"), Answer("null"));
  (void)fx.app.run_pending();
  EXPECT_TRUE(fx.state->ui_ready.load());
  // An empty optional means the view's visibility was never set at all, which is stricter than
  // finding it still visible.
  EXPECT_EQ(window.webview_visible, std::nullopt);
}

TEST_F(Builtin, DismissWhatsNewRemovesTheNotes) {
  touch(fx.dir / "whats-new.json");
  EXPECT_EQ(call("dismiss_whats_new"), Answer("null"));
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "whats-new.json"));
  // The file is already gone, and dismissing again must still succeed.
  EXPECT_EQ(call("dismiss_whats_new"), Answer("null"));
}

TEST_F(Builtin, ServiceStatusAsksTheServiceManager) {
  // No service calls are registered yet, so the command reports neither installed nor running
  // instead of failing.
  EXPECT_EQ(call("service_status"), Answer(R"({"installed":false,"running":false})"));
  auto calls = std::make_shared<fakes::ScriptedServiceCalls>();
  calls->installed = [] { return true; };
  calls->running = [] { return false; };
  fx.app.manage<service_client::ServiceCalls>(calls);
  EXPECT_EQ(call("service_status"), Answer(R"({"installed":true,"running":false})"));
  // Changes the script inside the object already registered. The next answer must follow it, so
  // the status is asked afresh on each call and not cached.
  calls->running = [] { return true; };
  EXPECT_EQ(call("service_status"), Answer(R"({"installed":true,"running":true})"));
}

TEST_F(Builtin, QuitAppAsksForExitCodeZero) {
  EXPECT_EQ(call("quit_app"), Answer("null"));
  // The command itself only answers; the exit request comes out of the pending queue, with code 0
  // and no restart.
  const auto exit = fx.app.run_pending();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(exit->restart);
}

TEST_F(Builtin, PhoneOpenPrivateDnsDoesNothing) { EXPECT_EQ(call("phone_open_private_dns"), Answer("null")); }

// Replaces the fixture's context with an empty handle cell and no state, as a very early call
// would find it. Each command here must fall back to its empty or not-found answer without
// dereferencing the missing state.
TEST_F(Builtin, BeforeSetUpTheBodiesStillAnswer) {
  lib::AppHandleCell empty;
  ctx.handles = &empty;
  ctx.state = nullptr;
  EXPECT_EQ(call("get_logs"), Answer("[]"));
  EXPECT_EQ(call("take_pending_import"), Answer("null"));
  EXPECT_EQ(call("reveal_support_report"), error_answer(command_error::Code::io, "no report"));
  EXPECT_EQ(call("service_status"), Answer(R"({"installed":false,"running":false})"));
  EXPECT_EQ(call("ui_ready"), Answer("null"));
}

}  // namespace

namespace {

// Before set-up registered the system services every body still answers, and none reaches the
// program's own facilities.
TEST(BuiltinBeforeSetUp, AnswersWithoutTheSystemServices) {
  // These cases use a separate environment because the Builtin fixture registers the system
  // services in its constructor. Sound and notification fall silent, while commands whose result
  // matters to the caller return an error.
  struct Case {
    std::string_view command;
    json::Value args;
    Answer answer;
  };
  const Case cases[] = {
      {"play_sound", {{"kind", "success"}}, Answer("null")},
      {"test_notification", json::Value::object(), Answer("null")},
      {"open_time_settings", json::Value::object(), error_answer(command_error::Code::internal, "ShellExecute: 0")},
      {"set_autostart",
       {{"enabled", true}},
       error_answer(command_error::Code::autostart_failed, "the autostart facility is not available")},
      {"reveal_support_report", json::Value::object(), error_answer(command_error::Code::io, "no report")},
      {"happ_routing_preview",
       {{"text", "happ://routing/add/eyJOYW1lIjoiSG9tZSJ9"}},
       error_answer(command_error::Code::internal, "not available")},
  };
  tests::CommandEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(env.call(std::string(c.command), c.args), c.answer);
  }
  // One environment serves all the cases, so this single check shows that none of them emitted an
  // event.
  EXPECT_TRUE(env.handle->events().empty());
}

}  // namespace
