/*
 * Runs single DNS exchanges over UDP, TCP and HTTPS, and the address lookup built on them, against
 * servers on the loopback interface. A test scripts the server's answers first, then calls
 * exchange() for the raw reply or error, or lookup() for the addresses alone; both block until the
 * coroutine is done, so the server's list of questions can be read straight after. The answer walk
 * is tested without a network, on bytes put together by reply_with(), record() and cat().
 * Destination maps, which lead public addresses to loopback ones, are tested through an exchange
 * and on their own.
 */
#include "desktop/net/dns_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/real_limit.hpp"
#include "support/run_task.hpp"
#include "tests/support/dns_server.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/net_failures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::DnsAnswer;
using test_support::DnsQuestion;
using test_support::ScriptedDnsServer;

// The result is dereferenced unchecked, so the text must be a valid address literal.
ip::Address addr(std::string_view text) { return *ip::parse_address(text); }

// The host is an address, as a server given by name is refused. The second field is the request
// path, which the tests fill in for DNS over HTTPS.
dns::DnsServer loopback(const ScriptedDnsServer& server, dns::DnsKind kind) {
  return {"127.0.0.1", "", server.port(), kind};
}

// Runs the exchange to its end. With a blocking pool, the pool's jobs finish before the
// io_context goes: a DNS-over-HTTPS job still holds a copy of the exchange's strand for a moment
// after it handed its answer back.
net::DnsReply exchange(dns::DnsServer server, std::vector<std::uint8_t> query, std::chrono::milliseconds t,
                       net::DnsEnv env = {}, boost::asio::thread_pool* pool = nullptr) {
  // Starting from an error makes a coroutine that never finished show up as a failed reply: the
  // detached handler drops any exception, so nothing else would report it.
  net::DnsReply out = std::unexpected(test_support::net_error_of("not run"));
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto running = net::dns_exchange(std::move(server), std::move(query), t, std::move(env));
        out = co_await std::move(running);
      },
      boost::asio::detached);
  io.run();
  if (pool) {
    std::promise<void> drained;
    // This job is sure to run after the earlier ones only if the pool has a single thread, as the
    // one in SilentServers does. With more threads it could overtake a job that is still running.
    boost::asio::post(*pool, [&] { drained.set_value(); });
    drained.get_future().wait();
  }
  return out;
}

std::vector<ip::Address> lookup(dns::DnsServer server, std::string name, std::uint16_t type, net::DnsEnv env = {}) {
  std::vector<ip::Address> out;
  // The closure is called on the spot, and its coroutine goes on using the captured references.
  // The closure lives until the end of this full expression, so run_task() has to finish the
  // coroutine before it returns.
  test_support::run_task([&]() -> boost::asio::awaitable<void> {
    auto running =
        net::lookup_via_dns_server(std::move(server), std::move(name), type, test_support::kRealLimit, std::move(env));
    out = co_await std::move(running);
  }());
  return out;
}

// Reply bytes for the answer walk: a header with `answers` records, the question for
// "a.example" type A, then the records as given.
std::vector<std::uint8_t> reply_with(std::uint16_t answers, std::vector<std::uint8_t> records) {
  // Twelve header bytes: the id, the response flags, one question, the answer count in big-endian
  // order, and zero for the two other sections. A count of 5 becomes the bytes 0, 5. The count is
  // not checked against the records, which lets a test make the two disagree.
  std::vector<std::uint8_t> out = {0x12, 0x34, 0x81, 0x80, 0, 1, static_cast<std::uint8_t>(answers >> 8),
                                   static_cast<std::uint8_t>(answers & 0xff), 0, 0, 0, 0};
  const std::vector<std::uint8_t> question = {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  out.insert(out.end(), question.begin(), question.end());
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

// One record owned by a pointer to the question's name.
std::vector<std::uint8_t> record(std::uint16_t type, std::vector<std::uint8_t> data) {
  // 0xc00c is a compression pointer to offset 12, where reply_with() puts the question's name
  // right after the header. Class 1 and a TTL of 60 seconds follow. The length comes from the data
  // itself, so an A record given three bytes is well formed but has the wrong size for its type.
  std::vector<std::uint8_t> out = {0xc0, 0x0c, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                   0, 1, 0, 0, 0, 60, static_cast<std::uint8_t>(data.size() >> 8),
                                   static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 16 bytes of 2001:db8::1 in network order.
const std::vector<std::uint8_t> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(DnsAnswers, WalkKeepsAddressRecordsInOrder) {
  // An owner written out in labels instead of a pointer.
  std::vector<std::uint8_t> labelled = {1, 'b', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 9};
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> reply;
    std::vector<std::string_view> expected;
  };
  // A whole record that gives no address is stepped over, and a broken tail ends the walk with
  // what was found so far. The cut record announces 4 data bytes and has 1. The entry called
  // "header only" has 11 bytes, one fewer than a DNS header takes.
  const Case cases[] = {
      {"cname then two A", reply_with(3, cat({record(5, {1, 'c', 0}), record(1, {192, 0, 2, 1}), record(1, {192, 0, 2, 2})})),
       {"192.0.2.1", "192.0.2.2"}},
      {"AAAA to an A query counts", reply_with(2, cat({record(28, kV6), record(1, {192, 0, 2, 3})})),
       {"2001:db8::1", "192.0.2.3"}},
      {"A of the wrong length is skipped", reply_with(2, cat({record(1, {192, 0, 2}), record(1, {192, 0, 2, 4})})),
       {"192.0.2.4"}},
      {"owner in labels", reply_with(1, labelled), {"192.0.2.9"}},
      {"a record past the end keeps the earlier ones",
       reply_with(2, cat({record(1, {192, 0, 2, 5}), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192}})),
       {"192.0.2.5"}},
      {"count larger than the records", reply_with(5, record(1, {192, 0, 2, 6})), {"192.0.2.6"}},
      {"records beyond the count are not read", reply_with(1, cat({record(1, {192, 0, 2, 7}), record(1, {192, 0, 2, 8})})),
       {"192.0.2.7"}},
      {"header only", {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ip::Address> expected;
    for (auto text : c.expected) expected.push_back(addr(text));
    EXPECT_EQ(net::answer_addresses(c.reply), expected);
  }
}

TEST(DnsExchange, UdpAndTcpGiveTheServersReply) {
  ScriptedDnsServer server;
  server.answer("a.example", net::kDnsTypeA, DnsAnswer::of({"192.0.2.1"}));
  // One server serves both kinds, so its list of questions grows across the loop. The order here
  // fixes the order expected at the end: false for the UDP question, then true for the TCP one.
  for (const auto kind : {dns::DnsKind::udp, dns::DnsKind::tcp}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto query = dns::build_dns_query("a.example", 0x4242, net::kDnsTypeA);
    auto reply = exchange(loopback(server, kind), query, test_support::kRealLimit);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(dns::check_dns_reply(*reply, query));
    EXPECT_EQ(net::answer_addresses(*reply), std::vector<ip::Address>{addr("192.0.2.1")});
  }
  EXPECT_EQ(server.questions(), (std::vector<DnsQuestion>{{"a.example", 1, false}, {"a.example", 1, true}}));
}

TEST(DnsExchange, ServerGivenByNameIsRefusedWithoutAPacket) {
  ScriptedDnsServer server;
  for (const auto kind : {dns::DnsKind::udp, dns::DnsKind::tcp}) {
    SCOPED_TRACE(static_cast<int>(kind));
    net::DnsEnv env;
    // Even a name the tests would send to the loopback server.
    env.destinations.map["localhost:" + std::to_string(server.port())] = {addr("127.0.0.1"), server.port()};
    auto reply = exchange({"localhost", "", server.port(), kind}, dns::build_dns_query("a.example", 1, 1),
                          test_support::kRealLimit, env);
    ASSERT_FALSE(reply);
    // The map has an entry for this name and port, so the refusal has to come from the host not
    // being an address, and not from a missing destination.
    EXPECT_EQ(reply.error().text(), "dns_invalid");
  }
  EXPECT_TRUE(server.questions().empty());
}

class SilentServers : public ::testing::Test {
 protected:
  // Each server takes its question and stays silent, which leaves the caller's deadline to end the
  // exchange. The HTTPS route is keyed by the encoded query, so a request has to carry exactly
  // these bytes to reach the route that hangs.
  SilentServers() {
    dns.answer("ab.example", net::kDnsTypeA, DnsAnswer::never());
    https.route("/dns-query?dns=" + encoded(query), test_support::Route().hang());
    env.blocking = pool.get_executor();
    env.http.connect_to = https.connect_to();
    env.http.ca_file = https.ca_file();
  }

  // Base64url without padding. Bytes are shifted into acc, and six bits at a time are taken from
  // the top of the unread ones. At most 12 bits are unread at once, so older bits falling off the
  // 32-bit end do no harm. For example, 0xfb 0xff gives 111110 and 111111, that is 62 and 63, or
  // "-_", and leaves four bits for the next digit.
  static std::string encoded(const std::vector<std::uint8_t>& bytes) {
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
      acc = (acc << 8) | b;
      bits += 8;
      while (bits >= 6) out += digits[(acc >> (bits -= 6)) & 63];
    }
    // Leftover bits are filled up with zeros on the right: 28 bytes are 224 bits, 37 digits use
    // 222 of them, and the last 2 are shifted left by 4 to make the 38th digit.
    if (bits > 0) out += digits[(acc << (6 - bits)) & 63];
    return out;
  }

  // 28 bytes, not a multiple of three, and an id whose bytes encode as "-_": the URL-safe,
  // unpadded form shows.
  const std::vector<std::uint8_t> query = dns::build_dns_query("ab.example", 0xfbff, net::kDnsTypeA);
  // Order matters from here on: the HTTPS server needs the directory's path, and the pool comes
  // after both servers, so its thread is joined before they go. The member hides the namespace of
  // the same name in plain uses, but a name before :: still finds the namespace.
  ScriptedDnsServer dns;
  test_support::TempDir dir;
  test_support::HttpsServer https{dir.path()};
  boost::asio::thread_pool pool{1};
  net::DnsEnv env;
};

TEST_F(SilentServers, EveryKindTimesOutAtTheDeadline) {
  const dns::DnsServer servers[] = {loopback(dns, dns::DnsKind::udp), loopback(dns, dns::DnsKind::tcp),
                                    {"h.example", "/dns-query", 443, dns::DnsKind::doh}};
  for (const auto& server : servers) {
    SCOPED_TRACE(static_cast<int>(server.kind));
    const auto started = std::chrono::steady_clock::now();
    auto reply = exchange(server, query, 300ms, env, &pool);
    // The time includes the wait for the pool, so the 2 s bound also shows that the blocking HTTPS
    // request ends soon after its deadline.
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "timeout");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
  }
}

TEST_F(SilentServers, DnsOverHttpsAsksByGet) {
  // Three bytes are no DNS message, yet they are expected back unchanged: the exchange hands on
  // the HTTPS body without judging it.
  const std::vector<std::uint8_t> reply = {1, 2, 3};
  https.route("/q?dns=" + encoded(query),
              test_support::Route(std::string(reply.begin(), reply.end())).header("Content-Type", "application/dns-message"));
  https.route("/refused?dns=" + encoded(query), test_support::Route("", 415));
  https.route("/big?dns=" + encoded(query), test_support::Route(std::string(65537, 'a')));
  struct Case {
    std::string_view name;
    std::string path;
    net::DnsReply expected;
  };
  const Case cases[] = {
      {"reply body", "/q", reply},
      {"status outside 2xx", "/refused", std::unexpected(test_support::net_error_of("HTTP 415"))},
      {"body over 64 KiB", "/big", std::unexpected(test_support::net_error_of("too_large"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange({"h.example", c.path, 443, dns::DnsKind::doh}, query, test_support::kRealLimit, env, &pool),
              c.expected);
  }
  // Requests come in case order, so the first is the one for "/q". The query begins with the bytes
  // 0xfb 0xff 0x01, which encode as "-_8B".
  const auto asked = https.requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].header("accept"), "application/dns-message");
  EXPECT_EQ(asked[0].header("content-type"), std::nullopt);
  EXPECT_TRUE(asked[0].target.starts_with("/q?dns=-_8B")) << asked[0].target;
  EXPECT_EQ(asked[0].target.size(), std::string("/q?dns=").size() + 38);
}

TEST(DnsExchange, ShortTcpReplyIsAReadError) {
  ScriptedDnsServer server;
  DnsAnswer cut;
  // DNS over TCP puts a 16-bit length before the message. A stream that ends before that many
  // bytes have come is reported with asio's end-of-file text, and not as a timeout.
  cut.short_tcp = std::pair<std::uint16_t, std::size_t>(300, 100);
  server.answer("a.example", net::kDnsTypeA, cut);
  auto reply =
      exchange(loopback(server, dns::DnsKind::tcp), dns::build_dns_query("a.example", 7, 1), test_support::kRealLimit);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "End of file");
}

TEST(DnsExchange, UnansweredPortFailsWithTheSystemsText) {
  // A port nobody serves: the datagram comes back refused, the connection too.
  std::uint16_t port = 0;
  {
    // The server is here just to be given a port number. Leaving the block destroys it before the
    // exchanges start.
    ScriptedDnsServer gone;
    port = gone.port();
  }
  for (const auto kind : {dns::DnsKind::udp, dns::DnsKind::tcp}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto reply =
        exchange({"127.0.0.1", "", port, kind}, dns::build_dns_query("a.example", 7, 1), test_support::kRealLimit);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "Connection refused");
  }
}

TEST(DnsExchange, TestsSendPublicAddressesToLoopback) {
  ScriptedDnsServer server;
  server.answer("a.example", net::kDnsTypeA, DnsAnswer::of({"192.0.2.1"}));
  net::DnsEnv env;
  env.destinations.loopback_only = true;
  env.destinations.map["77.88.8.8:53"] = {addr("127.0.0.1"), server.port()};
  // The lookup names the public address and port, which must match the map's key exactly. The
  // second address has no entry, so loopback_only refuses it, and the final count of 1 shows that
  // its question never reached the server.
  const dns::DnsServer mapped{"77.88.8.8", "", 53, dns::DnsKind::udp};
  EXPECT_EQ(lookup(mapped, "a.example", net::kDnsTypeA, env), std::vector<ip::Address>{addr("192.0.2.1")});
  auto elsewhere = exchange({"1.1.1.1", "", 53, dns::DnsKind::tcp}, dns::build_dns_query("a.example", 7, 1),
                            test_support::kRealLimit, env);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "Network is unreachable");
  EXPECT_EQ(server.questions().size(), 1u);
}

TEST(DnsLookup, OnlyMatchingNoErrorRepliesGiveAddresses) {
  ScriptedDnsServer server;
  DnsAnswer cname = DnsAnswer::of({"192.0.2.1", "192.0.2.2"});
  cname.cname = "edge.example";
  server.answer("cname.example", net::kDnsTypeA, cname);
  server.answer("v6.example", net::kDnsTypeAaaa, DnsAnswer::of({"2001:db8::1"}));
  // The replies to be rejected carry addresses too, so an empty result means that the reply was
  // turned down, not that it had nothing to give. The rcode values are the standard ones: 3 for a
  // name that does not exist, 5 for refused.
  DnsAnswer other_id = DnsAnswer::of({"192.0.2.3"});
  other_id.wrong_id = true;
  server.answer("other-id.example", net::kDnsTypeA, other_id);
  DnsAnswer name_error = DnsAnswer::of({"192.0.2.4"});
  name_error.rcode = 3;
  server.answer("nxdomain.example", net::kDnsTypeA, name_error);
  DnsAnswer refused = DnsAnswer::of({"192.0.2.5"});
  refused.rcode = 5;
  server.answer("refused.example", net::kDnsTypeA, refused);
  struct Case {
    std::string_view name;
    std::string host;
    std::uint16_t type;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"cname then two A, in answer order", "cname.example", net::kDnsTypeA, {"192.0.2.1", "192.0.2.2"}},
      {"name matched without case", "CNAME.Example", net::kDnsTypeA, {"192.0.2.1", "192.0.2.2"}},
      {"AAAA", "v6.example", net::kDnsTypeAaaa, {"2001:db8::1"}},
      {"another transaction id", "other-id.example", net::kDnsTypeA, {}},
      {"name error", "nxdomain.example", net::kDnsTypeA, {}},
      {"refused", "refused.example", net::kDnsTypeA, {}},
  };
  for (const auto kind : {dns::DnsKind::udp, dns::DnsKind::tcp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == dns::DnsKind::tcp ? " over tcp" : " over udp"));
      std::vector<ip::Address> expected;
      for (auto text : c.expected) expected.push_back(addr(text));
      EXPECT_EQ(lookup(loopback(server, kind), c.host, c.type), expected);
    }
  }
}

TEST(Destinations, MappedLoopbackOrRefused) {
  net::Destinations d;
  // A key holds host and port together, with IPv6 hosts in brackets, so another port on the same
  // host counts as unmapped.
  d.map["1.1.1.1:443"] = {addr("127.0.0.1"), 4000};
  d.map["[2001:db8::1]:53"] = {addr("::1"), 4001};
  struct Case {
    std::string_view name;
    bool loopback_only;
    ip::SocketAddress to;
    std::optional<ip::SocketAddress> dialled;
  };
  const Case cases[] = {
      {"mapped", true, {addr("1.1.1.1"), 443}, ip::SocketAddress{addr("127.0.0.1"), 4000}},
      {"mapped v6", true, {addr("2001:db8::1"), 53}, ip::SocketAddress{addr("::1"), 4001}},
      {"same host, other port", true, {addr("1.1.1.1"), 53}, std::nullopt},
      {"loopback passes", true, {addr("127.0.0.2"), 9}, ip::SocketAddress{addr("127.0.0.2"), 9}},
      {"v6 loopback passes", true, {addr("::1"), 9}, ip::SocketAddress{addr("::1"), 9}},
      {"the program dials as given", false, {addr("1.1.1.1"), 53}, ip::SocketAddress{addr("1.1.1.1"), 53}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.loopback_only = c.loopback_only;
    auto got = net::dial_address(d, c.to);
    // A refusal becomes nullopt whatever its error is, so this compares just whether and where the
    // program would dial.
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.dialled);
  }
  // This is curl's connect-to form: host and port as asked, then host and port to connect to. The
  // last case left loopback_only false, and the entries are listed all the same.
  EXPECT_EQ(net::connect_to_entries(d),
            (std::vector<std::string>{"1.1.1.1:443:127.0.0.1:4000", "[2001:db8::1]:53:[::1]:4001"}));
}

}  // namespace
