/*
 * Runs the speed diagnosis command against a scripted world on loopback and checks its answer, its
 * progress events, its log line and its busy flag. DiagnosisEnv registers a ScriptedSpeedSources
 * with the command environment; a run asks that object for its SpeedEnv and its proxy access, and
 * the reply comes back through a promise. Answers are held against JSON fixtures by shape and
 * against the program contract by type. The hold flag, the download counter and the held timer are
 * shared by the test thread and the run: a test sets hold first, starts a run, waits for the
 * counter, then releases or cancels.
 */
#include "desktop/commands/speed_diagnosis.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json/json.hpp"
#include "desktop/commands/command_contract.hpp"
#include "desktop/model/contract.hpp"
#include "desktop/state/log_sink.hpp"
#include "fakes/recording_icmp.hpp"
#include "fakes/scripted_resolver.hpp"
#include "support/command_env.hpp"
#include "support/endless_sleep.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/net_failures.hpp"
#include "support/paths.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ordered = nlohmann::ordered_json;

// The text must be a valid address, since the parse result is dereferenced without a check; the
// callers here pass literals.
ip::Address addr(std::string_view text) { return *ip::parse_address(text); }
ip::SocketAddress at(std::string_view text, std::uint16_t port) { return {addr(text), port}; }

// The pauses between samples pass at once; a limit never runs out, so every answer arrives.
asio::awaitable<void> pauses_only(std::chrono::milliseconds delay) {
  // The bound itself counts as a pause: 200 ms returns without suspending, 201 ms goes to the
  // endless sleep.
  if (delay <= 200ms) co_return;
  co_await test_support::endless_sleep(delay);
}

// A world a run measures on loopback: the internet targets and the server on a listener, echoes
// and lookups scripted; the direct download can be held until the test lets it go.
struct ScriptedSpeedSources final : speed_diagnosis::SpeedSources {
  explicit ScriptedSpeedSources(runtime::Runtime& rt) : rt(rt) {
    // This scripted address is one of the keys env() maps onto the listener, so a connection to
    // the name ends on loopback.
    resolver->answer("search.example", std::vector<ip::SocketAddress>{at("192.0.2.10", 443)});
    resolver->ipv4("search.example", {});
    icmp->answer(addr("127.0.0.2"), {.ok = true, .ms = 3});
  }

  runtime::Runtime& rt;
  // The handler does nothing; the listener is wanted for its port, which env() gives to three
  // destinations.
  test_support::LoopbackListener listener{[](int) {}};
  std::shared_ptr<fakes::RecordingIcmp> icmp = std::make_shared<fakes::RecordingIcmp>();
  std::shared_ptr<fakes::ScriptedResolver> resolver = std::make_shared<fakes::ScriptedResolver>();
  std::optional<engine::ProxyAccess> access;
  std::optional<tcp_tuning::TcpAutotuning> tuning = tcp_tuning::TcpAutotuning::normal;
  // Read through `this` when a query runs, so a test may replace it at any point before the run
  // starts.
  std::function<net::TimedQuery(const dns::DnsServer&)> dns = [](const dns::DnsServer&) -> net::TimedQuery {
    return 21u;
  };
  std::atomic<bool> hold{false};
  std::atomic<int> downloads_started{0};
  std::mutex mutex;
  // Shared because the waiting download, this field and the cancel posted by release() each need
  // the timer alive. Guarded by the mutex.
  std::shared_ptr<asio::steady_timer> held;

  // Lets a held download finish with a normal answer. The cancel is posted to the timer's own
  // executor because a steady_timer must not be used from two threads at once, and the posted
  // lambda carries its own reference.
  void release() {
    std::lock_guard lock(mutex);
    if (held) asio::post(held->get_executor(), [t = held] { t->cancel(); });
    // Without this the next run would stop at a new 24-hour timer.
    hold = false;
  }

  // The lambdas below keep a bare `this`, so this object has to outlive the returned env and the
  // runs that use it.
  measurements::SpeedEnv env() override {
    measurements::SpeedEnv e;
    net::Destinations destinations{.map = {}, .names = {}, .loopback_only = true};
    // Keys are the address and port a probe asks for, values are where it really goes. The three
    // stand for the resolved test domain, the second internet target and the address of the
    // location "de".
    destinations.map["192.0.2.10:443"] = at("127.0.0.1", listener.port());
    destinations.map["198.51.100.1:443"] = at("127.0.0.1", listener.port());
    destinations.map["203.0.113.5:443"] = at("127.0.0.1", listener.port());
    // The gateway's echoes reach the fake on loopback.
    destinations.map["192.0.2.1:0"] = at("127.0.0.2", 0);
    e.net = {.rt = &rt,
             .icmp = icmp,
             .resolver = resolver,
             .destinations = destinations,
             .clock = std::make_shared<platform::ManualClock>(),
             .sleep = pauses_only};
    // A coroutine lambda's capture lives in the closure and not in the coroutine's frame, so the
    // stored function must stay alive while a query is pending. The same holds for the capturing
    // coroutines below.
    const auto query = [this](dns::DnsServer s) -> asio::awaitable<net::TimedQuery> { co_return dns(s); };
    e.dns = {.timed = query, .check = query, .text_of = [](const dns::DnsServer& s) { return s.host; }};
    e.tunnel = [](net::ProbeRequest) -> asio::awaitable<net::ProbeOutcome> {
      co_return net::ProbeOutcome{.ok = true, .ms = 120};
    };
    e.gateway = [] { return std::optional(addr("192.0.2.1")); };
    e.autotuning = [this]() -> asio::awaitable<std::optional<tcp_tuning::TcpAutotuning>> { co_return tuning; };
    // Both arguments are ignored, so a direct download and one through the proxy bring the same
    // sample.
    e.download = [this](std::optional<net::LocalProxy>,
                        std::vector<std::string>) -> asio::awaitable<speedtest::DownloadSample> {
      const auto executor = co_await asio::this_coro::executor;
      std::shared_ptr<asio::steady_timer> timer;
      {
        // Counted only once the timer is in place: a release after the count always finds it.
        std::lock_guard lock(mutex);
        // The timer takes the executor of the running coroutine, so its wait resumes where the run
        // lives. A day is long enough that in a test it ends by a cancel, from release() or from
        // the cancelled task.
        if (hold) held = timer = std::make_shared<asio::steady_timer>(executor, std::chrono::hours(24));
        ++downloads_started;
      }
      if (timer) {
        boost::system::error_code ignored;
        // The wait ends with operation_aborted for a release as well as for a cancelled task.
        // Keeping the error in `ignored` stops it from throwing, so the two can be told apart
        // below.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // A cancelled task ends here, not with an answer.
        auto state = co_await asio::this_coro::cancellation_state;
        // After release() the timer alone was cancelled and the state is none, so the sample is
        // returned; after a terminal signal to the coroutine the state is set and the download
        // throws.
        if (state.cancelled() != asio::cancellation_type::none)
          throw boost::system::system_error(asio::error::operation_aborted);
      }
      // The rate is in bits: 92'400'000 is the 92.4 Мбит/с of the log line, and 46'200'000 bytes
      // at that rate take 4 seconds.
      co_return speedtest::DownloadSample{.host = "speed.example",
                                          .bps = 92'400'000,
                                          .bytes = 46'200'000,
                                          .error = std::nullopt,
                                          .url = "https://speed.example/f"};
    };
    e.endpoints.test_domain = "search.example";
    // One target goes through the resolver and one is already an address; the destinations map
    // leads both to the listener.
    e.endpoints.internet = {{"search.example", 443}, {"198.51.100.1", 443}};
    e.endpoints.tunnel_url = "http://probe.example/generate_204";
    e.endpoints.downloads = {"https://speed.example/f"};
    return e;
  }

  asio::awaitable<std::optional<engine::ProxyAccess>> proxy_access() override { co_return access; }
};

Node location(std::string id, std::string name, std::string address) {
  Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.protocol = "vless";
  n.transport = "tcp";
  n.address = std::move(address);
  n.port = 443;
  return n;
}

struct DiagnosisEnv : tests::CommandEnv {
  std::shared_ptr<ScriptedSpeedSources> sources = std::make_shared<ScriptedSpeedSources>(rt);

  DiagnosisEnv() {
    (void)handle->manage<speed_diagnosis::SpeedSources>(sources);
    // The flag in the first name has to come back unchanged as nodeName in the report.
    app->profile.write()->nodes = {location("de", "\U0001F1E9\U0001F1EA Germany", "203.0.113.5"),
                                   location("nl", "Netherlands", "203.0.113.6")};
    auto settings = app->settings.write();
    settings->selected = "de";
    // The same address is expected as the server of dnsDirect in the disconnected case.
    settings->dns.direct = "198.51.100.53";
  }

  // Returns without waiting for the answer, so a test can act while the run is going. The
  // responder shares ownership of the promise, which therefore lives on after this function
  // returns; a second answer would make set_value throw.
  std::future<invoke::Answer> start() {
    auto answer = std::make_shared<std::promise<invoke::Answer>>();
    auto future = answer->get_future();
    invoke::Responder responder([answer](invoke::Answer a) { answer->set_value(std::move(a)); });
    EXPECT_TRUE(commands::invoke_handler(context(), {"diagnose_speed", json::Value::object(), std::move(responder)}));
    return future;
  }

  // The recorded events pile up over the life of the environment: one full run leaves 7, two leave
  // 14.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == "speed-diag-progress") out.push_back(e.payload);
    return out;
  }

  std::vector<std::string> app_log() const {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock())
      if (e.source == "app") out.push_back(e.text);
    return out;
  }
};

// The ordered type keeps the members as written, which the key order comparison needs. A file that
// can't be read gives empty text, and parsing that throws.
Ordered fixture(std::string_view name) {
  std::ifstream file(test_support::fixtures_dir() + "/../../ui/tests/fixtures/" + std::string(name));
  std::stringstream text;
  text << file.rdbuf();
  return Ordered::parse(text.str());
}

// The same keys in the same order at every level, and values of the same kind; a null on either
// side is left to the contract, which says where a member may be null.
void expect_same_shape(const Ordered& ours, const Ordered& theirs, const std::string& path) {
  SCOPED_TRACE(path);
  if (ours.is_null() || theirs.is_null()) return;
  // Integers and fractions are one kind, so 3 against 2.5 passes while 3 against "3" fails.
  const auto kind = [](const Ordered& v) { return v.is_number() ? std::string("number") : std::string(v.type_name()); };
  ASSERT_EQ(kind(ours), kind(theirs));
  if (ours.is_object()) {
    std::vector<std::string> a, b;
    for (const auto& [k, v] : ours.items()) a.push_back(k);
    for (const auto& [k, v] : theirs.items()) b.push_back(k);
    // Besides checking the order, this stops before the loop indexes `theirs` with a key it lacks.
    // An ASSERT leaves just this call, so the caller still goes on to its next member.
    ASSERT_EQ(a, b);
    for (const auto& k : a) expect_same_shape(ours[k], theirs[k], path + "." + k);
  } else if (ours.is_array()) {
    // Lengths may differ. With three items of ours against two in the fixture, the third is
    // compared with the fixture's last; an empty fixture array compares nothing.
    for (std::size_t i = 0; i < ours.size() && !theirs.empty(); ++i)
      expect_same_shape(ours[i], theirs[std::min(i, theirs.size() - 1)], path + "[" + std::to_string(i) + "]");
  }
}

void expect_fits(const std::string& text, std::string_view type) {
  // Built on the first call and reused by the later ones.
  static const contract::Contract program = commands::program_contract();
  const auto done = contract::check(json::Value::parse(text), type, program);
  EXPECT_TRUE(done) << done.error() << "\n" << text;
}

engine::ProxyAccess system_proxy_engine() {
  engine::ProxyAccess access;
  access.socksPort = 10808;
  access.tun = false;
  return access;
}

// One run without a connection and one with it, each in its own environment so that events and log
// lines do not mix.
TEST(DiagnoseSpeed, TheAnswersAndTheProgressHaveTheShapesTheInterfaceReads) {
  struct Case {
    std::string_view fixture;
    bool connected;
  };
  const Case cases[] = {{"diagnose_speed-disconnected.json", false}, {"diagnose_speed-tcp-window-policy.json", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    DiagnosisEnv env;
    if (c.connected) {
      // Being connected takes the proxy access as well as the status and node id in the runtime
      // state.
      env.sources->access = system_proxy_engine();
      env.sources->tuning = tcp_tuning::TcpAutotuning::disabled_by_policy;
      env.app->runtime->connection_status.write()->status = connection_status::ConnectionState::connected;
      env.app->runtime->connection_status.write()->nodeId = "de";
    } else {
      // The failing lookup must reach the report as a null time with this error text.
      env.sources->dns = [](const dns::DnsServer&) -> net::TimedQuery {
        return std::unexpected(test_support::net_error_of("i/o timeout"));
      };
      env.app->settings.write()->dns.autoSwitch = false;
    }
    const invoke::Answer got = env.start().get();
    ASSERT_TRUE(got.has_value()) << got.error();
    expect_fits(*got, "SpeedReport");
    const Ordered ours = Ordered::parse(*got);
    // Shapes only; the values that matter are pinned one by one below.
    expect_same_shape(ours, fixture(c.fixture), "");
    EXPECT_EQ(ours["measurements"]["connected"], c.connected);
    EXPECT_EQ(ours["measurements"]["nodeName"], "\U0001F1E9\U0001F1EA Germany");
    EXPECT_EQ(ours["measurements"]["gateway"], "192.0.2.1");
    EXPECT_EQ(ours["measurements"]["tunnel"].is_null(), !c.connected);
    EXPECT_EQ(ours["measurements"]["downloadVpn"].is_null(), !c.connected);
    if (!c.connected) {
      EXPECT_EQ(ours["measurements"]["dnsDirect"],
                Ordered::parse(R"({"server":"198.51.100.53","ms":null,"error":"i/o timeout"})"));
    } else {
      EXPECT_EQ(ours["measurements"]["tcpWindow"], "disabled_by_policy");
    }

    const std::vector<std::string> progress = env.progress();
    // The count is 7 without a connection too: the download_vpn step is still reported although
    // downloadVpn is null.
    ASSERT_EQ(progress.size(), 7u);
    const Ordered events = fixture("speed-diag-progress-disconnected.json");
    for (std::size_t i = 0; i < progress.size(); ++i) {
      expect_fits(progress[i], "SpeedDiagProgress");
      const Ordered event = Ordered::parse(progress[i]);
      expect_same_shape(event, events[0], "event");
      // Steps are counted from one, so the event at index 0 carries 1 and the last carries 7.
      EXPECT_EQ(event["done"], i + 1);
      EXPECT_EQ(event["total"], 7);
    }
    // The two downloads come last and in this order; the names of the five steps before them are
    // not pinned.
    EXPECT_EQ(Ordered::parse(progress[5])["step"], "download_direct");
    EXPECT_EQ(Ordered::parse(progress[6])["step"], "download_vpn");

    const std::string verdict = ours["verdict"]["primary"].get<std::string>();
    const std::string vpn = c.connected ? "92.4 Мбит/с" : "—";
    // Comparing the whole list also proves that a run writes a single "app" line.
    EXPECT_EQ(env.app_log(),
              std::vector<std::string>{"Почему медленно: " + verdict + ", прямо 92.4 Мбит/с / VPN " + vpn + " (0 мс)"});
  }
}

TEST(DiagnoseSpeed, ASecondRunWhileOneGoesIsBusyAndTheFirstGoesOn) {
  DiagnosisEnv env;
  env.sources->hold = true;
  auto first = env.start();
  // Once the download has been counted, the first run is known to be held midway, so the second
  // call surely meets it.
  ASSERT_TRUE(test_support::eventually([&] { return env.sources->downloads_started.load() == 1; }));
  // This get() returns while the first run is still held, so the refusal does not wait for it.
  EXPECT_EQ(env.start().get(),
            invoke::Answer(std::unexpected(std::string(R"({"code":"speed_diag_busy","message":""})"))));
  env.sources->release();
  const invoke::Answer answered = first.get();
  ASSERT_TRUE(answered.has_value()) << answered.error();
  // The refused call measured nothing and left the flag to the run that held it.
  EXPECT_EQ(env.progress().size(), 7u);
  // After the answer a new run goes as usual.
  const invoke::Answer again = env.start().get();
  EXPECT_TRUE(again.has_value()) << again.error();
  // 7 from the first run and 7 from this one; the refused call adds none.
  EXPECT_EQ(env.progress().size(), 14u);
}

// Spawns the command on a context of its own, so that the signal is emitted on the same thread
// that runs the coroutine.
TEST(DiagnoseSpeed, ACancelledRunLeavesTheNextOneFree) {
  DiagnosisEnv env;
  env.sources->hold = true;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::atomic<bool> ended{false};
  asio::co_spawn(
      io, commands::diagnose_speed(env.context()),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, invoke::Answer) { ended = true; }));
  while (env.sources->downloads_started.load() == 0) {
    io.poll();
    // A poll that finds no work left stops the context, and a stopped context runs nothing until
    // it is restarted.
    io.restart();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(env.app->speed_diag_running.load());
  // The slot was bound to the completion handler, and co_spawn passes the signal on to the
  // coroutine. The handlers this makes ready run in the polls that follow.
  cancel.emit(asio::cancellation_type::terminal);
  while (!ended) {
    io.poll();
    io.restart();
  }
  // A run that ends by cancellation must clear the flag as well, or later calls would be refused
  // as busy.
  EXPECT_FALSE(env.app->speed_diag_running.load());
  env.sources->hold = false;
  const invoke::Answer again = env.start().get();
  EXPECT_TRUE(again.has_value()) << again.error();
  // The held timer belongs to this test's context, which goes first.
  std::lock_guard lock(env.sources->mutex);
  env.sources->held.reset();
}

}  // namespace
