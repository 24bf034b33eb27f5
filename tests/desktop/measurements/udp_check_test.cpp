/*
 * Drives the UDP line check against a loopback STUN responder, directly and through a SOCKS5
 * server, and compares the counts, the JSON and the bytes sent. The check takes its clock, sleep
 * and resolver from the fixture, so its time passes when a test advances it. A test starts the
 * coroutine, waits until request i has reached the responder, and then advances one interval to
 * let the next go out. After the last request it advances by kLateAnswers, and the result can be
 * read.
 */
#include "desktop/measurements/udp_check.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/checks/udp_probe.hpp"
#include "support/manual_loop.hpp"
#include "support/socks5_server.hpp"
#include "support/stun_responder.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test_support::StunResponder;

const std::string kName = "stun.example";

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  // TCP, because the port takes the place of the inbound's SOCKS port, which a client reaches over
  // TCP; with the socket closed again, a connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at zero, which makes bind pick a free port; getsockname then reads
  // back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class UdpCheck : public test_support::ManualLoopTest {
 protected:
  // The resolver ignores the name and port it is asked for and returns the responder's real port.
  // ::1 stands first, so a check that simply took the first address would miss the responder; with
  // v4 false, ::1 is the sole address.
  measurements::UdpCheckEnv env(bool v4 = true) {
    const std::uint16_t port = stun.port();
    return {.clock = clock,
            .sleep = sleeper.sleep(),
            .resolve = [port, v4](std::string, std::uint16_t) -> asio::awaitable<std::vector<ip::SocketAddress>> {
              std::vector<ip::SocketAddress> found{{.address = *ip::parse_address("::1"), .port = port}};
              if (v4) found.push_back({.address = *ip::parse_address("127.0.0.1"), .port = port});
              co_return found;
            },
            .stun_host = kName,
            .stun_port = udpcheck::kStunPort};
  }

  // The relay's name for the STUN server leads to the responder.
  test_support::Socks5Server socks(std::optional<test_support::Socks5Server::Credentials> credentials = std::nullopt) {
    // The server looks the target up by name and port, so the check has to pass
    // "stun.example:3478" on unresolved; an address in its place would not match this entry.
    return test_support::Socks5Server(std::move(credentials),
                                      {{kName + ":3478", "127.0.0.1:" + std::to_string(stun.port())}});
  }

  // Each request waits for the responder to have taken it and for its answers to be read, then the
  // clock moves to the next; after the last, `late` on the clock, the held answers go out, and
  // the rest of the wait.
  void drive(std::size_t requests, std::size_t lines = 1,
             std::optional<std::chrono::milliseconds> late = std::nullopt) {
    // With several lines, one interval brings one request from each: for two lines, i = 3 waits
    // for 6 received. The count starts at zero, so this suits a responder that has not been used
    // yet.
    for (std::size_t i = 1; i <= requests; ++i) {
      spin_until([&] { return stun.received().size() >= i * lines; });
      settle();
      if (i < requests) advance(measurements::kInterval);
    }
    if (late) {
      // The time up to the release is taken off the final wait below, so the clock moves by
      // kLateAnswers in total after the last request, with or without `late`.
      advance(*late);
      stun.release();
      settle();
    }
    advance(measurements::kLateAnswers - late.value_or(0ms));
  }

  // Lets what the responder sent reach the line.
  void settle() {
    const std::size_t answers = stun.answered();
    for (int i = 0; i < 20; ++i) {
      // A poll that runs out of work leaves the context stopped, and a stopped context runs no
      // handlers until it is restarted.
      io.restart();
      io.poll();
      spin_until([&] { return stun.answered() >= answers; });
    }
  }

  StunResponder stun;
};

std::string stats_json(const std::optional<quality::UdpStats>& s) {
  return udpcheck::udp_report_json({.direct = s, .vpn = std::nullopt, .vpnError = std::nullopt, .seconds = 0});
}

// The length is held between 5 and 60 seconds, at four requests a second: 3 becomes 5 and sends
// 20, 1000 becomes 60 and sends 240. Without a proxy the tunnel half carries "not_connected"
// instead of figures.
TEST_F(UdpCheck, SecondsAreClampedAndEachSecondSendsFour) {
  struct Case {
    std::uint32_t seconds;
    std::size_t requests;
    std::uint32_t used;
  };
  const Case cases[] = {{0, 20, 5}, {3, 20, 5}, {5, 20, 5}, {20, 80, 20}, {1000, 240, 60}};
  // The responder keeps the requests of earlier rounds, so the second round waits for 20 + i
  // received, not for i.
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto report = start(measurements::run_udp_check(c.seconds, std::nullopt, env()));
    for (std::size_t i = 1; i <= c.requests; ++i) {
      spin_until([&] { return stun.received().size() >= before + i; });
      if (i < c.requests) advance(measurements::kInterval);
    }
    advance(measurements::kLateAnswers);
    spin_until([&] { return report->has_value(); });
    before = stun.received().size();
    EXPECT_EQ((*report)->seconds, c.used);
    ASSERT_TRUE((*report)->direct);
    EXPECT_EQ((*report)->direct->sent, c.requests);
    EXPECT_EQ((*report)->vpn, std::nullopt);
    EXPECT_EQ((*report)->vpnError, "not_connected");
  }
}

TEST_F(UdpCheck, RequestsAreBindingRequestsWithFreshIds) {
  auto stats = start(measurements::direct_line(20, env()));
  drive(20);
  spin_until([&] { return stats->has_value(); });
  ASSERT_TRUE(**stats);
  EXPECT_EQ((**stats)->lost, 0u);
  std::set<Bytes> ids;
  for (const Bytes& r : stun.received()) {
    ASSERT_EQ(r.size(), 20u);
    // Binding request type, a body length of zero and the STUN magic cookie; the 12 bytes left of
    // the 20 are the transaction id, which must differ between requests.
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    ids.insert(Bytes(r.begin() + 8, r.end()));
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(UdpCheck, WhichAnswersCount) {
  using Answer = StunResponder::Answer;
  struct Case {
    std::string_view name;
    Answer answer;
    // A right answer follows the first one. Together with the same bad answer sent alone, which
    // loses all 20, this shows that a bad packet is dropped while its request goes on waiting.
    bool then_right;
    std::optional<std::chrono::milliseconds> held_until;  // after the last request
    std::uint32_t lost;
  };
  const Case cases[] = {
      {"at once", Answer::right, false, std::nullopt, 0},
      {"1.2 s after the last request", Answer::right, false, 1200ms, 0},
      {"another id", Answer::wrong_id, false, std::nullopt, 20},
      {"a success without an address", Answer::no_address, false, std::nullopt, 20},
      {"cut short", Answer::cut_short, false, std::nullopt, 20},
      {"another id, then the right one", Answer::wrong_id, true, std::nullopt, 0},
      {"no address, then the right one", Answer::no_address, true, std::nullopt, 0},
      {"cut short, then the right one", Answer::cut_short, true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stun.answer(c.answer, c.then_right);
    stun.hold(c.held_until.has_value());
    const std::size_t before = stun.received().size();
    auto stats = start(measurements::direct_line(20, env()));
    for (std::size_t i = 1; i <= 20; ++i) {
      spin_until([&] { return stun.received().size() >= before + i; });
      settle();
      if (i < 20) advance(measurements::kInterval);
    }
    if (c.held_until) {
      advance(*c.held_until);
      stun.release();
      settle();
    }
    advance(measurements::kLateAnswers - c.held_until.value_or(0ms));
    spin_until([&] { return stats->has_value(); });
    ASSERT_TRUE(**stats);
    EXPECT_EQ((**stats)->sent, 20u);
    EXPECT_EQ((**stats)->lost, c.lost);
  }
}

TEST_F(UdpCheck, AnswersTwoSecondsLateAreLost) {
  // The answers stay held until the result is there, so no round trip is measured: the loss is
  // 100.0 and the average, jitter and maximum are null, not zero.
  stun.hold(true);
  auto stats = start(measurements::direct_line(20, env()));
  for (std::size_t i = 1; i <= 20; ++i) {
    spin_until([&] { return stun.received().size() >= i; });
    if (i < 20) advance(measurements::kInterval);
  }
  advance(measurements::kLateAnswers);
  spin_until([&] { return stats->has_value(); });
  stun.release();
  EXPECT_EQ(stats_json(**stats),
            R"({"direct":{"sent":20,"lost":20,"loss":100.0,"avgMs":null,"jitterMs":null,)"
            R"("maxMs":null,"spikes":0,"verdict":"down"},"vpn":null,"vpnError":null,"seconds":0})");
}

TEST_F(UdpCheck, AServerWithOnlyAnIpv6AddressIsNotAsked) {
  // An address of the wrong family gives no statistics at all, unlike a name without any address,
  // which counts as 20 requests lost.
  EXPECT_EQ(run(measurements::direct_line(20, env(false))), std::nullopt);
  EXPECT_TRUE(stun.received().empty());
}

// A network that gives no address for the name is a line that got no answer: the line is down,
// not unmeasured, and nothing is sent anywhere.
TEST_F(UdpCheck, ANameWithoutAnAddressIsALineWithoutAnswers) {
  const std::string down = R"({"direct":{"sent":20,"lost":20,"loss":100.0,"avgMs":null,"jitterMs":null,)"
                           R"("maxMs":null,"spikes":0,"verdict":"down"},"vpn":null,"vpnError":null,"seconds":0})";
  {
    SCOPED_TRACE("no address");
    measurements::UdpCheckEnv nothing = env();
    nothing.resolve = [](std::string, std::uint16_t) -> asio::awaitable<std::vector<ip::SocketAddress>> {
      co_return std::vector<ip::SocketAddress>();
    };
    EXPECT_EQ(stats_json(run(measurements::direct_line(20, nothing))), down);
  }
  {
    SCOPED_TRACE("no answer within 5 s");
    measurements::UdpCheckEnv silent = env();
    silent.resolve = [sleep = silent.sleep](std::string,
                                            std::uint16_t) -> asio::awaitable<std::vector<ip::SocketAddress>> {
      // An hour on the manual clock outlasts kResolveLimit, so the result below can come only from
      // the check giving up on the lookup.
      auto waiting = sleep(std::chrono::hours(1));
      co_await std::move(waiting);
      co_return std::vector<ip::SocketAddress>();
    };
    auto stats = start(measurements::direct_line(20, silent));
    advance(measurements::kResolveLimit);
    spin_until([&] { return stats->has_value(); });
    EXPECT_EQ(stats_json(**stats), down);
  }
  EXPECT_TRUE(stun.received().empty());
}

TEST_F(UdpCheck, ThroughTheInboundsRelay) {
  struct Case {
    std::string_view name;
    std::optional<test_support::Socks5Server::Credentials> credentials;
    bool unspecified_relay;
    // What the client sends before its request: version 5, one method offered, and the method.
    // With credentials, method 2 is followed by the user and password, each behind its length: 2
    // for "ab", 1 for "c".
    Bytes greeting;
  };
  const Case cases[] = {
      {"without credentials", std::nullopt, false, {5, 1, 0}},
      {"with user and password", {{"ab", "c"}}, false, {5, 1, 2, 1, 2, 'a', 'b', 1, 'c'}},
      {"a relay at 0.0.0.0 is the inbound's", std::nullopt, true, {5, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = socks(c.credentials);
    test_support::Socks5Server::Script script;
    script.unspecified_relay = c.unspecified_relay;
    server.script(script);
    const std::size_t before = stun.received().size();
    auto got = start(
        measurements::tunnel_line(20, net::LocalProxy{.auth = c.credentials, .socks_port = server.port()}, env()));
    for (std::size_t i = 1; i <= 20; ++i) {
      spin_until([&] { return stun.received().size() >= before + i; });
      if (i < 20) advance(measurements::kInterval);
    }
    spin_until([&] { return stun.answered() >= before + 20; });
    advance(measurements::kLateAnswers);
    spin_until([&] { return got->has_value(); });
    ASSERT_TRUE(**got) << (*got)->error();
    EXPECT_EQ((**got)->sent, 20u);
    const auto dialogs = server.received();
    ASSERT_EQ(dialogs.size(), 1u);
    Bytes expected = c.greeting;
    expected.insert(expected.end(), {5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Bytes(dialogs[0].begin(), dialogs[0].end()), expected);
    const auto relayed = server.relayed();
    ASSERT_EQ(relayed.size(), 20u);
    // The relay header in front of each datagram: two reserved bytes, fragment 0, address type 3
    // for a name, and the name's length, 12. The port follows as 0x0D96, which is 3478, then the
    // start of the STUN request. That makes 27 bytes, and the id brings the datagram to 39.
    Bytes header{0, 0, 0, 3, static_cast<std::uint8_t>(kName.size())};
    header.insert(header.end(), kName.begin(), kName.end());
    header.insert(header.end(), {0x0D, 0x96, 0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42});
    EXPECT_EQ(Bytes(relayed[0].begin(), relayed[0].begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    EXPECT_EQ(relayed[0].size(), header.size() + 12);
  }
}

TEST_F(UdpCheck, AnInboundThatCannotRelayIsNamed) {
  struct Case {
    std::string_view name;
    test_support::Socks5Server::Script script;
    bool closed;
    std::string error;
  };
  test_support::Socks5Server::Script refuse;
  refuse.reply_code = 7;
  test_support::Socks5Server::Script no_method;
  no_method.method = 0xFF;
  test_support::Socks5Server::Script named_relay;
  // The reply reports success, but the relay's address comes as a name (type 3), which the check
  // turns down; a refused ASSOCIATE alone gives "udp_unsupported".
  named_relay.reply_code = 0;
  named_relay.address_type = 3;
  const Case cases[] = {
      {"ASSOCIATE refused", refuse, false, "udp_unsupported"},
      {"no acceptable method", no_method, false, "proxy"},
      {"a relay named by name", named_relay, false, "proxy"},
      {"the inbound's port refuses", {}, true, "proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = socks();
    server.script(c.script);
    const std::uint16_t port = c.closed ? closed_port() : server.port();
    auto got = run(measurements::tunnel_line(20, net::LocalProxy{.auth = std::nullopt, .socks_port = port}, env()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
