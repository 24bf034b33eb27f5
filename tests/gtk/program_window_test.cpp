// The program's window end to end on a real display: window "main" built as set-up builds it, the
// page served from the program's scheme, invokes through the real command dispatcher, events
// from the program to the page's listeners, and a frame of another origin kept away from both.
#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "desktop/commands/commands.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/program/app.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/program/window_wiring.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/storage/store.hpp"
#include "desktop/window/main_window.hpp"
#include "desktop/window/tray_menu.hpp"
#include "desktop/window/ui_files.hpp"
#include "desktop/window/visibility.hpp"
#include "fakes/recording_tray.hpp"
#include "fakes/recording_window_neighbours.hpp"
#include "gtk/gtk_test_loop.hpp"
#include "platform/base/files.hpp"
#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_loop.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/shell/clipboard.hpp"
#include "platform/shell/shell.hpp"
#include "platform/system/sealer.hpp"
#include "support/child_process.hpp"
#include "support/env_var.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// No background of its own: the first paint and the page show the theme's colour.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/test.js"></script></head><body></body></html>)";

constexpr const char* kScript = R"JS(
function report(what) { return q58.invoke('test_report', what); }
q58.listen('hello', function (p) { report({event: p}); });
document.addEventListener('DOMContentLoaded', function () {
  var f = document.createElement('iframe');
  f.setAttribute('sandbox', 'allow-scripts');
  // The program's policy allows no inline script: the frame's script comes from our files.
  f.srcdoc = '<script src="q58app://localhost/frame.js"><\/script>';
  document.body.appendChild(f);
});
window.addEventListener('message', function (e) { report({frameDone: e.data}); });
q58.invoke('phone_add_tile', {}).then(function (v) { report({answer: v}); },
                                      function (e) { report({rejected: e}); });
report({mode: document.documentElement.dataset.mode});
)JS";

// A frame of another (opaque) origin that knows the handler but not the page's token.
constexpr const char* kFrameScript = R"JS(
var h = window.webkit && window.webkit.messageHandlers.q58;
if (h) h.postMessage(JSON.stringify({kind: 'invoke', id: 5, cmd: 'phone_add_tile', args: {}}));
if (h) h.postMessage(JSON.stringify({kind: 'invoke', id: 6, cmd: 'test_report', args: {frame: true}}));
parent.postMessage({handler: typeof h}, '*');
)JS";

class ProgramWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
    state_->data_dir = dir_.path();
    state_->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::SystemClock>());
    state_->settings.write()->theme = "day";
    (void)app_.manage(state_);

    auto services = std::make_shared<window::WindowServices>(std::make_shared<fakes::RecordingWindowNeighbours>());
    services->windows = host_;
    services->dialogs = std::make_shared<platform::gtk::GtkDialogs>();
    services->engine = engine_control::unavailable_control();
    program::WindowWiring wiring;
    wiring.shell = &shell_;
    wiring.serve = [this](std::string_view path) -> std::optional<platform::PageResource> {
      if (serve_) return serve_(path);
      if (path == "/index.html") return platform::PageResource{kPage, "text/html; charset=utf-8"};
      if (path == "/test.js") return platform::PageResource{kScript, "text/javascript; charset=utf-8"};
      if (path == "/frame.js") return platform::PageResource{kFrameScript, "text/javascript; charset=utf-8"};
      return std::nullopt;
    };
    wiring.dispatch = [this](invoke::Invoke invoke) {
      invoked_.push_back(invoke.name);
      if (invoke.name == "test_report") {
        reports_.push_back(invoke.args);
        invoke.responder.answer(std::string("null"));
        return true;
      }
      // The machine's other programs (other tests' engines among them) are no business of these
      // tests: the interface's start-up conflict check finds none, or its dialog would cover the
      // page under test.
      if (invoke.name == "detect_conflicts") {
        invoke.responder.answer(std::string(R"({"processes":[],"foreignProxy":null})"));
        return true;
      }
      ++dispatched_;
      const state::Context ctx{.state = state_,
                               .runtime = &runtime_,
                               .store = &store_,
                               .handles = &handles_,
                               .engine = engine_control::unavailable_control(),
                               .geodata = geodata_};
      return commands::invoke_handler(ctx, std::move(invoke));
    };
    program::attach_window(app_, services, std::move(wiring));
    (void)handles_.set(std::shared_ptr<lib::AppHandle>(std::shared_ptr<void>(), &app_));
  }

  void TearDown() override {
    if (!host_) return;
    if (auto window = host_->find("main")) (void)window->destroy();
    gtk_test::settle(50ms);
  }

  // Runs GTK and the framework's queue until `done`.
  bool run_until(const std::function<bool()>& done) {
    return gtk_test::run_until([&] {
      (void)app_.run_pending();
      return done();
    });
  }
  const nlohmann::json* report_with(std::string_view key) const {
    for (const auto& r : reports_)
      if (r.contains(key)) return &r;
    return nullptr;
  }
  // The embedded interface as shipped, with `probe` run before the interface's own script; false
  // when the interface is not built (the placeholder page).
  bool serve_interface_with(std::string probe) {
    const auto index = window::ui_file_body("/index.html");
    if (!index || !window::ui_file_body("/licenses.json")) return false;
    std::string page = *index;
    const auto head_end = page.find("</head>");
    if (head_end == std::string::npos) return false;
    page.insert(head_end, R"(<script src="/probe.js"></script>)");
    serve_ = [page, probe](std::string_view path) -> std::optional<platform::PageResource> {
      if (path == "/" || path == "/index.html") return platform::PageResource{page, "text/html; charset=utf-8"};
      if (path == "/probe.js") return platform::PageResource{probe, "text/javascript; charset=utf-8"};
      return window::serve_ui_file(path);
    };
    return true;
  }
  // Saves what window "main" shows in the build tree's artefacts, for a look.
  void save_artefact(std::string_view name) {
    auto gtk_window = host_->find_gtk("main");
    ASSERT_TRUE(gtk_window);
    const std::filesystem::path folder = Q58_ARTEFACTS;
    std::filesystem::create_directories(folder);
    std::optional<std::expected<void, platform::ShellError>> saved;
    gtk_window->save_snapshot(folder / name, [&](std::expected<void, platform::ShellError> result) { saved = result; });
    ASSERT_TRUE(run_until([&] { return saved.has_value(); }));
    EXPECT_TRUE(saved->has_value()) << saved->error().message;
  }

  test_support::TempDir dir_;
  platform::PosixFileOps files_;
  platform::UserSealer sealer_{dir_ / "platform", ::getuid()};
  storage::Store store_{files_, sealer_, std::cerr};
  runtime::Runtime runtime_;
  platform::Shell shell_;
  program::App app_;
  lib::AppHandleCell handles_;
  // The program's: the grammar alone counts.
  std::shared_ptr<const state::GeodataSource> geodata_ = std::make_shared<state::GrammarOnlyGeodata>();
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<platform::gtk::GtkWindowHost> host_ =
      platform::gtk::gtk_available() ? platform::gtk::make_gtk_window_host() : nullptr;
  std::vector<nlohmann::json> reports_;
  int dispatched_ = 0;
  std::vector<std::string> invoked_;
  // Set by a test before the window is built: answers every path in place of the fixture's page.
  std::function<std::optional<platform::PageResource>(std::string_view)> serve_;
};

// Runs before the interface's module script: reports policy violations and fetches the licences,
// the one file the interface fetches itself.
constexpr const char* kInterfaceProbe = R"JS(
function report(what) { return q58.invoke('test_report', what); }
document.addEventListener('securitypolicyviolation', function (e) {
  report({violation: e.violatedDirective + ' ' + e.blockedURI});
});
fetch('/licenses.json').then(function (r) { return r.json(); })
  .then(function (doc) { report({licenses: doc.groups.length}); },
        function (e) { report({licenses: String(e)}); });
)JS";

TEST_F(ProgramWindow, ServesThePageInvokesCommandsAndDeliversEvents) {
  auto built = window::build_main_window(app_, state::settings_snapshot(*state_));
  ASSERT_TRUE(built && *built) << (built ? "none" : built.error().message);
  window::fit_window_to_monitor(**built);
  window::watch_webview_process(app_, **built);
  window::show_main_window(app_);
  EXPECT_TRUE(state_->runtime->window_visible);

  // The theme script ran before the page's own script.
  ASSERT_TRUE(run_until([&] { return report_with("mode") != nullptr; }));
  EXPECT_EQ((*report_with("mode"))["mode"], "day");
  // A command through the real dispatcher, answered to the page.
  ASSERT_TRUE(run_until([&] { return report_with("answer") || report_with("rejected"); }));
  ASSERT_NE(report_with("answer"), nullptr) << report_with("rejected")->dump();
  EXPECT_EQ((*report_with("answer"))["answer"], "unsupported");

  // An event of the program reaches the page's listener.
  ASSERT_TRUE(app_.emit("hello", R"("there")"));
  ASSERT_TRUE(run_until([&] { return report_with("event") != nullptr; }));
  EXPECT_EQ((*report_with("event"))["event"], "there");

  // The sandboxed frame posted straight to the handler: nothing of it reached a command.
  ASSERT_TRUE(run_until([&] { return report_with("frameDone") != nullptr; }));
  EXPECT_EQ((*report_with("frameDone"))["frameDone"]["handler"], "object");  // it did try
  gtk_test::settle(200ms);
  EXPECT_EQ(report_with("frame"), nullptr);
  EXPECT_EQ(dispatched_, 1);

  // The window as the user sees it, kept for a look.
  auto gtk_window = host_->find_gtk("main");
  ASSERT_TRUE(gtk_window);
  const std::filesystem::path folder = Q58_ARTEFACTS;
  std::filesystem::create_directories(folder);
  const auto png = folder / "program-window.png";
  std::optional<std::expected<void, platform::ShellError>> saved;
  gtk_window->save_snapshot(png, [&](std::expected<void, platform::ShellError> result) { saved = result; });
  ASSERT_TRUE(run_until([&] { return saved.has_value(); }));
  ASSERT_TRUE(saved->has_value()) << saved->error().message;
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  cairo_surface_flush(image);
  const unsigned char* row = cairo_image_surface_get_data(image) + (height / 2) * cairo_image_surface_get_stride(image);
  const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[width / 2];
  cairo_surface_destroy(image);
  EXPECT_EQ(pixel & 0xFFFFFF, 0xf5f7f8u) << fmt::format("{:06x}", pixel & 0xFFFFFF);
}

TEST_F(ProgramWindow, TheEmbeddedInterfaceStartsUnderTheProgramsPolicy) {
  // The shipped files and policy; the page only gains the probe's script.
  if (!serve_interface_with(kInterfaceProbe)) GTEST_SKIP() << "the interface is not built (placeholder page)";
  auto built = window::build_main_window(app_, state::settings_snapshot(*state_));
  ASSERT_TRUE(built && *built) << (built ? "none" : built.error().message);
  window::show_main_window(app_);

  const auto invoked = [&](std::string_view name) { return std::ranges::count(invoked_, name); };
  ASSERT_TRUE(run_until([&] { return invoked("ui_ready") > 0; }));
  EXPECT_EQ(invoked("get_snapshot"), 1);
  ASSERT_TRUE(run_until([&] { return report_with("licenses") != nullptr; }));
  EXPECT_EQ((*report_with("licenses"))["licenses"], 4);
  gtk_test::settle(300ms);
  EXPECT_EQ(report_with("violation"), nullptr) << report_with("violation")->dump();
  EXPECT_EQ(invoked("ui_ready"), 1);

  save_artefact("program-interface.png");
}

// Waits for what it looks for, then runs `then` with it.
constexpr const char* kProbeHelpers = R"JS(
function report(what) { return q58.invoke('test_report', what); }
function when(find, then) {
  var timer = setInterval(function () {
    var found = find();
    if (found) { clearInterval(timer); then(found); }
  }, 50);
}
)JS";

// Opens Settings from the title bar and reports the autostart row's label.
constexpr const char* kSettingsProbe = R"JS(
report({agent: navigator.userAgent});
when(function () { return document.querySelectorAll('.nav-item')[3]; }, function (settings) {
  settings.click();
  when(function () { return document.querySelector('[data-row="autostart"] .set-row-label'); }, function (label) {
    report({autostart: label.textContent});
  });
});
)JS";

// The page learns from the view that it runs on Linux and shows the Linux wording.
TEST_F(ProgramWindow, TheInterfaceShowsItsLinuxTexts) {
  if (!serve_interface_with(std::string(kProbeHelpers) + kSettingsProbe))
    GTEST_SKIP() << "the interface is not built (placeholder page)";
  state_->settings.write()->language = "ru";
  auto built = window::build_main_window(app_, state::settings_snapshot(*state_));
  ASSERT_TRUE(built && *built) << (built ? "none" : built.error().message);
  window::show_main_window(app_);
  ASSERT_TRUE(run_until([&] { return report_with("autostart") != nullptr; }));
  EXPECT_NE((*report_with("agent"))["agent"].get<std::string>().find("Linux"), std::string::npos);
  EXPECT_EQ((*report_with("autostart"))["autostart"], "Запускать при входе в систему");
  gtk_test::settle(300ms);
  save_artefact("program-settings-linux.png");
}

// Opens the WireGuard dialog from the onboarding screen and reports every change of what it shows:
// the field's text, the "nothing to paste" note and where the paste button is (the dialog stays
// centred, so the note moves the button).
constexpr const char* kPasteProbe = R"JS(
when(function () { return document.querySelector('[data-action="wireguard"]'); }, function (open) {
  open.click();
  var last = '';
  setInterval(function () {
    var paste = document.querySelector('.local-tools button');
    if (!paste) return;
    var box = paste.getBoundingClientRect();
    var field = document.querySelector('.onb-local-text');
    var note = document.querySelector('[data-message="local.dialog.pasteNothing"]');
    var now = JSON.stringify({text: field.value, nothing: note ? note.textContent : null,
                              paste: [box.left + box.width / 2, box.top + box.height / 2]});
    if (now !== last) { last = now; report({dialog: JSON.parse(now)}); }
  }, 50);
});
)JS";

// The clipboard's targets as the desktop offers them now.
std::vector<std::string> clipboard_targets(::GtkClipboard* board) {
  GdkAtom* atoms = nullptr;
  gint count = 0;
  std::vector<std::string> names;
  if (!gtk_clipboard_wait_for_targets(board, &atoms, &count)) return names;
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    names.emplace_back(name);
    g_free(name);
  }
  g_free(atoms);
  std::ranges::sort(names);
  return names;
}

// The paste button of the WireGuard dialog, pressed as a user presses it, takes what another
// program copied, whether a GTK program (MIME text types among its targets) or a plain X11 one
// that offers UTF8_STRING alone, which the view's own clipboard API does not see; and says so
// when there is nothing.
TEST_F(ProgramWindow, ThePasteButtonReadsTheDesktopsClipboard) {
  if (!serve_interface_with(std::string(kProbeHelpers) + kPasteProbe))
    GTEST_SKIP() << "the interface is not built (placeholder page)";
  // The program's clipboard reader, as the program registers it.
  (void)app_.manage<platform::Clipboard>(std::make_shared<platform::gtk::GtkClipboard>());
  ::GtkClipboard* desktop = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // What this process may still hold from another test.
  gtk_clipboard_clear(desktop);
  const auto clipboard_text = [desktop]() -> std::optional<std::string> {
    gchar* text = gtk_clipboard_wait_for_text(desktop);
    if (!text) return std::nullopt;
    std::string copy = text;
    g_free(text);
    return copy;
  };
  auto built = window::build_main_window(app_, state::settings_snapshot(*state_));
  ASSERT_TRUE(built && *built) << (built ? "none" : built.error().message);
  window::show_main_window(app_);
  auto gtk_window = host_->find_gtk("main");
  ASSERT_TRUE(gtk_window);
  // What the dialog shows now.
  const auto dialog = [&]() -> const nlohmann::json* {
    return !reports_.empty() && reports_.back().contains("dialog") ? &reports_.back()["dialog"] : nullptr;
  };
  ASSERT_TRUE(run_until([&] { return dialog() != nullptr; }));

  struct Case {
    std::string_view name;
    // The program that copies; none: nobody holds the clipboard.
    const char* copier = nullptr;
    std::optional<std::string> copied{};
    // The copier offers UTF8_STRING alone.
    bool plain_x11 = false;
  };
  const std::string config = "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.0.0.2/32\n";
  // Another text, so the field shows a paste of its own.
  const std::string office = "# Офис\n[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.0.0.3/32\n";
  const Case cases[] = {
      {.name = "nothing copied"},
      {.name = "a configuration copied by a GTK program", .copier = Q58_CLIPBOARD_OWNER, .copied = config},
      {.name = "the copying program gone"},
      {.name = "a configuration copied as UTF8_STRING alone",
       .copier = Q58_X11_TEXT_OWNER,
       .copied = office,
       .plain_x11 = true},
      {.name = "that program gone too"}};
  std::optional<test_support::ChildProcess> copier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copier.reset();
    if (c.copier) {
      copier.emplace(c.copier, std::vector<std::string>{*c.copied});
      ASSERT_NE(copier->pid(), 0u);
    }
    // The press comes once the desktop's clipboard holds what was copied.
    ASSERT_TRUE(run_until([&] { return clipboard_text() == c.copied; }));
    if (c.plain_x11) EXPECT_EQ(clipboard_targets(desktop), (std::vector<std::string>{"TARGETS", "UTF8_STRING"}));
    const auto at = (*dialog())["paste"];
    gtk_window->send_click(at[0].get<double>(), at[1].get<double>());
    EXPECT_TRUE(run_until([&] {
      const auto* d = dialog();
      return c.copied ? (*d)["text"] == *c.copied && (*d)["nothing"].is_null() : (*d)["nothing"].is_string();
    })) << reports_.back().dump();
    if (c.plain_x11) save_artefact("program-paste-utf8-string.png");
  }
  save_artefact("program-paste.png");
}

TEST_F(ProgramWindow, ClosingToTheTrayHidesAndTheLastWindowGoneAsksToExit) {
  // A tray host shows the icon.
  auto tray = std::make_shared<window::TrayState>();
  tray->icon = std::make_shared<fakes::RecordingTray>();
  (void)app_.manage<state::TrayControl>(tray);
  auto built = window::build_main_window(app_, state::settings_snapshot(*state_));
  ASSERT_TRUE(built && *built);
  window::show_main_window(app_);
  ASSERT_TRUE((*built)->close());
  EXPECT_NE(host_->find("main"), nullptr);  // closeToTray is on by default
  EXPECT_FALSE(state_->runtime->window_visible);

  state_->settings.write()->closeToTray = false;
  ASSERT_TRUE((*built)->close());
  std::optional<lib::ExitRequest> exit;
  ASSERT_TRUE(gtk_test::run_until([&] { return (exit = app_.run_pending()).has_value(); }));
  EXPECT_EQ(exit, (lib::ExitRequest{.code = 0, .restart = false}));
}

// The tray's host as the session bus tells it: a tray facility that asks the bus each time.
class BusTray final : public fakes::RecordingTray {
 public:
  bool hosted() const override { return platform::gtk::tray_host_available(); }
};

// Without a StatusNotifier watcher on the session bus nobody shows a tray icon: closing to the
// tray must leave the window on the screen (minimised, where a window manager runs; under a bare
// Xvfb the request changes nothing), never hidden. With a watcher it hides.
TEST_F(ProgramWindow, CloseToTrayHidesOnlyWhileAStatusNotifierWatcherRuns) {
  test_support::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  test_support::EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // The process's session connection, made now on the private bus; it must not end the process
  // when that bus goes with the test.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(shared, nullptr);
  g_dbus_connection_set_exit_on_close(shared, FALSE);

  auto tray = std::make_shared<window::TrayState>();
  tray->icon = std::make_shared<BusTray>();
  (void)app_.manage<state::TrayControl>(tray);
  state_->settings.write()->closeToTray = true;
  auto built = window::build_main_window(app_, state::settings_snapshot(*state_));
  ASSERT_TRUE(built && *built);
  window::show_main_window(app_);
  auto gtk_window = host_->find_gtk("main");
  ASSERT_TRUE(gtk_window);

  struct Case {
    std::string_view name;
    bool watcher;
    bool hidden;
  };
  const Case cases[] = {{"no watcher", false, false}, {"a watcher", true, true}};
  GDBusConnection* watcher = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.watcher) {
      watcher = test_support::connect_bus(bus.address());
      ASSERT_NE(watcher, nullptr);
      GVariant* reply =
          g_dbus_connection_call_sync(watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ASSERT_NE(reply, nullptr);
      g_variant_unref(reply);
    }
    EXPECT_EQ(platform::gtk::tray_host_available(), c.watcher);
    gtk_window->send_delete_event();
    gtk_test::settle(100ms);
    (void)app_.run_pending();
    ASSERT_NE(host_->find("main"), nullptr);  // never closed
    EXPECT_EQ(gtk_window->is_visible().value_or(false), !c.hidden);
    EXPECT_EQ(state_->runtime->window_visible.load(), !c.hidden);
  }
  if (watcher) g_object_unref(watcher);
  g_object_unref(shared);
}

}  // namespace
