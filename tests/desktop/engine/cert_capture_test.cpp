/*
 * Fetches TLS certificates from loopback servers and checks how they are captured and then pinned.
 * A test fills the network hooks it cares about, and the others fall through to the program's own
 * network or to a real handshake. The first tests cover a single handshake, name resolution, time
 * limits and several targets at once. The fixture further down puts the same capture behind
 * verify_pin and follows the result into the pin file, the published digests and the back-off.
 * Where time is manual, the test polls its own io_context, which must outlive the runtime whose
 * jobs post to it.
 */
#include "desktop/engine/cert_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/net/net_sockets.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "desktop/state/app_state.hpp"
#include "fakes/scripted_resolver.hpp"
#include "support/dns_server.hpp"
#include "support/eventually.hpp"
#include "support/https_server.hpp"
#include "support/manual_sleeper.hpp"
#include "support/real_limit.hpp"
#include "support/run_task.hpp"
#include "support/silent_peer.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::HttpsServer;
using Signer = HttpsServer::Signer;

ip::SocketAddress loopback(std::uint16_t port) { return {*ip::parse_address("127.0.0.1"), port}; }

// The address is in a range reserved for documentation, so no answer is to be expected from it.
// Tests passing this server either script the lookup or use an IP literal as the target.
dns::DnsServer resolver() {
  dns::DnsServer server;
  server.host = "192.0.2.53";
  return server;
}

// A system resolver answering through a function of the test: its address, or nothing.
struct ResolverFn final : net::SystemResolver {
  explicit ResolverFn(std::function<std::optional<ip::SocketAddress>(const std::string&, std::uint16_t)> fn)
      : fn(std::move(fn)) {}
  std::expected<std::vector<ip::SocketAddress>, std::string> resolve(const std::string& host,
                                                                     std::uint16_t port) const override {
    const auto one = fn(host, port);
    // Finding nothing is reported as a successful, empty list and not as an error.
    if (!one) return std::vector<ip::SocketAddress>{};
    return std::vector<ip::SocketAddress>{*one};
  }
  // Fails with code 2 for every name; only resolve is scripted.
  std::expected<void, int> find_ipv4(const std::string&) const override { return std::unexpected(2); }
  std::function<std::optional<ip::SocketAddress>(const std::string&, std::uint16_t)> fn;
};

// The capture's network as a test scripts it; what it leaves empty is the program's own, the
// handshake trusting `ca_file` alone when given. Left empty, the handshake and the capture's
// limits take the real limit: loopback answers come at once, though a busy machine may take
// seconds over a handshake.
struct ScriptedNet final : engine::CaptureNet, std::enable_shared_from_this<ScriptedNet> {
  // The program's own network is built up front, so any hook left empty has something to fall
  // through to.
  explicit ScriptedNet(runtime::Runtime& rt) : rt(rt), program(engine::system_capture_net(rt)) {}

  net::DnsLookup lookup_with;
  std::function<std::optional<ip::SocketAddress>(const std::string&, std::uint16_t)> resolve_with;
  std::shared_ptr<const net::SystemResolver> resolver_with;
  std::function<engine::CapturedCertificate(const ip::SocketAddress&, const certpin::PinTarget&)> handshake_with;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep_with;
  std::optional<std::string> ca_file;

  net::DnsLookup lookup() override { return lookup_with ? lookup_with : program->lookup(); }
  // A whole resolver takes precedence over a single function, and with neither set the program's
  // resolver is used. The function is wrapped anew on each call, so changing resolve_with affects
  // later calls.
  std::shared_ptr<const net::SystemResolver> system_resolver() override {
    if (resolver_with) return resolver_with;
    if (!resolve_with) return program->system_resolver();
    return std::make_shared<ResolverFn>(resolve_with);
  }
  engine::CapturedCertificate handshake(const ip::SocketAddress& to, const certpin::PinTarget& target,
                                        std::stop_token stop) override {
    // A scripted handshake does not receive the stop token, so the capture cannot interrupt it. A
    // script that blocks must be released by the test itself, whereas the real handshake below is
    // given the token.
    if (handshake_with) return handshake_with(to, target);
    return engine::fetch_certificate(to, target.serverName, test_support::kRealLimit, ca_file, stop);
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    // Only a scripted sleep sees the delay asked for. The awaitable can be moved but not copied,
    // so it is kept in a local and moved into the await.
    auto waiting = sleep_with ? sleep_with(delay) : runtime::timer_sleep(test_support::kRealLimit);
    co_await std::move(waiting);
  }
  // The returned environment shares ownership of this object, which keeps the hooks alive while a
  // capture runs. That works only if the object is already held by a shared_ptr, as capture_env
  // arranges; otherwise shared_from_this throws. The runtime is passed as a plain pointer and must
  // outlive the capture.
  engine::CaptureEnv capture() { return {.rt = &rt, .net = shared_from_this()}; }

  runtime::Runtime& rt;
  std::shared_ptr<engine::CaptureNet> program;
};

// An empty lookup means the program's own, and a missing authority file means that the handshake
// trusts the system's roots.
std::shared_ptr<ScriptedNet> capture_env(runtime::Runtime& rt, net::DnsLookup lookup,
                                         std::optional<std::string> ca_file) {
  auto net = std::make_shared<ScriptedNet>(rt);
  net->lookup_with = std::move(lookup);
  net->ca_file = std::move(ca_file);
  return net;
}

// A port that nothing listens on: taken from the system and given back at once.
std::uint16_t closed_port() {
  auto socket = net::bind_local_listener("127.0.0.1", 0);
  return *net::local_port(*socket);
}

TEST(CertCapture, HandshakeValidatesThenRetriesWithoutValidation) {
  test_support::TempDir dir;
  HttpsServer ca_server(dir.path());
  test_support::TempDir other_dir;  // its own authority file must not replace ca_server's
  HttpsServer self_signed(other_dir.path());
  self_signed.use_certificate(Signer::self_signed);
  // Failed validation is no reason to lose the certificate: each row expects the server's exact
  // bytes, and `validated` alone tells whether the first, checking attempt succeeded.
  struct Case {
    std::string_view name;
    HttpsServer* server;
    std::string server_name;
    bool validated;
  };
  const Case cases[] = {
      {"test authority, right name", &ca_server, "localhost", true},
      {"test authority, an address the certificate names", &ca_server, "127.0.0.1", true},
      {"test authority, another name", &ca_server, "other.example", false},
      {"self-signed", &self_signed, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row trusts the authority of ca_server, including the self-signed one, whose own server
    // wrote a different authority file.
    const auto got = engine::fetch_certificate(loopback(c.server->port()), c.server_name, test_support::kRealLimit,
                                               ca_server.ca_file());
    ASSERT_TRUE(got.der.has_value());
    EXPECT_EQ(*got.der, c.server->certificate_der());
    EXPECT_EQ(got.validated, c.validated);
  }
  // Without the test authority even its own server is not validated: the system's roots do
  // not hold it.
  const auto system_roots =
      engine::fetch_certificate(loopback(ca_server.port()), "localhost", test_support::kRealLimit, std::nullopt);
  EXPECT_FALSE(system_roots.validated);
  EXPECT_EQ(system_roots.der, ca_server.certificate_der());
}

TEST(CertCapture, NothingListeningGivesNoCertificate) {
  // The whole value is compared, so a refused connection must leave both the certificate empty and
  // the validated flag false.
  EXPECT_EQ(engine::fetch_certificate(loopback(closed_port()), "localhost", 1s, std::nullopt),
            engine::CapturedCertificate{});
}

// A lookup that answers a fixed list at once and counts its calls.
struct FixedLookup {
  std::vector<ip::Address> answer;
  // The counter is shared, so calls made through a returned function show up in the object the
  // test still holds.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  net::DnsLookup lookup() const {
    // The answer and the counter are captured by value because the function may outlive its
    // FixedLookup, as in `FixedLookup{}.lookup()`. The coroutine reads them from the closure,
    // which must therefore live until the coroutine ends.
    return [answer = answer, calls = calls](dns::DnsServer, std::string, bool want_v6,
                                            std::chrono::milliseconds) -> asio::awaitable<std::vector<ip::Address>> {
      EXPECT_FALSE(want_v6);  // A records only
      ++*calls;
      co_return answer;
    };
  }
};

TEST(CertCapture, NamesResolveThroughTheResolverThenTheSystem) {
  test_support::TempDir dir;
  HttpsServer server(dir.path());
  runtime::Runtime rt(1, 2);
  const auto home = *ip::parse_address("127.0.0.1");
  struct Case {
    std::string_view name;
    std::vector<ip::Address> lookup_answer;
    std::optional<ip::SocketAddress> system_answer;
    bool captured;
  };
  // The rows walk the fallback: an answer from the lookup is enough, an empty one leads to the
  // system resolver, and two empty ones give no certificate.
  const Case cases[] = {
      {"through the resolver", {home}, std::nullopt, true},
      {"resolver empty, system answers", {}, loopback(server.port()), true},
      {"neither", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedLookup lookup{c.lookup_answer};
    auto system_calls = std::make_shared<std::atomic<int>>(0);
    auto env = capture_env(rt, lookup.lookup(), server.ca_file());
    env->resolve_with = [answer = c.system_answer, system_calls](const std::string& host, std::uint16_t port) {
      ++*system_calls;
      EXPECT_EQ(host, "pin.example");
      EXPECT_EQ(port, 0);  // the port of the target below, carried to the system resolver
      return answer;
    };
    // Port 0 as the target's port; the handshake goes to the server's port.
    env->handshake_with = [&server](const ip::SocketAddress& to, const certpin::PinTarget& t) {
      EXPECT_EQ(to.address, *ip::parse_address("127.0.0.1"));
      return engine::fetch_certificate(loopback(server.port()), t.serverName, test_support::kRealLimit,
                                       server.ca_file());
    };
    const certpin::PinTarget target{.key = "k", .address = "pin.example", .serverName = "localhost", .port = 0};
    const auto got = test_support::run_task(engine::capture_one(env->capture(), target, resolver()));
    EXPECT_EQ(got.der.has_value(), c.captured);
    EXPECT_EQ(*lookup.calls, 1);
    // The system resolver is a fallback, not a parallel question: it is asked 0 times in the first
    // row and once in each of the other two, even when it has nothing to give.
    EXPECT_EQ(*system_calls, c.lookup_answer.empty() ? 1 : 0);
  }
}

TEST(CertCapture, TheSystemResolversFirstAddressIsTheOneDialled) {
  runtime::Runtime rt(1, 2);
  auto system = std::make_shared<fakes::ScriptedResolver>();
  // The IPv6 address comes first on purpose: a capture that preferred IPv4, or tried each address
  // in turn, would leave a different list in `dialled`.
  system->answer("pin.example", std::vector<ip::SocketAddress>{{*ip::parse_address("2001:db8::5"), 443},
                                                               {*ip::parse_address("192.0.2.5"), 443}});
  auto env = capture_env(rt, FixedLookup{}.lookup(), std::nullopt);
  env->resolver_with = system;
  std::vector<ip::SocketAddress> dialled;
  env->handshake_with = [&dialled](const ip::SocketAddress& to, const certpin::PinTarget&) {
    dialled.push_back(to);
    // One arbitrary byte stands for a certificate. The capture passes it on without parsing it, so
    // the handshake counts as successful and no other address is needed.
    return engine::CapturedCertificate{std::vector<std::uint8_t>{1}, false};
  };
  const certpin::PinTarget target{.key = "k", .address = "pin.example", .serverName = "s", .port = 443};
  EXPECT_TRUE(test_support::run_task(engine::capture_one(env->capture(), target, resolver())).der.has_value());
  EXPECT_EQ(dialled, (std::vector<ip::SocketAddress>{{*ip::parse_address("2001:db8::5"), 443}}));
  EXPECT_EQ(system->questions(), (std::vector<fakes::ScriptedResolver::Question>{{"pin.example", 443}}));
}

// The program gives no lookup of its own: names go to the resolver through the DNS exchange.
TEST(CertCapture, WithoutALookupNamesAreAskedOfTheResolver) {
  test_support::TempDir dir;
  HttpsServer server(dir.path());
  test_support::ScriptedDnsServer dns;
  // Type 1 is the DNS record type A. No other type is scripted, and the count at the end shows
  // that no AAAA question was sent.
  dns.answer("pin.example", 1, test_support::DnsAnswer::of({"127.0.0.1"}));
  runtime::Runtime rt(1, 2);
  // The empty lookup falls through to the program's network, which is the path under test.
  auto env = capture_env(rt, {}, server.ca_file());
  env->resolve_with = [](const std::string&, std::uint16_t) -> std::optional<ip::SocketAddress> {
    ADD_FAILURE() << "system resolver asked";
    return std::nullopt;
  };
  const certpin::PinTarget target{
      .key = "k", .address = "pin.example", .serverName = "localhost", .port = server.port()};
  // The resolver is the scripted server itself, reached over UDP on its loopback port, so the
  // question really crosses a socket.
  const dns::DnsServer udp_resolver{"127.0.0.1", "", dns.port(), dns::DnsKind::udp};
  const auto got = test_support::run_task(engine::capture_one(env->capture(), target, udp_resolver));
  EXPECT_EQ(got, (engine::CapturedCertificate{server.certificate_der(), true}));
  ASSERT_EQ(dns.questions().size(), 1u);  // A only
  EXPECT_EQ(dns.questions()[0].name, "pin.example");
  EXPECT_EQ(dns.questions()[0].type, 1);
}

TEST(CertCapture, AnIpLiteralIsNotLookedUp) {
  test_support::TempDir dir;
  HttpsServer server(dir.path());
  runtime::Runtime rt(1, 2);
  // The default answer is empty. If the literal were looked up after all, the counter would show
  // it and the system resolver would be asked next, which fails the test.
  FixedLookup lookup;
  auto env = capture_env(rt, lookup.lookup(), server.ca_file());
  env->resolve_with = [](const std::string&, std::uint16_t) -> std::optional<ip::SocketAddress> {
    ADD_FAILURE() << "system resolver asked";
    return std::nullopt;
  };
  const certpin::PinTarget target{.key = "k", .address = "127.0.0.1", .serverName = "localhost", .port = server.port()};
  const auto got = test_support::run_task(engine::capture_one(env->capture(), target, resolver()));
  EXPECT_TRUE(got.validated);
  EXPECT_EQ(*lookup.calls, 0);
}

// A blocking job that holds its thread until released.
struct Gate {
  std::promise<void> open;
  // A shared future lets several blocked jobs wait for the same release, each with its own copy.
  // It is initialised from the promise, so it has to be declared after it.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(CertCapture, EachWaitEndsAtItsLimitOnTheTestClock) {
  auto clock = std::make_shared<platform::ManualClock>();
  test_support::ManualSleeper sleeper(clock);
  // Each case's context outlives the runtime: a released job still posts its result back to it.
  std::list<asio::io_context> ios;
  runtime::Runtime rt(1, 2);
  Gate gate;
  auto env = capture_env(rt, {}, std::nullopt);
  env->sleep_with = sleeper.sleep();
  // The resolver's lookup never answers; the system resolver and the handshake hang.
  env->lookup_with = [](dns::DnsServer, std::string, bool,
                        std::chrono::milliseconds) -> asio::awaitable<std::vector<ip::Address>> {
    // A timer set to the largest time point never fires, so this lookup stays suspended until it
    // is cancelled from outside.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto waiting = forever.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    co_return std::vector<ip::Address>{};
  };
  env->resolve_with = [opened = gate.opened](const std::string&, std::uint16_t) -> std::optional<ip::SocketAddress> {
    // This blocks the thread it runs on, and moving the manual clock does not wake it. The capture
    // has to give up waiting while the job itself is still stuck.
    opened.wait();
    return loopback(443);
  };
  env->handshake_with = [opened = gate.opened](const ip::SocketAddress&, const certpin::PinTarget&) {
    opened.wait();
    return engine::CapturedCertificate{std::vector<std::uint8_t>{1}, false};
  };
  struct Case {
    std::string_view name;
    std::string address;
    std::chrono::milliseconds limit;  // when the capture gives up
  };
  // Both rows end at 3000 ms by different sums: the name spends 1500 ms on the lookup and 1500 ms
  // on the system resolver, and never reaches a handshake, while the literal skips both and spends
  // 3000 ms on the handshake.
  const Case cases[] = {
      {"name: 1.5 s for each resolver", "pin.example", 3000ms},
      {"literal: 3 s for the handshake", "192.0.2.9", 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A list never moves its elements, so this reference and the jobs still tied to earlier
    // contexts stay valid as cases are added.
    asio::io_context& io = ios.emplace_back();
    const certpin::PinTarget target{.key = "k", .address = c.address, .serverName = "s", .port = 443};
    auto future = asio::co_spawn(io, engine::capture_one(env->capture(), target, resolver()), asio::use_future);
    // poll runs only what is ready and never blocks. A context that runs out of work becomes
    // stopped and would ignore later handlers, so it is restarted after each round.
    auto poll = [&] {
      io.poll();
      io.restart();
    };
    // The clock is taken to 2900 ms, where the capture must still be waiting, and then by 100 ms
    // to exactly 3000 ms, where it must have finished. This catches a limit that is too short as
    // well as one that is too long.
    sleeper.advance(c.limit - 100ms, poll);
    EXPECT_NE(future.wait_for(0s), std::future_status::ready);
    sleeper.advance(100ms, poll);
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get(), engine::CapturedCertificate{});
  }
  // The gate must open before the join: the jobs left over from both cases are still waiting on
  // it, and joining first would wait for them forever.
  gate.open.set_value();
  rt.join();
}

TEST(CertCapture, AHandshakePastItsLimitIsClosedAndNotTriedAgain) {
  test_support::SilentPeer silent;  // takes the connection, never answers the client's hello
  auto clock = std::make_shared<platform::ManualClock>();
  test_support::ManualSleeper sleeper(clock);
  asio::io_context io;  // outlives the runtime: the stopped job still posts its result to it
  runtime::Runtime rt(1, 2);
  auto env = capture_env(rt, {}, std::nullopt);
  env->sleep_with = sleeper.sleep();
  const certpin::PinTarget target{.key = "k", .address = "127.0.0.1", .serverName = "localhost", .port = silent.port()};
  auto future = asio::co_spawn(io, engine::capture_one(env->capture(), target, resolver()), asio::use_future);
  auto poll = [&] {
    io.poll();
    io.restart();
  };
  // The first poll starts the coroutine, which hands the handshake to a blocking thread. The clock
  // may move only once the peer has accepted the connection; otherwise the limit could pass before
  // there is any connection to close.
  poll();
  ASSERT_TRUE(test_support::eventually([&] { return silent.accepted() == 1; }));
  sleeper.advance(engine::kHandshakeTimeout, poll);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get(), engine::CapturedCertificate{});
  // The server sees the connection end, and the blocking job is over without a second attempt.
  EXPECT_TRUE(test_support::eventually([&] { return silent.ended() == 1; }));
  // The count is read after the join because only then can the job no longer open a second
  // connection.
  rt.join();
  EXPECT_EQ(silent.accepted(), 1);
}

TEST(CertCapture, AllTargetsAtOnceInTheirOrder) {
  test_support::TempDir dir;
  HttpsServer ca_server(dir.path());
  test_support::TempDir other_dir;  // its own authority file must not replace ca_server's
  HttpsServer self_signed(other_dir.path());
  self_signed.use_certificate(Signer::self_signed);
  runtime::Runtime rt(1, 4);
  auto env = capture_env(rt, {}, ca_server.ca_file());
  // The first and last servers have different certificates and the middle port is closed, so a
  // swapped order, or a failure that spoils its neighbours, would show in the results.
  const std::vector<certpin::PinTarget> targets = {
      {.key = "a", .address = "127.0.0.1", .serverName = "localhost", .port = self_signed.port()},
      {.key = "b", .address = "127.0.0.1", .serverName = "localhost", .port = closed_port()},
      {.key = "c", .address = "127.0.0.1", .serverName = "localhost", .port = ca_server.port()},
  };
  const auto got = test_support::run_task(engine::capture_certificate(env->capture(), targets, resolver()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (engine::CapturedCertificate{self_signed.certificate_der(), false}));
  EXPECT_EQ(got[1], engine::CapturedCertificate{});
  EXPECT_EQ(got[2], (engine::CapturedCertificate{ca_server.certificate_der(), true}));
  // No targets give an empty result rather than a wait for something that never comes.
  EXPECT_TRUE(test_support::run_task(engine::capture_certificate(env->capture(), {}, resolver())).empty());
}

TEST(CertCapture, InsertPinAnswersTheReplacedPin) {
  storage::PinFile pins;
  // The digests are 64 characters long, the length of a SHA-256 written in hexadecimal, and differ
  // in their letter so that the old and new pins can be told apart.
  const storage::Pin first{.cert = std::string(64, 'a'), .key = std::nullopt, .at = 1};
  const storage::Pin second{.cert = std::string(64, 'b'), .key = std::string(64, 'c'), .at = 2};
  EXPECT_FALSE(engine::insert_pin(pins, "k", first).has_value());
  // The second insert under the same key overwrites the pin and returns the old one, so the map
  // still holds a single entry.
  const auto replaced = engine::insert_pin(pins, "k", second);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->cert, first.cert);
  EXPECT_EQ(pins.at("k").cert, second.cert);
  EXPECT_EQ(pins.size(), 1u);
  engine::drop_pin_map(pins);
  EXPECT_TRUE(pins.empty());
}

// verify_pin over a state on the test clock, capturing for real from loopback servers.
class VerifyPin : public test_support::StoreFixture {
 protected:
  VerifyPin() {
    // The clock is moved before the runtime state is built on it, so that state never sees time
    // zero. The pin's "at" field is later compared with this clock.
    clock->advance_ms(1'700'000'000'000);
    app.runtime = std::make_shared<state::RuntimeState>(clock);
    // The data directory is the fixture's own, so the pins land in the cert-pins.json that the
    // tests read back and save to.
    app.data_dir = dir.path();
  }

  // The node's outbound: insecure TLS to 127.0.0.1 at `port` named "localhost".
  static Node node_to(std::uint16_t port) {
    Node node;
    node.outbound = json::Value::parse(
        R"({"settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
        R"(}]},"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"localhost"}}})");
    return node;
  }

  // The real capture, counting the targets it was asked for.
  engine::CaptureFn capture(const std::string& ca_file) {
    return [this, ca_file](std::vector<certpin::PinTarget> targets, dns::DnsServer direct) {
      for (const auto& t : targets) asked.push_back(t.key);
      // Both the lookup and the system resolver come up empty here, so only IP literals can be
      // captured. A node with a host name always ends without a certificate.
      auto env = capture_env(rt, FixedLookup{}.lookup(), ca_file);
      env->resolve_with = [](const std::string&, std::uint16_t) { return std::optional<ip::SocketAddress>(); };
      return engine::capture_certificate(env->capture(), std::move(targets), std::move(direct));
    };
  }

  // Returns the server names pinned by this call. The list is empty when the target is already
  // pinned, is still backing off or gave no certificate, so tests tell those cases apart through
  // `asked` and the file.
  std::vector<std::string> verify(const Node& node, const std::string& ca_file) {
    return test_support::run_task(engine::verify_pin(app, store, capture(ca_file), node, resolver()));
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  runtime::Runtime rt{1, 2};
  state::AppState app{program::system_app_parts()};
  // One key is added for each target handed to the capture, so the size counts real attempts
  // across all verify calls of a test.
  std::vector<std::string> asked;
};

TEST_F(VerifyPin, PinsTheCertificateOfAnInsecureServer) {
  struct Case {
    std::string_view name;
    Signer signer;
  };
  // A validly certified server is pinned too: the engine would accept any certificate for it.
  const Case cases[] = {{"self-signed", Signer::self_signed}, {"test authority", Signer::test_ca}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(dir.path());
    server.use_certificate(c.signer);
    // The key is the server name, an @, then the address and port, so the same certificate name on
    // another port is a separate pin.
    const std::string key = "localhost@127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(verify(node_to(server.port()), server.ca_file()), std::vector<std::string>{"localhost"});

    const auto der = server.certificate_der();
    const std::string cert = certpin::cert_sha256(der);
    const std::string spki = certpin::spki_sha256(der).value();
    const std::string at = std::to_string(clock->now_ms());
    const std::string file = disk(dir / "cert-pins.json");
    // The entry is searched for instead of comparing the whole file, because both cases share one
    // state and the second may find the first one's pin there. The match still fixes the
    // indentation and the order of the fields.
    EXPECT_NE(file.find("  \"" + key + "\": {\n    \"cert\": \"" + cert + "\",\n    \"key\": \"" + spki +
                        "\",\n    \"at\": " + at + "\n  }"),
              std::string::npos)
        << file;
    // The published map holds just the certificate digest for each key, while the file also keeps
    // the public key digest and the time.
    EXPECT_EQ(app.cert_pins.read()->at(key), cert);
  }
}

TEST_F(VerifyPin, APinnedTargetIsNotCapturedAgain) {
  HttpsServer server(dir.path());
  server.use_certificate(Signer::self_signed);
  const Node node = node_to(server.port());
  ASSERT_EQ(verify(node, server.ca_file()).size(), 1u);
  // Pinned: even after the back-off nothing is asked.
  clock->advance_ms(engine::kBackoffAfterCertificateMs + 1);
  // With the back-off over, only the pin itself can explain that no new capture is made.
  EXPECT_TRUE(verify(node, server.ca_file()).empty());
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(VerifyPin, ACaptureBacksOffForHalfAnHourAfterReset) {
  HttpsServer server(dir.path());
  server.use_certificate(Signer::self_signed);
  const Node node = node_to(server.port());
  ASSERT_EQ(verify(node, server.ca_file()).size(), 1u);
  // The user resets the pins.
  *app.cert_pins.write() = {};
  // The file has to be emptied as well as the published digests: a pin found in the file is kept,
  // and the later verify would then report nothing new.
  ASSERT_TRUE(storage::save_pins(store, dir / "cert-pins.json", {}));

  // One millisecond before the limit the target is still left alone, although its pin is gone; the
  // back-off is remembered apart from the pins. Exactly at the limit it is captured again, so the
  // waiting time excludes its last millisecond.
  clock->advance_ms(engine::kBackoffAfterCertificateMs - 1);
  EXPECT_TRUE(verify(node, server.ca_file()).empty());
  EXPECT_EQ(asked.size(), 1u);
  clock->advance_ms(1);
  EXPECT_EQ(verify(node, server.ca_file()), std::vector<std::string>{"localhost"});
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(VerifyPin, NoCertificateLeavesTheStoreAndBacksOffTwoMinutes) {
  // A name that neither the resolver nor the system resolver knows.
  Node node = node_to(443);
  // The outbound is changed as a separate JSON tree and assigned back as a whole. Port 443 and the
  // server name stay, and only the address becomes a name.
  json::Value outbound = node.outbound.tree();
  outbound["settings"]["vnext"][0]["address"] = "nowhere.example";
  node.outbound = outbound;
  EXPECT_TRUE(verify(node, "").empty());
  // The key carries the address as the node gives it, so it is complete even when the name cannot
  // be resolved.
  EXPECT_EQ(asked, std::vector<std::string>{"localhost@nowhere.example:443"});
  // The file must not exist at all; a capture without a result does not even write an empty one.
  EXPECT_EQ(disk(dir / "cert-pins.json"), "<missing>");
  EXPECT_TRUE(app.cert_pins.read()->empty());

  clock->advance_ms(engine::kBackoffAfterNothingMs - 1);
  EXPECT_TRUE(verify(node, "").empty());
  EXPECT_EQ(asked.size(), 1u);
  clock->advance_ms(1);
  // The second attempt fails like the first, so the return value is the same as during the
  // back-off. Only the growing count shows that the capture ran again.
  EXPECT_TRUE(verify(node, "").empty());
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(VerifyPin, APinAlreadyInTheFileStays) {
  HttpsServer server(dir.path());
  server.use_certificate(Signer::self_signed);
  const std::string key = "localhost@127.0.0.1:" + std::to_string(server.port());
  // Another writer pinned the server after this state's digests were published.
  const storage::Pin earlier{.cert = std::string(64, 'e'), .key = std::nullopt, .at = 1};
  ASSERT_TRUE(storage::save_pins(store, dir / "cert-pins.json", {{key, earlier}}));
  // The pin in the file wins even though the published digests do not know it. Its digest is 64
  // times the letter e, unlike the server's real one, so the check below would notice an
  // overwrite.
  EXPECT_TRUE(verify(node_to(server.port()), server.ca_file()).empty());
  EXPECT_EQ(storage::load_pins(store, dir.path()).at(key).cert, earlier.cert);
}

TEST_F(VerifyPin, AFailedSaveStillPublishes) {
  HttpsServer server(dir.path());
  server.use_certificate(Signer::self_signed);
  // The injected rename error makes the save fail. The server name is still returned and its
  // digest still published, so the pin holds in memory for this run though the file was not
  // replaced.
  files.fail_rename = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(verify(node_to(server.port()), server.ca_file()), std::vector<std::string>{"localhost"});
  EXPECT_EQ(app.cert_pins.read()->size(), 1u);
}

}  // namespace
