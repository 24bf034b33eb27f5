/*
 * Drives a real WebKitGTK window and the page inside it from both ends. build() installs the
 * host's handlers and opens a window; the page's files come from files_, its script reports
 * through invokes that land in messages_, and window events land in events_. A test waits on these
 * records with wait_for() or run_until(), which turn the main context, and speaks to the page
 * through answer() and emit(). The host is shared by the suite, so TearDown() has to remove the
 * windows and handlers of each test.
 */
#include "platform/gtk/gtk_window.hpp"

#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "gtk/gtk_test_loop.hpp"
#include "platform/gtk/gtk_loop.hpp"
#include "support/real_limit.hpp"

namespace {

using nlohmann::json;
using platform::PageResource;
using platform::ProcessFailure;
using platform::ProcessFailureKind;
using platform::Window;
using platform::WindowEvent;
using platform::WindowEventKind;
using platform::WindowHost;
using platform::WindowSpec;
using platform::gtk::GtkHostedWindow;
using namespace std::chrono_literals;

// The inline script sets inlineRan before /app.js runs, and /app.js copies it into its report. A
// policy that refuses inline scripts still loads /app.js, so the report arrives either way and
// only its "inline" value differs.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/app.css">
<script>window.inlineRan = true;</script>
<script src="/app.js"></script></head><body></body></html>)";

// The background is 18, 52, 86, which is 0x12, 0x34, 0x56; the screenshot test looks for 0x123456
// in the middle of the picture, so the two must change together.
constexpr const char* kCss = "html, body { margin: 0; height: 100%; background: rgb(18, 52, 86); }";

// The page's side of every test: reports itself, answers events, and on request tries what a
// hostile frame or page script would.
constexpr const char* kScript = R"JS(
var report = {inline: !!window.inlineRan, contentType: document.contentType,
  mode: document.documentElement.dataset.mode || null, origin: location.origin,
  capture: !!(navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia)};
try { window.q58 = null; } catch (e) {}
try { delete window.q58; } catch (e) {}
try { window.__q58_deliver = null; } catch (e) {}
report.q58Kept = typeof window.q58 === 'object' && window.q58 !== null && typeof window.__q58_deliver === 'function';
q58.listen('ping', function () { throw new Error('the first listener fails'); });
q58.listen('ping', function (p) { q58.invoke('pong', {payload: p, href: location.href}); });
var off = q58.listen('muted', function (p) { q58.invoke('muted-heard', p); });
off();
q58.listen('fail', function () {
  q58.invoke('will-fail').catch(function (e) { q58.invoke('rejected', {value: e}); });
});
q58.listen('navigate', function (url) { location.href = url; });
q58.listen('forge', function () {
  var h = window.webkit.messageHandlers.q58;
  h.postMessage(JSON.stringify({kind: 'invoke', id: 90, cmd: 'forged', args: {}}));
  h.postMessage(JSON.stringify({token: '00000000000000000000000000000000', kind: 'invoke', id: 91, cmd: 'forged', args: {}}));
  h.postMessage('not json');
  h.postMessage(JSON.stringify([{kind: 'invoke', cmd: 'forged'}]));
  h.postMessage({kind: 'invoke', id: 92, cmd: 'forged'});
  q58.invoke('forge-done');
});
q58.listen('probe-frame', function (kind) {
  var body = 'var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.q58;' +
    'if (h) {' +
    '  h.postMessage(JSON.stringify({kind: "invoke", id: 7, cmd: "from-frame", args: {}}));' +
    '  h.postMessage(JSON.stringify({token: "00000000000000000000000000000000", kind: "invoke", id: 8, cmd: "from-frame", args: {}}));' +
    '}' +
    'parent.postMessage({handler: typeof h, bridge: typeof window.q58}, "*");';
  var html = '<script>' + body + '<\/script>';
  var f = document.createElement('iframe');
  f.setAttribute('sandbox', 'allow-scripts');
  if (kind === 'srcdoc') f.srcdoc = html; else f.src = 'data:text/html,' + encodeURIComponent(html);
  document.body.appendChild(f);
});
window.addEventListener('message', function (e) { q58.invoke('frame-said', e.data); });
function fetched(path, cmd) {
  fetch(path).then(function (r) { q58.invoke(cmd, {status: r.status}); },
                   function (e) { q58.invoke(cmd, {error: String(e)}); });
}
fetched('/app.css', 'fetched-found');
fetched('/missing.txt', 'fetched-missing');
q58.invoke('ready', report).then(function (v) { q58.invoke('answered', {value: v}); },
                                 function (e) { q58.invoke('rejected', {value: e}); });
)JS";

// Sets the mode before the page's scripts run, whether or not the root element exists yet.
constexpr const char* kInitScript =
    "(function(){function a(e){e.dataset.mode='night';}if(document.documentElement){a(document.documentElement);}"
    "else{var o=new MutationObserver(function(){if(document.documentElement){a(document.documentElement);"
    "o.disconnect();}});o.observe(document,{childList:true});}})();";

// Inline scripts allowed: the sandboxed frames the tests make are inline documents.
constexpr const char* kPolicy = "default-src 'self'; script-src 'self' 'unsafe-inline'; frame-src 'self' data:";

// The fixture's handlers capture `this` and write into its fields, while the host they are
// installed on outlives every fixture. The records keep growing during a test; one that builds
// several windows in a loop clears those it compares before each round.
class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::gtk::gtk_available()) GTEST_SKIP() << "no display";
    // One host for the suite: a web context of its own per test costs a network process start.
    static std::shared_ptr<platform::gtk::GtkWindowHost> shared = platform::gtk::make_gtk_window_host();
    host_ = shared;
    ASSERT_TRUE(host_);
    files_["/index.html"] = {kIndex, "text/html"};
    files_["/app.css"] = {kCss, "text/css"};
    files_["/app.js"] = {kScript, "text/javascript"};
  }
  void TearDown() override {
    // Without a display SetUp() skips before host_ is set, and TearDown() still runs, so there may
    // be nothing to undo.
    if (!host_) return;
    // Only these two labels are looked for. A test that opens a window under another label must
    // destroy it itself or add the label here, or the window stays on the shared host.
    for (std::string_view label : {"main", "other"})
      if (auto window = host_->find(label)) (void)window->destroy();
    // The handlers point into this fixture, so they go before it does. They are dropped after the
    // windows are destroyed, so that events raised by destroy() still find them.
    host_->set_handlers({});
    host_.reset();
    // Lets the views' teardown finish before the next test builds its own.
    gtk_test::settle(50ms);
  }

  // build() calls this each time. The policy is copied here, so a change to policy_ counts from
  // the next build(); files_ and prevent_close_ are read when a request or event comes, so they
  // may change while a window is open.
  void install_handlers() {
    WindowHost::Handlers handlers;
    handlers.on_event = [this](Window& window, WindowEvent& event) {
      events_.push_back({window.label(), event.kind});
      if (event.kind == WindowEventKind::CloseRequested) event.prevent_close = prevent_close_;
      // Looks the window up from inside its own Destroyed event, to show whether the host has
      // already forgotten it by then. The value stays empty when no such event came.
      if (event.kind == WindowEventKind::Destroyed) found_while_destroyed_ = host_->find(window.label()) != nullptr;
    };
    handlers.on_page_message = [this](Window& window, std::string message) {
      json parsed = json::parse(message);
      // Adds the sender's label to the message itself, so tests can compare it like any other
      // member.
      parsed["window"] = window.label();
      messages_.push_back(std::move(parsed));
    };
    handlers.serve = [this](std::string_view path) -> std::optional<PageResource> {
      // Noted before the lookup, so paths that are not found are in the record too.
      served_.emplace_back(path);
      auto it = files_.find(std::string(path));
      if (it == files_.end()) return std::nullopt;
      return it->second;
    };
    handlers.content_security_policy = policy_;
    host_->set_handlers(std::move(handlers));
  }

  // The empty url opens the root, which is asked of `serve` as /index.html. Windows start hidden;
  // tests that need a mapped window set visible themselves. The minimum of 380 by 560 is what the
  // size test expects a smaller request to end at.
  WindowSpec spec(std::string label = "main") const {
    return WindowSpec{.label = std::move(label),
                      .title = "Q58 VPN",
                      .url = "",
                      .width = 800,
                      .height = 600,
                      .min_width = 380,
                      .min_height = 560,
                      .visible = false,
                      .background = {11, 14, 16, 255},
                      .init_script = kInitScript,
                      .browser_args = "--disable-features=msWebOOUI"};
  }

  std::shared_ptr<GtkHostedWindow> build(const WindowSpec& s) {
    // Handlers come first, so that the page's first request and message find them in place.
    install_handlers();
    auto built = host_->build(s);
    // A failed build is only recorded here and the lookup below still runs, so callers assert on
    // the returned pointer before using it.
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
    return host_->find_gtk(s.label);
  }

  std::vector<json> with_cmd(std::string_view cmd) const {
    std::vector<json> found;
    for (const json& m : messages_)
      if (m.value("cmd", "") == cmd) found.push_back(m);
    return found;
  }
  // The n-th (from 1) message of `cmd`, waiting for it.
  std::optional<json> wait_for(std::string_view cmd, std::size_t n = 1,
                               std::chrono::milliseconds limit = test_support::kRealLimit) {
    // Messages are never taken out, so n counts from the start of the test or the last clear. With
    // n = 2, "ready" waits for a second page load, and an earlier message of the same command
    // satisfies n = 1 at once. None is returned when the limit passes.
    if (!gtk_test::run_until([&] { return with_cmd(cmd).size() >= n; }, limit)) return std::nullopt;
    return with_cmd(cmd)[n - 1];
  }

  // Settles the page's promise for the invoke whose id is given: it resolves with `value` when ok
  // is true and rejects with it otherwise. A failed assertion here leaves only this helper; the
  // calling test goes on.
  void answer(Window& window, const json& invoke, bool ok, const json& value) {
    json message = {{"kind", "answer"}, {"id", invoke.at("id")}, {"ok", ok}, {"value", value}};
    ASSERT_TRUE(window.post_to_page(message.dump()).has_value());
  }
  void emit(Window& window, std::string_view event, const json& payload) {
    json message = {{"kind", "event"}, {"event", event}, {"payload", payload}};
    ASSERT_TRUE(window.post_to_page(message.dump()).has_value());
  }

  std::shared_ptr<platform::gtk::GtkWindowHost> host_;
  std::map<std::string, PageResource> files_;
  std::string policy_ = kPolicy;
  bool prevent_close_ = false;
  // Three states: empty for no Destroyed event yet, otherwise whether the label could still be
  // found during it.
  std::optional<bool> found_while_destroyed_;
  std::vector<std::pair<std::string, WindowEventKind>> events_;
  std::vector<json> messages_;
  std::vector<std::string> served_;
};

TEST_F(GtkWindowTest, ServesTheRootAsIndexWithTheContentTypeAndThePolicy) {
  struct Case {
    std::string_view name;
    std::string policy;
    bool inline_runs;
  };
  const Case cases[] = {
      {.name = "the policy allows inline scripts", .policy = kPolicy, .inline_runs = true},
      // Proves the header reaches the page: the same page loses its inline script.
      {.name = "a policy of our files only", .policy = "default-src 'self'", .inline_runs = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy_ = c.policy;
    // The previous round's "ready" and "fetched-" messages would otherwise satisfy the waits below
    // before the new page has loaded.
    messages_.clear();
    served_.clear();
    auto window = build(spec());
    ASSERT_TRUE(window);
    auto ready = wait_for("ready");
    ASSERT_TRUE(ready);
    const json& report = ready->at("args");
    EXPECT_EQ(report.at("inline"), c.inline_runs);
    EXPECT_EQ(report.at("contentType"), "text/html");
    EXPECT_EQ(report.at("origin"), "q58app://localhost");
    ASSERT_FALSE(served_.empty());
    // The document is the first thing asked for; its style sheet and script follow once it is
    // being parsed.
    EXPECT_EQ(served_.front(), "/index.html");
    // The page's own fetches of the scheme work, and a missing file answers 404.
    auto found = wait_for("fetched-found");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at("args"), (json{{"status", 200}}));
    auto fetched = wait_for("fetched-missing");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->at("args"), (json{{"status", 404}}));
    // The next round builds "main" again, and a label that is still in use is refused.
    ASSERT_TRUE(window->destroy().has_value());
  }
}

TEST_F(GtkWindowTest, InitScriptRunsBeforeThePageAndTheBridgeCannotBeReplaced) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  auto ready = wait_for("ready");
  ASSERT_TRUE(ready);
  // The page's script reads the mode while it loads, so "night" is there only if the init script
  // ran first.
  EXPECT_EQ(ready->at("args").at("mode"), "night");
  // The page has tried to null and delete window.q58 and to null the delivery function before it
  // made this report; both must still have their types.
  EXPECT_EQ(ready->at("args").at("q58Kept"), true);
}

// A capture the view would only refuse is not offered to the page at all.
TEST_F(GtkWindowTest, OffersThePageNoScreenCapture) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  auto ready = wait_for("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->at("args").at("capture"), false);
}

TEST_F(GtkWindowTest, InvokesReachTheHostWithoutTheTokenAndAnswersSettleThem) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  auto ready = wait_for("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->at("kind"), "invoke");
  EXPECT_TRUE(ready->at("id").is_number_integer());
  // The bridge's token is for the host's own check and must not be handed on to the code that
  // receives messages.
  EXPECT_FALSE(ready->contains("token"));
  EXPECT_EQ(ready->at("window"), "main");

  // The page invokes "answered" from the resolved promise of "ready", so its arrival shows that
  // the answer found the right call.
  answer(*window, *ready, true, "fine");
  auto answered = wait_for("answered");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->at("args"), (json{{"value", "fine"}}));

  emit(*window, "fail", nullptr);
  auto will_fail = wait_for("will-fail");
  ASSERT_TRUE(will_fail);
  EXPECT_EQ(will_fail->at("args"), json::object());  // arguments default to an empty object
  answer(*window, *will_fail, false, "unsupported");
  auto rejected = wait_for("rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->at("args"), (json{{"value", "unsupported"}}));
  // An answer to an id already settled, or never asked, changes nothing.
  answer(*window, *ready, false, "late");
  answer(*window, json{{"id", 4242}}, true, 1);
  // Sent after the two stray answers, so the pong shows that they were handled. The single
  // "rejected" counted below is the one from "will-fail"; had the late answer to "ready" counted,
  // there would be two.
  emit(*window, "ping", 1);
  ASSERT_TRUE(wait_for("pong"));
  EXPECT_EQ(with_cmd("rejected").size(), 1u);
}

TEST_F(GtkWindowTest, EventsReachEveryListenerAndNoneAfterUnlisten) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for("ready"));
  // Events arrive in order, so the pong proves the muted event was handled first.
  emit(*window, "muted", "unheard");
  // U+2028 and U+2029 are line ends to older script parsers; they must arrive as text.
  json payload = {{"text", "a\u2028b\u2029c </script>"}, {"n", 3}};
  // The page has two "ping" listeners and the first one throws. The pong comes from the second, so
  // it also shows that one failing listener does not keep the event from the next.
  emit(*window, "ping", payload);
  auto pong = wait_for("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("args").at("payload"), payload);
  EXPECT_TRUE(with_cmd("muted-heard").empty());
}

// The text must be exactly one JSON value. A text such as `1);alert(1` would end a call and start
// another if it were pasted into a script unchecked. The refusal is the return value, so the test
// need not wait for the page.
TEST_F(GtkWindowTest, PostToPageTakesOnlyJson) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  // Not UTF-8, a lone surrogate and a second value are no JSON text either.
  for (std::string_view text :
       {"alert(1)", "1);alert(1", "", "{\"kind\":\"event\"} + 1", "\"\xff\"", "\"\\ud800\"", "{} {}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(window->post_to_page(text).has_value());
  }
}

TEST_F(GtkWindowTest, MessagesWithoutTheTokenAreDropped) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for("ready"));
  emit(*window, "forge", nullptr);
  // The page posts its five forged messages first: no token, a wrong token, text that is not JSON,
  // an array, and an object instead of a string. "forge-done" goes out last through the real
  // bridge, so once it is here the others have been dealt with.
  ASSERT_TRUE(wait_for("forge-done"));
  EXPECT_TRUE(with_cmd("forged").empty());
}

TEST_F(GtkWindowTest, FramesOfAnotherOriginReachNothing) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for("ready"));
  emit(*window, "probe-frame", "srcdoc");
  // The frame reports after posting, so its posts were handled before the report arrives.
  auto said = wait_for("frame-said");
  ASSERT_TRUE(said);
  // The frame had the handler and posted through it, but never got the bridge or its token.
  EXPECT_EQ(said->at("args"), (json{{"handler", "object"}, {"bridge", "undefined"}}));
  EXPECT_TRUE(with_cmd("from-frame").empty());

  // A data: frame is refused before it loads: no second report comes, and nothing else does.
  emit(*window, "probe-frame", "data");
  // A passing test waits out the whole limit here, hence one second instead of the default.
  EXPECT_FALSE(wait_for("frame-said", 2, 1s));
  EXPECT_TRUE(with_cmd("from-frame").empty());
}

TEST_F(GtkWindowTest, MainFrameStaysOnTheProgramsOrigin) {
  // A loopback listener the refused navigation would have reached.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the system picks a free one; getsockname() below reads it back for the
  // url.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));

  auto window = build(spec());
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for("ready"));
  emit(*window, "navigate", url);
  bool connected = gtk_test::run_until(
      [&] {
        // The listener is non-blocking, so accept() returns -1 at once when nobody has connected.
        // A blocking one would stop the main context inside this condition, and the deadline with
        // it.
        int peer = accept(listener, nullptr, nullptr);
        if (peer >= 0) close(peer);
        return peer >= 0;
      },
      1s);
  close(listener);
  EXPECT_FALSE(connected);
  emit(*window, "ping", 1);
  auto pong = wait_for("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("args").at("href"), "q58app://localhost/");
  // Still one "ready": the page was neither replaced nor loaded again by the refused navigation.
  EXPECT_EQ(with_cmd("ready").size(), 1u);

  // Our own origin is a navigation like any other.
  files_["/other.html"] = {"<!doctype html><script src=\"/app.js\"></script>", "text/html"};
  emit(*window, "navigate", "q58app://localhost/other.html");
  // /other.html was added after the handlers were installed and is still served, since the lookup
  // happens on request. It loads the same script, which reports "ready" a second time.
  EXPECT_TRUE(wait_for("ready", 2));
}

TEST_F(GtkWindowTest, CloseAndDestroyRaiseTheirEvents) {
  struct Case {
    std::string_view name;
    bool from_title_bar;  // the delete event, else Window::close()
    bool prevent;
  };
  const Case cases[] = {
      {.name = "close kept", .from_title_bar = false, .prevent = true},
      {.name = "close allowed", .from_title_bar = false, .prevent = false},
      {.name = "title bar kept", .from_title_bar = true, .prevent = true},
      {.name = "title bar allowed", .from_title_bar = true, .prevent = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    found_while_destroyed_.reset();
    prevent_close_ = c.prevent;
    WindowSpec s = spec();
    s.visible = true;
    auto window = build(s);
    ASSERT_TRUE(window);
    if (c.from_title_bar)
      window->send_delete_event();
    else
      ASSERT_TRUE(window->close().has_value());
    // No loop turn lies between build() and here. The close request, and the destruction when
    // allowed, must therefore be raised inside the call, and no event from mapping the window can
    // come before them.
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front(), (std::pair<std::string, WindowEventKind>{"main", WindowEventKind::CloseRequested}));
    // The count becomes a bool: true for one or more Destroyed events.
    bool destroyed =
        std::ranges::count(events_, std::pair<std::string, WindowEventKind>{"main", WindowEventKind::Destroyed});
    EXPECT_EQ(destroyed, !c.prevent);
    if (c.prevent) {
      EXPECT_EQ(host_->find("main"), window);
      EXPECT_EQ(window->is_visible(), true);
      ASSERT_TRUE(window->destroy().has_value());
    } else {
      // An empty optional does not equal false, so this asks for both: the Destroyed event came,
      // and the window could no longer be found during it.
      EXPECT_EQ(found_while_destroyed_, false);
      EXPECT_EQ(host_->find("main"), nullptr);
      // The test's shared pointer keeps the object alive after its window is gone; calls on it
      // must answer with an error.
      EXPECT_FALSE(window->show().has_value());
      EXPECT_FALSE(window->post_to_page("{}").has_value());
    }
    EXPECT_EQ(host_->find("main"), nullptr);
  }
}

TEST_F(GtkWindowTest, SizesPositionsAndMonitorsInPhysicalPixels) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  // Not yet shown: the size it will ask for.
  EXPECT_EQ(window->outer_size(), (platform::PhysicalSize{800, 600}));
  EXPECT_EQ(window->is_visible(), false);
  auto monitor = window->current_monitor();
  ASSERT_TRUE(monitor.has_value());
  // Two layers: the outer one says whether the query worked, the inner one whether there is a
  // monitor.
  ASSERT_TRUE(monitor->has_value());
  // Xvfb's one screen, no panels.
  EXPECT_EQ(**monitor, (platform::MonitorArea{.position = {0, 0}, .size = {1920, 1080}, .scale = 1.0}));
  auto primary = window->primary_monitor();
  ASSERT_TRUE(primary.has_value());
  // A display need not name a primary monitor, so none is accepted; if there is one, it must be
  // the only screen.
  if (primary->has_value()) {
    EXPECT_EQ(**primary, **monitor);
  }

  ASSERT_TRUE(window->show().has_value());
  EXPECT_EQ(window->is_visible(), true);
  events_.clear();
  ASSERT_TRUE(window->set_outer_size({700, 650}).has_value());
  ASSERT_TRUE(window->set_outer_position({100, 50}).has_value());
  // The X server answers a resize later, so both the event and the new size are waited for.
  // events_ was cleared after show(), so an earlier Resized does not count.
  EXPECT_TRUE(gtk_test::run_until([&] {
    return std::ranges::count(events_, std::pair<std::string, WindowEventKind>{"main", WindowEventKind::Resized}) > 0 &&
           window->outer_size() == platform::PhysicalSize{700, 650};
  }));
  // The minimum size holds.
  ASSERT_TRUE(window->set_outer_size({100, 100}).has_value());
  // 100 by 100 lies below the minimum in spec(), so the window ends at 380 by 560.
  EXPECT_TRUE(gtk_test::run_until([&] { return window->outer_size() == platform::PhysicalSize{380, 560}; }));
  ASSERT_TRUE(window->hide().has_value());
  EXPECT_EQ(window->is_visible(), false);
  EXPECT_FALSE(window->set_icon("/nonexistent/icon.png").has_value());
  // Pictures: refused when there are none or their pixels do not fill their size.
  EXPECT_FALSE(window->set_icon_pictures({}).has_value());
  // Two by two pixels at four bytes each need 16 bytes; 15 is one short.
  const platform::TrayPicture short_one{.width = 2, .height = 2, .rgba = std::vector<std::uint8_t>(15, 0)};
  EXPECT_FALSE(window->set_icon_pictures(std::span(&short_one, 1)).has_value());
  const std::vector<platform::TrayPicture> set = {
      {.width = 16, .height = 16, .rgba = std::vector<std::uint8_t>(16 * 16 * 4, 200)},
      {.width = 32, .height = 32, .rgba = std::vector<std::uint8_t>(32 * 32 * 4, 100)}};
  EXPECT_TRUE(window->set_icon_pictures(set).has_value());
}

TEST_F(GtkWindowTest, MinimiseRaisesResizedWhereAWindowManagerIconifies) {
  WindowSpec s = spec();
  s.visible = true;
  auto window = build(s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(gtk_test::run_until([&] { return !events_.empty(); }));  // mapped
  // Drops the events of mapping the window, so that a Resized found later comes from minimising.
  events_.clear();
  ASSERT_TRUE(window->minimize().has_value());
  // Iconifying is the window manager's work; bare Xvfb has none and the window stays as it is.
  if (!gtk_test::run_until([&] { return window->is_minimized() == true; }, 1s))
    GTEST_SKIP() << "no window manager iconifies windows here";
  EXPECT_GT(std::ranges::count(events_, std::pair<std::string, WindowEventKind>{"main", WindowEventKind::Resized}), 0);
  ASSERT_TRUE(window->unminimize().has_value());
  EXPECT_TRUE(gtk_test::run_until([&] { return window->is_minimized() == false; }));
}

TEST_F(GtkWindowTest, ScreenshotShowsThePage) {
  WindowSpec s = spec();
  s.visible = true;
  auto window = build(s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for("ready"));
  std::filesystem::path folder = Q58_ARTEFACTS;
  std::filesystem::create_directories(folder);
  std::filesystem::path png = folder / "gtk-window.png";
  // A picture left by an earlier run must not pass for this one's.
  std::filesystem::remove(png);
  // Empty until the callback has run; then it holds success or the error.
  std::optional<std::expected<void, platform::ShellError>> saved;
  window->save_snapshot(png, [&](std::expected<void, platform::ShellError> result) { saved = result; });
  ASSERT_TRUE(gtk_test::run_until([&] { return saved.has_value(); }));
  ASSERT_TRUE(saved->has_value()) << saved->error().message;

  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  cairo_surface_flush(image);
  // Rows are `stride` bytes apart, which may be more than width times four. At 800 by 600 this is
  // the start of row 300, and the pixel read is number 400 in it.
  const unsigned char* row = cairo_image_surface_get_data(image) + (height / 2) * cairo_image_surface_get_stride(image);
  // Cairo keeps these pixels as native 32-bit words with red, green and blue in the low 24 bits,
  // so the top byte is masked off below. The value is copied before the surface, which owns the
  // memory, is destroyed.
  std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[width / 2];
  cairo_surface_destroy(image);
  // The page's own background, not the window's.
  EXPECT_EQ(pixel & 0xFFFFFF, 0x123456u) << fmt::format("{:06x}", pixel & 0xFFFFFF);
}

TEST_F(GtkWindowTest, ProcessFailuresReachTheHandlerAndReloadBringsThePageBack) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for("ready"));
  std::vector<std::pair<std::string, ProcessFailureKind>> failures;
  window->set_process_failed_handler([&](Window& w, ProcessFailureKind kind) {
    failures.emplace_back(w.label(), kind);
    return 0;
  });
  window->terminate_web_process();
  ASSERT_TRUE(gtk_test::run_until([&] { return !failures.empty(); }));
  EXPECT_EQ(failures.front(), (std::pair<std::string, ProcessFailureKind>{"main", ProcessFailure::RenderExited}));
  ASSERT_TRUE(window->reload().has_value());
  // Reloading runs the page's script from the start, so a second "ready" means the page lives
  // again.
  EXPECT_TRUE(wait_for("ready", 2));

  // Kinds WebKitGTK never raises come through the same handler.
  for (ProcessFailureKind kind :
       {ProcessFailureKind(ProcessFailure::BrowserExited), ProcessFailureKind(ProcessFailure::GpuExited),
        ProcessFailureKind(std::unexpected(static_cast<std::int32_t>(0x80004005)))}) {
    failures.clear();
    window->raise_process_failure(kind);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.front().second, kind);
  }
}

TEST_F(GtkWindowTest, AnAnswerMeantForThePageBeforeAReloadSettlesNothingOnTheNewOne) {
  auto window = build(spec());
  ASSERT_TRUE(window);
  auto before = wait_for("ready");
  ASSERT_TRUE(before);
  // The command is still running when the page goes.
  ASSERT_TRUE(window->reload().has_value());
  auto after = wait_for("ready", 2);
  ASSERT_TRUE(after);
  // Ids must not start over with each page, or the old answer would settle the new page's call.
  EXPECT_NE(before->at("id"), after->at("id"));

  // The stale answer goes first: had it settled the new call, the first "answered" would carry
  // "stale".
  answer(*window, *before, true, "stale");
  answer(*window, *after, true, "fresh");
  auto answered = wait_for("answered");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->at("args"), (json{{"value", "fresh"}}));
}

TEST_F(GtkWindowTest, RecordsWhatWebKitHasNoUseForAndHandsMessagesToEveryWindow) {
  auto main = build(spec("main"));
  auto other = build(spec("other"));
  ASSERT_TRUE(main && other);
  // The first window must stay registered under its label; a second build does not replace it.
  EXPECT_FALSE(host_->build(spec("main")).has_value());  // one window per label
  EXPECT_EQ(main->browser_args(), "--disable-features=msWebOOUI");
  EXPECT_TRUE(main->webview_visible());
  EXPECT_EQ(main->memory_level(), platform::MemoryLevel::Normal);
  ASSERT_TRUE(main->set_webview_visible(false).has_value());
  ASSERT_TRUE(main->set_memory_level(platform::MemoryLevel::Low).has_value());
  EXPECT_FALSE(main->webview_visible());
  EXPECT_EQ(main->memory_level(), platform::MemoryLevel::Low);

  std::vector<std::tuple<std::string, std::uint32_t, std::uintptr_t>> seen;
  main->set_message_hook([&](std::uint32_t m, std::uintptr_t f) { seen.emplace_back("main", m, f); });
  other->set_message_hook([&](std::uint32_t m, std::uintptr_t f) { seen.emplace_back("other", m, f); });
  host_->deliver_message(platform::kWmEndSession, 1);
  // The order in which windows get the message is not part of the check, so the records are sorted
  // before comparing.
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::uint32_t, std::uintptr_t>>{
                      {"main", platform::kWmEndSession, 1}, {"other", platform::kWmEndSession, 1}}));
}

}  // namespace
