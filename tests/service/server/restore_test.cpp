/*
 * Exercises the command that gives the internet back: it takes down the desktop program's system
 * proxy, removes the kill switch block and reports both outcomes in one message box. The proxy
 * half acts only when a marker file agrees with the registry. The kill switch half cleans up in
 * process for an administrator and otherwise starts the executable elevated. Tests plant the
 * proxy, marker or service in a temporary drive and registry, run one half or the whole command,
 * and read back settings, files and recorded calls; the last ones check message texts and marker
 * parsing without the fixture.
 */
#include "service/server/restore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/faulty_files.hpp"
#include "platform/ipc/service_supervisor.hpp"
#include "platform/system/ui_language.hpp"
#include "service/state/dns_trace_session.hpp"
#include "service/verbs_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::kServiceExe;
using svc_base::ServiceError;

// The same text stands in `kDirectMarker` below. The two must stay equal, because the marker
// counts only if its server matches the registry character by character.
constexpr std::string_view kServer = "127.0.0.1:10809";
// A null `previous` means there are no settings to bring back, so the restore goes direct.
constexpr std::string_view kDirectMarker = R"({"server":"127.0.0.1:10809","pid":1,"previous":null})";

// The box's text is a proxy sentence, a line feed and a kill switch sentence. `kNotOn` and
// `kRestored` are first parts; `kDeclined`, `kDone` and `kFailed` are second parts.
const std::string kNotOn = "The Q58 VPN system proxy was not on.";
const std::string kRestored = "The Q58 VPN system proxy has been removed.";
const std::string kDeclined = "Could not remove the kill switch block: administrator rights are needed.";
const std::string kDone =
    "The kill switch block has been removed.\n\nIf strict kill switch mode is on in the client, it will block the "
    "internet without VPN again on its next start — turn the mode off in settings.";
const std::string kFailed = "Could not remove the kill switch block. Uninstall Q58 VPN and install it again.";

// A file that does not exist reads as an empty string, so a test can poll a file before its writer
// has created it.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The members are public because lambdas in the tests' case tables reach them through a
// `Restore&`, which protected access from the derived test classes would not allow.
class Restore : public test_support::VerbsTest {
 public:
  Restore() {
    fs::create_directories(marker().parent_path());
    // This is a copy: a test that changes the clock in `renv_.verbs` later leaves `env_` as it
    // was.
    renv_.verbs = env_;
    renv_.session = std::make_shared<Session>(*this);
    renv_.files = files_;
    renv_.wininet = wininet_;
    renv_.shell = shell_;
  }

  // The user's side as the test sets it.
  struct Session final : svc_server::RestoreSession {
    // Holds the fixture by reference and reads its fields at each call, so a test can change the
    // folder, the rights or the language after construction.
    explicit Session(Restore& test) : t(test) {}
    std::optional<fs::path> app_data() override { return t.app_data_; }
    bool is_user_an_admin() override { return t.admin_; }
    std::uint16_t ui_language() override { return t.language_; }
    std::expected<svc_state::ServicePaths, svc_base::ServiceError> service_paths() override {
      if (t.paths_error_) return std::unexpected(ServiceError{*t.paths_error_});
      return svc_state::service_paths_for(t.env_.machine, t.exe_);
    }
    Restore& t;
  };

  // Does not depend on `app_data_`: when a test takes that folder away from the session, the
  // marker file is still there to be checked.
  fs::path marker() const { return svc_server::marker_path(dir_ / "appdata"); }
  void write_marker(std::string_view text) const { std::ofstream(marker(), std::ios::binary) << text; }
  fs::path run_dir() const { return drive() / "ProgramData/Q58 VPN/run"; }
  fs::path kill_switch_file() const { return run_dir() / "killswitch.json"; }

  // The desktop program's proxy as it sets it: the proxy on, its server, the user's bypass.
  void set_desktop_proxy() {
    // Direct and proxy together give flags 1 | 2 = 3. The PAC address is not in the list, so one
    // left by an earlier case stays set.
    const platform::PerConnOption on[] = {
        {platform::kPerConnFlags, platform::kProxyTypeDirect | platform::kProxyTypeProxy},
        {platform::kPerConnProxyServer, std::string(kServer)},
        {platform::kPerConnProxyBypass, std::string("<local>")},
    };
    ASSERT_TRUE(wininet_->set_options(on));
  }
  // Opens the key behind `wininet_` directly, to plant value types and contents that setting the
  // options would not produce.
  platform::RegistryKey internet_settings() {
    auto key = platform::create_registry_key(*env_.registry, platform::RootKey::CurrentUser,
                                             platform::kInternetSettingsKey, platform::kKeyAllAccess);
    EXPECT_TRUE(key);
    return *key;
  }
  std::vector<platform::PerConnOption> lan_options() {
    // The entries name the options to ask for, and the query replaces their values. The expected
    // lists in the tests follow this same order.
    std::vector<platform::PerConnOption> options = {{platform::kPerConnFlags, 0u},
                                                    {platform::kPerConnProxyServer, std::nullopt},
                                                    {platform::kPerConnProxyBypass, std::nullopt},
                                                    {platform::kPerConnAutoconfigUrl, std::nullopt}};
    EXPECT_TRUE(wininet_->query_options(options));
    return options;
  }
  // The executable, started "elevated", records its arguments after the machine's options (and
  // "1" when the elevated start marked it) and ends with `code`.
  void plant_elevated_program(int code) {
    const auto exe = *platform::native_path(drive(), kServiceExe);
    // The script drops the leading machine options, remembers the elevated mark and stops at the
    // first other argument. It appends to a file beside itself, so several starts leave one line
    // each, such as "restore --elevated 1".
    std::ofstream(exe) << "#!/bin/sh\nmark=\nwhile :; do case \"$1\" in\n"
                       << "  --elevated-start) mark=1; shift ;;\n  --drive-root=*|--system-directory=*) shift ;;\n"
                       << "  *) break ;;\nesac; done\n"
                       << "echo \"$* $mark\" >> \"$(dirname \"$0\")/elevated\"\nexit " << code << "\n";
    fs::permissions(exe, fs::perms::owner_all);
  }
  std::string elevated_runs() const { return read_text(drive() / "Program Files/Q58 VPN/elevated"); }

  std::optional<fs::path> app_data_ = dir_ / "appdata";
  std::shared_ptr<fakes::FaultyFiles> files_ = std::make_shared<fakes::FaultyFiles>();
  // Works on the same registry as `env_`, so values written through either are seen by both.
  std::shared_ptr<platform::Wininet> wininet_ = std::make_shared<platform::Wininet>(env_.registry);
  std::shared_ptr<platform::Shell> shell_ = std::make_shared<platform::Shell>(nullptr, env_.machine);
  // False sends the kill switch half through the elevation prompt; a test sets it to true to clean
  // up in process.
  bool admin_ = false;
  // What service_paths fails with instead of answering the executable's folders.
  std::optional<std::string> paths_error_;
  std::uint16_t language_ = platform::kLangIdEnglishUs;
  svc_server::RestoreEnv renv_;
};

TEST_F(Restore, DeclinedPromptWithoutMarkerEndsWithElevationCancelled) {
  // Answers the coming elevation request in advance, so nothing is started.
  shell_->script_elevation({platform::ElevationAnswer::decline});
  const auto result = svc_server::restore(renv_, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "elevation cancelled");
  EXPECT_EQ(shell_->executed_ex(), (std::vector<platform::ShellExecuteCall>{{.verb = "runas",
                                                                             .file = std::string(kServiceExe),
                                                                             .parameters = "restore --elevated",
                                                                             .directory = "",
                                                                             .show = platform::kSwHide}}));
  // A proxy that was not on is no failure; the warning icon comes from the declined prompt alone.
  EXPECT_EQ(shell_->message_boxes(),
            (std::vector<platform::MessageBoxCall>{
                {kNotOn + "\n" + kDeclined, "Q58 VPN — restore internet", platform::kMbOk | platform::kMbIconWarning}}));
  EXPECT_TRUE(wininet_->announcements().empty());
}

TEST_F(Restore, TheDesktopProxyGoesDirectAndTheMarkerGoes) {
  set_desktop_proxy();
  write_marker(kDirectMarker);
  shell_->script_elevation({platform::ElevationAnswer::decline});
  const auto result = svc_server::restore(renv_, false);
  // The proxy half has done its work, yet the command still returns an error, because the declined
  // prompt left the other half undone.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "elevation cancelled");
  // The flags alone are set: the texts stay as they were.
  EXPECT_EQ(lan_options(), (std::vector<platform::PerConnOption>{{platform::kPerConnFlags, platform::kProxyTypeDirect},
                                                                 {platform::kPerConnProxyServer, std::string(kServer)},
                                                                 {platform::kPerConnProxyBypass, std::string("<local>")},
                                                                 {platform::kPerConnAutoconfigUrl, std::nullopt}}));
  // The list comparison fixes the order of the two announcements as well as their number.
  EXPECT_EQ(wininet_->announcements(), (std::vector<std::uint32_t>{39, 37}));
  // Reads as no proxy although the server text is still stored, because the flags no longer switch
  // it on.
  EXPECT_FALSE(platform::read_system_proxy_server(*env_.registry));
  EXPECT_FALSE(fs::exists(marker()));
  ASSERT_EQ(shell_->message_boxes().size(), 1u);
  EXPECT_EQ(shell_->message_boxes()[0].text, kRestored + "\n" + kDeclined);
  EXPECT_EQ(shell_->message_boxes()[0].flags, platform::kMbOk | platform::kMbIconWarning);
}

TEST_F(Restore, PreviousSettingsComeBackWithDirectAdded) {
  set_desktop_proxy();
  struct Case {
    std::string_view name;
    std::string_view previous;
    std::vector<platform::PerConnOption> expected;
  };
  // Direct is the bit 1, added to the saved flags: 5 | 1 stays 5, and 2 | 1 becomes 3.
  const Case cases[] = {
      {"a PAC file and a bypass",
       R"({"flags":5,"server":null,"bypass":"<local>","autoconfigUrl":"http://192.0.2.1/p.pac"})",
       {{platform::kPerConnFlags, 5u},
        {platform::kPerConnProxyServer, std::nullopt},
        {platform::kPerConnProxyBypass, std::string("<local>")},
        {platform::kPerConnAutoconfigUrl, std::string("http://192.0.2.1/p.pac")}}},
      // The user's own proxy: direct is added to its flags; missing texts clear.
      {"a proxy of the user's", R"({"flags":2,"server":"198.51.100.7:3128"})",
       {{platform::kPerConnFlags, 3u},
        {platform::kPerConnProxyServer, std::string("198.51.100.7:3128")},
        {platform::kPerConnProxyBypass, std::nullopt},
        {platform::kPerConnAutoconfigUrl, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the desktop's proxy back but does not touch the PAC address, so the second case starts
    // with the first one's and proves that a text missing from `previous` is cleared.
    set_desktop_proxy();
    // Doubled braces print as single ones, and `previous` is pasted in as raw JSON.
    write_marker(fmt::format(R"({{"server":"{}","pid":1,"previous":{}}})", kServer, c.previous));
    EXPECT_EQ(svc_server::restore_system_proxy(renv_), svc_server::ProxyOutcome::restored);
    EXPECT_EQ(lan_options(), c.expected);
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(Restore, OnlyTheDesktopsOwnProxyIsTakenDown) {
  struct Case {
    std::string_view name;
    std::function<void(Restore&)> setup;
  };
  // Each set-up spoils one thing in a state that would otherwise be restored, so a case that still
  // comes back as `restored` points at exactly one check.
  const Case cases[] = {
      {"no APPDATA", [](Restore& t) { t.app_data_ = std::nullopt; }},
      {"no marker", [](Restore& t) { fs::remove(t.marker()); }},
      {"server with a blank more", [](Restore& t) { t.write_marker(R"({"server":"127.0.0.1:10809 ","pid":1})"); }},
      {"server differing by a character", [](Restore& t) { t.write_marker(R"({"server":"127.0.0.1:10808"})"); }},
      {"a key given twice",
       [](Restore& t) { t.write_marker(R"({"server":"127.0.0.1:10809","server":"127.0.0.1:10809"})"); }},
      {"text after the object", [](Restore& t) { t.write_marker(std::string(kDirectMarker) + " x"); }},
      {"no server", [](Restore& t) { t.write_marker(R"({"pid":1,"previous":null})"); }},
      {"previous without flags", [](Restore& t) { t.write_marker(R"({"server":"127.0.0.1:10809","previous":{}})"); }},
      {"an array", [](Restore& t) { t.write_marker(R"(["127.0.0.1:10809",null])"); }},
      {"ProxyEnable 0", [](Restore& t) { ASSERT_TRUE(platform::set_registry_dword(t.internet_settings(), "ProxyEnable", 0)); }},
      {"ProxyEnable as 8 bytes",
       [](Restore& t) {
         // The number is 1, but the value has the wrong type and size, so it does not count as
         // switched on.
         ASSERT_TRUE(platform::set_registry_value(t.internet_settings(), "ProxyEnable", platform::registry_qword_value(1)));
       }},
      {"ProxyEnable as text",
       [](Restore& t) { ASSERT_TRUE(platform::set_registry_string(t.internet_settings(), "ProxyEnable", "1")); }},
      {"ProxyServer as a number",
       [](Restore& t) { ASSERT_TRUE(platform::set_registry_dword(t.internet_settings(), "ProxyServer", 1)); }},
      {"no ProxyServer",
       [](Restore& t) { ASSERT_TRUE(platform::delete_registry_value(t.internet_settings(), "ProxyServer")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry, the folder and the marker are all put right before each set-up, since the
    // previous case has broken one of them.
    set_desktop_proxy();
    app_data_ = dir_ / "appdata";
    write_marker(kDirectMarker);
    c.setup(*this);
    // Noted after the set-up because one case deletes the marker itself; the rule is that a
    // refused restore leaves the file as it found it.
    const bool had_marker = fs::exists(marker());
    EXPECT_EQ(svc_server::restore_system_proxy(renv_), svc_server::ProxyOutcome::not_on);
    EXPECT_EQ(fs::exists(marker()), had_marker);
    // The same `wininet_` serves all the cases, so this also covers the passes before.
    EXPECT_TRUE(wininet_->announcements().empty());
  }
  // The case of the letters counts.
  set_desktop_proxy();
  write_marker(R"({"server":"LOCALHOST:10809"})");
  ASSERT_TRUE(platform::set_registry_string(internet_settings(), "ProxyServer", "localhost:10809"));
  EXPECT_EQ(svc_server::restore_system_proxy(renv_), svc_server::ProxyOutcome::not_on);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(Restore, RegistrySpellingsThatStillMatch) {
  struct Case {
    std::string_view name;
    std::string_view marker;
    std::function<void(Restore&)> setup;
  };
  const Case cases[] = {
      {"ProxyEnable big-endian", kDirectMarker,
       [](Restore& t) {
         // The bytes 00 00 00 01 read as 1 in big-endian order. The length is given because the
         // literal starts with a NUL and would otherwise make an empty string.
         ASSERT_TRUE(platform::set_registry_value(t.internet_settings(), "ProxyEnable",
                                                  {platform::kRegDwordBigEndian, std::string("\0\0\0\1", 4)}));
       }},
      {"ProxyServer unexpanded", kDirectMarker,
       [](Restore& t) {
         // An expandable string is accepted too; this one holds nothing to expand, so it equals
         // the marker's text.
         ASSERT_TRUE(platform::set_registry_string(t.internet_settings(), "ProxyServer", "127.0.0.1:10809",
                                                   platform::kRegExpandSz));
       }},
      // Members the restore does not read are not looked at, whatever they hold.
      {"no pid and other members", R"({"server":"127.0.0.1:10809","pid":"x","pid":-1,"started":[],"other":{}})",
       [](Restore&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_desktop_proxy();
    write_marker(c.marker);
    c.setup(*this);
    EXPECT_EQ(svc_server::restore_system_proxy(renv_), svc_server::ProxyOutcome::restored);
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(Restore, AFailedSetKeepsTheMarkerAndIsTheDetail) {
  set_desktop_proxy();
  write_marker(kDirectMarker);
  // Makes setting the options fail while reading them still works, so the marker matches and the
  // failure comes from the change itself.
  wininet_->faults().set = platform::kErrorAccessDenied;
  // Lets the kill switch half succeed in process, so that the proxy's error is the only one to
  // report.
  admin_ = true;
  const auto result = svc_server::restore(renv_, false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("InternetSetOption: Access is denied.")) << result.error().message;
  // The marker has to outlive the failure, because a later run recognizes the desktop's proxy by
  // it.
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(wininet_->announcements().empty());
  ASSERT_EQ(shell_->message_boxes().size(), 1u);
  // The detail follows after an empty line and is the very message the command returns.
  EXPECT_EQ(shell_->message_boxes()[0].text,
            "Could not remove the system proxy.\n" + kDone + "\n\n" + result.error().message);
  EXPECT_EQ(shell_->message_boxes()[0].flags, platform::kMbOk | platform::kMbIconWarning);
}

TEST_F(Restore, AnAdministratorWithoutServiceCleansUpInProcess) {
  fs::create_directories(run_dir());
  std::ofstream(kill_switch_file()) << "{}";
  // The cast is unchecked: it relies on the fixture having put an `EventTraceStandIn` into
  // `env_.tracing`.
  auto tracing = std::static_pointer_cast<platform::EventTraceStandIn>(env_.tracing);
  tracing->leave_session(svc_state::kTraceSessionName);
  admin_ = true;
  ASSERT_TRUE(svc_server::restore(renv_, false));
  // An administrator gets no elevation prompt and no second process.
  EXPECT_TRUE(shell_->executed_ex().empty());
  EXPECT_FALSE(fs::exists(kill_switch_file()));
  EXPECT_FALSE(tracing->session_exists(svc_state::kTraceSessionName));
  EXPECT_EQ(hyperv_, (std::vector<bool>{false}));
  EXPECT_EQ(shell_->message_boxes(),
            (std::vector<platform::MessageBoxCall>{
                {kNotOn + "\n" + kDone, "Q58 VPN — restore internet", platform::kMbOk | platform::kMbIconInformation}}));
  // Nothing left to delete is no failure either.
  EXPECT_TRUE(svc_server::remove_service_leftovers(renv_));
}

TEST_F(Restore, TheElevatedInstanceRunsTheExecutableWithTheFlag) {
  struct Case {
    std::string_view name;
    int code;
    std::expected<void, svc_base::ServiceError> result;
    std::string second_part;
  };
  // The child's exit code is the only thing it reports back: 0 gives the success text, and
  // anything else is named in the error and shown as the detail.
  const Case cases[] = {
      {"it succeeds", 0, {}, kDone},
      {"it fails", 1, std::unexpected(ServiceError{"elevated restore exited with 1"}),
       kFailed + "\n\nelevated restore exited with 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant_elevated_program(c.code);
    // A new shell starts with an empty list of boxes, so each case counts its own. `renv_` holds
    // its own pointer and must be given the new one too.
    shell_ = std::make_shared<platform::Shell>(nullptr, env_.machine);
    renv_.shell = shell_;
    EXPECT_EQ(svc_server::restore(renv_, false), c.result);
    ASSERT_EQ(shell_->message_boxes().size(), 1u);
    EXPECT_EQ(shell_->message_boxes()[0].text, kNotOn + "\n" + c.second_part);
  }
  // The elevated start is marked so, and it was asked for the leftovers only.
  EXPECT_EQ(elevated_runs(), "restore --elevated 1\nrestore --elevated 1\n");
}

TEST_F(Restore, AStartWithoutProcessHandleCountsAsDeclined) {
  // The start itself succeeds here but yields no process to wait for, so its result cannot be
  // known and the outcome is `declined`.
  shell_->script_elevation({platform::ElevationAnswer::no_handle});
  EXPECT_EQ(svc_server::remove_kill_switch(renv_), svc_server::KillSwitchOutcome::declined);
  exe_ = R"(C:\Program Files\Q58 VPN\missing.exe)";
  // A file that cannot start is refused before any process exists.
  EXPECT_EQ(svc_server::remove_kill_switch(renv_), svc_server::KillSwitchOutcome::declined);
  // Not knowing the executable's own path is a real error and comes back as such; only failed
  // starts count as declined.
  exe_error_ = "no module";
  EXPECT_EQ(svc_server::remove_kill_switch(renv_), std::unexpected(ServiceError{"no module"}));
}

// Each block sets one fault and lifts it again at its end, so the next block gets as far as its
// own step.
TEST_F(Restore, LeftoverFailuresNameTheirStep) {
  {
    SCOPED_TRACE("Hyper-V");
    hyperv_error_ = "powershell exit 1: denied";
    EXPECT_EQ(svc_server::remove_service_leftovers(renv_),
              std::unexpected(ServiceError{"Hyper-V: powershell exit 1: denied"}));
    hyperv_error_.reset();
  }
  {
    SCOPED_TRACE("folders");
    paths_error_ = "exe has no parent dir";
    EXPECT_EQ(svc_server::remove_service_leftovers(renv_), std::unexpected(ServiceError{"exe has no parent dir"}));
    paths_error_.reset();
  }
  {
    SCOPED_TRACE("killswitch.json");
    // The removal fails even though no such file was planted: the fault replaces the real call.
    files_->fail_remove = std::make_error_code(std::errc::permission_denied);
    const auto removed = svc_server::remove_service_leftovers(renv_);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message.starts_with("killswitch.json: ")) << removed.error().message;
    EXPECT_TRUE(removed.error().message.ends_with("(os error 13)")) << removed.error().message;
    files_->fail_remove.reset();
  }
  {
    // The running service takes no stop with no supervisor here: the wait runs out, the start
    // fails, and the file is already gone.
    SCOPED_TRACE("restart");
    std::ofstream(kill_switch_file()) << "{}";
    auto manager = services_->open_manager(platform::kScManagerConnect | platform::kScManagerCreateService);
    ASSERT_TRUE(
        services_->create_service(*manager, "Q58VpnService", 0xF01FF, svc_server::service_registration(kServiceExe)));
    // Writes the running state by hand, with no process behind the pid, so the restart finds a
    // service that will never react to a stop.
    ASSERT_TRUE(platform::set_service_state(root(), "Q58VpnService", {platform::kServiceRunning, 4242}));
    // Drops the calls made by the earlier blocks, so that the check for none below speaks of this
    // run alone.
    hyperv_.clear();
    EXPECT_EQ(svc_server::remove_service_leftovers(renv_),
              std::unexpected(ServiceError{"StartService: IO error in winapi call"}));
    EXPECT_FALSE(fs::exists(kill_switch_file()));
    // A failed restart ends the clean-up before the Hyper-V step, though after the file was
    // deleted.
    EXPECT_TRUE(hyperv_.empty());
  }
}

TEST_F(Restore, ARunningServiceIsRestartedSoItsFiltersGo) {
  const auto exe = test_support::install_script_service(drive());
  // Must stay alive for the whole test: it is what runs the service's script and reacts to the
  // stop and the second start.
  auto supervisor = platform::Supervisor::start(root(), drive());
  ASSERT_TRUE(supervisor);
  // The stop wait runs on the real clock here: the script stops within a few steps.
  renv_.verbs.clock = std::make_shared<platform::SystemClock>();
  // The sleeper has to be rebuilt over the new clock; the old one would go on waiting on the
  // fixture's clock.
  renv_.verbs.sleep = std::make_shared<svc_base::ClockSleeper>(renv_.verbs.clock);
  auto manager = services_->open_manager(platform::kScManagerConnect | platform::kScManagerCreateService);
  auto service =
      services_->create_service(*manager, "Q58VpnService", 0xF01FF, svc_server::service_registration(kServiceExe));
  ASSERT_TRUE(service);
  ASSERT_TRUE(services_->start_service(*service));
  auto running = [&] {
    auto status = services_->query_status_ex(*service);
    return status && status->state == platform::kServiceRunning;
  };
  // Polls for at most 2000 × 10 ms, about 20 seconds, because the service reaches the running
  // state in its own time. The assertion after the loop reports a timeout.
  for (int i = 0; i < 2000 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(running());

  ASSERT_TRUE(svc_server::remove_service_leftovers(renv_));
  // The script adds a "run" line at each start, so two lines are the test's own start and the one
  // made by the restart. They are polled because the script writes on its own schedule.
  const auto starts = [&] { return read_text(exe.parent_path() / "starts"); };
  for (int i = 0; i < 2000 && starts() != "run\nrun\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(starts(), "run\nrun\n");
  EXPECT_EQ(hyperv_, (std::vector<bool>{false}));
}

TEST(RestoreMessage, TextsByLanguageAndOutcome) {
  using svc_server::KillSwitchOutcome;
  using svc_server::ProxyOutcome;
  // Each case fixes both outcomes and all that follows from them. The error returned is the
  // proxy's if there is one, then the kill switch's, then "elevation cancelled" for a declined
  // prompt; a case with any of these gets the warning icon.
  struct Case {
    std::string_view name;
    std::uint16_t language;
    svc_server::ProxyResult proxy;
    svc_server::KillSwitchResult kill_switch;
    std::string text;
    std::string caption;
    unsigned icon;
    std::expected<void, svc_base::ServiceError> result;
  };
  const std::string en = "Q58 VPN — restore internet";
  const std::string ru = "Q58 VPN — восстановить интернет";
  // The primary language is the low ten bits: 0x0819 & 0x3FF is 0x19, the same as for 0x0419, so
  // the region does not matter.
  const Case cases[] = {
      {"Russian", platform::kLangIdRussian, ProxyOutcome::not_on, KillSwitchOutcome::declined,
       "Системный прокси Q58 VPN не был включён.\nБлокировку kill switch снять не удалось: нужны права администратора.",
       ru, platform::kMbIconWarning, std::unexpected(ServiceError{"elevation cancelled"})},
      // Only the primary language counts: Russian as spoken in Moldova is Russian too.
      {"Russian of another region", 0x0819, ProxyOutcome::restored, KillSwitchOutcome::done,
       "Системный прокси Q58 VPN снят.\nБлокировка kill switch снята.\n\nЕсли в клиенте включён строгий режим kill "
       "switch, при следующем запуске клиент снова закроет интернет без VPN — выключите режим в настройках.",
       ru, platform::kMbIconInformation, {}},
      {"Ukrainian reads English", platform::kLangIdUkrainian, ProxyOutcome::restored, KillSwitchOutcome::done,
       kRestored + "\n" + kDone, en, platform::kMbIconInformation, {}},
      {"Russian failures", platform::kLangIdRussian, std::unexpected(ServiceError{"InternetSetOption: x"}),
       std::unexpected(ServiceError{"elevated restore exited with 2"}),
       "Системный прокси снять не удалось.\nБлокировку kill switch снять не удалось. Удалите Q58 VPN и установите "
       "заново.\n\nInternetSetOption: x",
       ru, platform::kMbIconWarning, std::unexpected(ServiceError{"InternetSetOption: x"})},
      // One detail at most: the proxy's comes first.
      {"kill switch failure only", platform::kLangIdEnglishUs, ProxyOutcome::not_on,
       std::unexpected(ServiceError{"Hyper-V: boom"}), kNotOn + "\n" + kFailed + "\n\nHyper-V: boom", en,
       platform::kMbIconWarning, std::unexpected(ServiceError{"Hyper-V: boom"})},
      {"proxy failure with the prompt declined", platform::kLangIdEnglishUs,
       std::unexpected(ServiceError{"InternetSetOption: y"}),
       KillSwitchOutcome::declined, "Could not remove the system proxy.\n" + kDeclined + "\n\nInternetSetOption: y", en,
       platform::kMbIconWarning, std::unexpected(ServiceError{"InternetSetOption: y"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is built from the language and the two outcomes alone, so no fixture is needed
    // here.
    const auto m = svc_server::restore_message(svc_server::is_russian(c.language), c.proxy, c.kill_switch);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.caption, c.caption);
    EXPECT_EQ(m.flags, platform::kMbOk | c.icon);
    EXPECT_EQ(m.result, c.result);
  }
}

TEST(RestoreMessage, LocalizedTextReplacesEveryProductMark) {
  EXPECT_EQ(svc_server::localized_text(true, "{app} и {app}", "{app}"), "Q58 VPN и Q58 VPN");
  // Marks standing side by side are both replaced, while `{ap}`, which only resembles the mark,
  // stays as it is.
  EXPECT_EQ(svc_server::localized_text(false, "{app}", "{app}{app} {ap}"), "Q58 VPNQ58 VPN {ap}");
}

TEST(RestoreMarker, ReadsOnlyWhatItUses) {
  // 4294967295 is the largest value that fits the 32-bit flags. White space around the object and
  // the unknown member `kind` do no harm, and the three missing texts read as absent.
  EXPECT_EQ(svc_server::read_marker(R"( {"server":"a","previous":{"flags":4294967295,"kind":"x"}} )"),
            (svc_server::Marker{"a", svc_server::Snapshot{0xFFFFFFFFu, std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(svc_server::read_marker(R"({"server":"a"})"), (svc_server::Marker{"a", std::nullopt}));
  // One bad member refuses the whole marker, even when the server is fine: a negative number, a
  // wrong type or a repeated key inside `previous` is enough. Empty input and a bare null are
  // refused as well.
  for (std::string_view refused : {R"({"server":"a","previous":{"flags":-1}})", R"({"server":1})",
                                   R"({"server":"a","previous":{"flags":1,"bypass":1}})",
                                   R"({"server":"a","previous":{"flags":1,"flags":1}})", "", "null"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(svc_server::read_marker(refused));
  }
}

}  // namespace
