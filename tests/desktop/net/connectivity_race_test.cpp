#include "desktop/net/connectivity_race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/real_limit.hpp"
#include "support/run_task.hpp"
#include "tests/support/dns_server.hpp"
#include "tests/support/loopback_server.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::DnsAnswer;
using test_support::LoopbackListener;
using test_support::ScriptedDnsServer;

ip::Address addr(std::string_view text) { return *ip::parse_address(text); }

// A port on loopback that refuses connections.
std::uint16_t closed_port() {
  std::atomic<int> ignored{0};
  LoopbackListener gone([&](int) { ++ignored; });
  return gone.port();
}

// A node reached at `address`; `fronted` puts a web transport in front, so the engine does not
// dial the address around the tunnel.
Node node_at(std::string address, bool fronted) {
  Node n;
  n.id = "n1";
  n.protocol = "vless";
  n.address = address;
  n.port = 443;
  json::Value outbound = json::Value::object();
  outbound["protocol"] = "vless";
  outbound["settings"]["vnext"] = json::Value::array({json::Value{{"address", address}, {"port", 443}}});
  if (fronted) outbound["streamSettings"]["network"] = "ws";
  n.outbound = outbound;
  return n;
}

// Counts the connections a stand-in for a public TCP target accepts.
struct CountingListener {
  std::atomic<int> accepted{0};
  LoopbackListener listener{[this](int) { ++accepted; }};

  // The kernel completes a connect before the listener's thread takes it: wait a little.
  int settled(int expected) const {
    const auto until = std::chrono::steady_clock::now() + test_support::kRealLimit;
    while (accepted < expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return accepted;
  }
};

class RaceFixture : public ::testing::Test {
 protected:
  RaceFixture() {
    // Every check here answers or is refused at once; only the test of the time-out sets a short one.
    env.check_timeout = test_support::kRealLimit;
    env.dns.destinations.loopback_only = true;
    // The public DNS servers answer nothing useful by default (the host name is unknown to them).
    env.dns.destinations.map["77.88.8.8:53"] = {addr("127.0.0.1"), public_dns.port()};
    env.dns.destinations.map["1.1.1.1:53"] = {addr("127.0.0.1"), public_dns.port()};
    env.dns.destinations.map["1.1.1.1:443"] = {addr("127.0.0.1"), refused};
    env.dns.destinations.map["192.0.2.10:443"] = {addr("127.0.0.1"), node_listener.listener.port()};
    env.dns.destinations.map["192.0.2.53:53"] = {addr("127.0.0.1"), direct_dns.port()};
  }

  engine_types::ConnectRequest request(Node node, settings::ConnectionMode mode) const {
    engine_types::ConnectRequest r;
    r.node = std::move(node);
    r.settings.mode = mode;
    r.direct_dns = {"192.0.2.53", "", 53, dns::DnsKind::udp};
    return r;
  }

  bool race(engine_types::ConnectRequest r) {
    bool out = false;
    test_support::run_task([&]() -> boost::asio::awaitable<void> {
      auto racing = net::connectivity_race(std::move(r), env);
      out = co_await std::move(racing);
    }());
    return out;
  }

  std::uint16_t refused = closed_port();
  ScriptedDnsServer direct_dns;
  ScriptedDnsServer public_dns;
  CountingListener node_listener;
  net::RaceEnv env;
};

TEST_F(RaceFixture, NodeNameResolvedDirectlyAnswersAtOnce) {
  direct_dns.answer("node.example", net::kDnsTypeA, DnsAnswer::of({"192.0.2.10"}));
  EXPECT_TRUE(race(request(node_at("node.example", false), settings::ConnectionMode::tun)));
  // One A question for the node, and no check at all.
  ASSERT_EQ(direct_dns.questions().size(), 1u);
  EXPECT_EQ(direct_dns.questions()[0].name, "node.example");
  EXPECT_EQ(direct_dns.questions()[0].type, 1);
  EXPECT_TRUE(public_dns.questions().empty());
  EXPECT_EQ(node_listener.accepted, 0);
}

TEST_F(RaceFixture, TunDnsChecksThenDirectNodesOnly) {
  struct Case {
    std::string_view name;
    bool direct_answers;
    bool public_answers;
    bool node_fronted;
    bool expected;
    int node_connections;
  };
  const Case cases[] = {
      {"direct server answers", true, false, false, true, 0},
      {"a public server answers", false, true, false, true, 0},
      // Only the DNS checks count: the engine reaches a fronted node through its front.
      {"all DNS fails, fronted node: no TCP target", false, false, true, false, 0},
      {"all DNS fails, node dialled directly accepts", false, false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    direct_dns.answer(std::string(net::kRaceHostName), net::kDnsTypeA,
                      c.direct_answers ? DnsAnswer::of({"192.0.2.80"}) : DnsAnswer::code(2));
    public_dns.answer(std::string(net::kRaceHostName), net::kDnsTypeA,
                      c.public_answers ? DnsAnswer::of({"192.0.2.81"}) : DnsAnswer::code(3));
    node_listener.accepted = 0;
    EXPECT_EQ(race(request(node_at("192.0.2.10", c.node_fronted), settings::ConnectionMode::tun)), c.expected);
    EXPECT_EQ(node_listener.settled(c.node_connections), c.node_connections);
  }
  // Never an AAAA question, and the host name of the checks only.
  for (const auto& q : direct_dns.questions()) {
    EXPECT_EQ(q.type, 1);
    EXPECT_EQ(q.name, net::kRaceHostName);
  }
}

TEST_F(RaceFixture, SystemProxyTcpChecks) {
  CountingListener cloudflare;
  CountingListener direct_doh;
  struct Case {
    std::string_view name;
    dns::DnsServer direct;
    bool cloudflare_accepts;
    bool doh_mapped;
    bool expected;
  };
  const Case cases[] = {
      {"only 1.1.1.1:443 accepts", {"192.0.2.53", "", 53, dns::DnsKind::udp}, true, false, true},
      {"nothing accepts", {"192.0.2.53", "", 53, dns::DnsKind::udp}, false, false, false},
      {"direct DoH by address is a target", {"192.0.2.54", "/dns-query", 443, dns::DnsKind::doh}, false, true, true},
      {"direct DoH by name adds no target", {"dns.example", "/dns-query", 443, dns::DnsKind::doh}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.dns.destinations.map["1.1.1.1:443"] = {addr("127.0.0.1"),
                                               c.cloudflare_accepts ? cloudflare.listener.port() : refused};
    env.dns.destinations.map["77.88.8.8:53"] = {addr("127.0.0.1"), refused};
    env.dns.destinations.map["192.0.2.10:443"] = {addr("127.0.0.1"), refused};
    env.dns.destinations.map["192.0.2.53:53"] = {addr("127.0.0.1"), refused};
    if (c.doh_mapped) {
      env.dns.destinations.map["192.0.2.54:443"] = {addr("127.0.0.1"), direct_doh.listener.port()};
    }
    engine_types::ConnectRequest r = request(node_at("192.0.2.10", true), settings::ConnectionMode::system_proxy);
    r.direct_dns = c.direct;
    EXPECT_EQ(race(std::move(r)), c.expected);
  }
  EXPECT_EQ(cloudflare.settled(1), 1);
  EXPECT_EQ(direct_doh.settled(1), 1);
  // No DNS check in this mode.
  EXPECT_TRUE(public_dns.questions().empty());
}

TEST_F(RaceFixture, SilentChecksGiveUpAtTheirTimeOut) {
  env.check_timeout = 300ms;
  direct_dns.answer(std::string(net::kRaceHostName), net::kDnsTypeA, DnsAnswer::never());
  public_dns.answer(std::string(net::kRaceHostName), net::kDnsTypeA, DnsAnswer::never());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(race(request(node_at("192.0.2.10", true), settings::ConnectionMode::tun)));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
