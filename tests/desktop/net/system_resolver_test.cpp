/*
 * Checks how host names become socket addresses at three levels: turning an addrinfo chain into a
 * list, the resolver built on getaddrinfo, and the coroutine that asks a blocking resolver under a
 * time limit. The first test links its own chain, the second needs only address literals, and the
 * last two put a scripted resolver on a real runtime. The time-out test replaces the timer with a
 * manual clock, so it moves time itself.
 */
#include "desktop/net/system_resolver.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <future>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "fakes/scripted_resolver.hpp"
#include "support/manual_sleeper.hpp"
#include "support/real_limit.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The text has to be a valid address literal, as the parse result is dereferenced unchecked.
ip::SocketAddress at(std::string_view text, std::uint16_t port) { return {*ip::parse_address(text), port}; }

// One entry of a hand-made resolver answer; the storage stays where the entry points.
struct Entry {
  sockaddr_storage storage{};
  addrinfo info{};
};

TEST(SystemResolver, CollectKeepsTheResolversOrderAndSkipsOtherFamilies) {
  std::list<Entry> entries;  // stable addresses for the chain
  auto add_v4 = [&](const char* text, std::uint16_t port) {
    Entry& e = entries.emplace_back();
    auto* in = reinterpret_cast<sockaddr_in*>(&e.storage);
    in->sin_family = AF_INET;
    // The port is stored in network order, as getaddrinfo delivers it; the expected list below has
    // it in host order.
    in->sin_port = htons(port);
    const auto a = *ip::parse_address(text);
    std::memcpy(&in->sin_addr, a.bytes.data(), 4);
    e.info.ai_family = AF_INET;
    e.info.ai_addrlen = sizeof(sockaddr_in);
    e.info.ai_addr = reinterpret_cast<sockaddr*>(&e.storage);
  };
  auto add_v6 = [&](const char* text, std::uint16_t port) {
    Entry& e = entries.emplace_back();
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const auto a = *ip::parse_address(text);
    std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
    e.info.ai_family = AF_INET6;
    e.info.ai_addrlen = sizeof(sockaddr_in6);
    e.info.ai_addr = reinterpret_cast<sockaddr*>(&e.storage);
  };
  add_v6("2001:db8::1", 443);
  add_v4("192.0.2.1", 443);
  {
    Entry& e = entries.emplace_back();  // a family the probes cannot dial
    e.storage.ss_family = AF_UNIX;
    e.info.ai_family = AF_UNIX;
    e.info.ai_addrlen = sizeof(sockaddr_un);
    e.info.ai_addr = reinterpret_cast<sockaddr*>(&e.storage);
  }
  add_v4("192.0.2.2", 8443);
  add_v6("::1", 80);
  addrinfo* next = nullptr;
  // Links the chain from the back, so that each entry's successor is already known: the last one
  // gets null, and next ends up at the first entry, the head of the chain.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    it->info.ai_next = next;
    next = &it->info;
  }
  const std::vector<ip::SocketAddress> expected{at("2001:db8::1", 443), at("192.0.2.1", 443), at("192.0.2.2", 8443),
                                                at("::1", 80)};
  // The AF_UNIX entry sits in the middle, so a walk that stopped at it would lose the two
  // addresses after it.
  EXPECT_EQ(net::collect_socket_addrs(next), expected);
  EXPECT_TRUE(net::collect_socket_addrs(nullptr).empty());
}

TEST(SystemResolver, GetaddrinfoTakesLiteralsAsTheyAre) {
  const auto resolver = net::getaddrinfo_resolver();
  struct Case {
    std::string_view host;
    ip::SocketAddress expected;
  };
  const Case cases[] = {
      {"127.0.0.1", at("127.0.0.1", 8080)},
      {"::1", at("::1", 8080)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto got = resolver->resolve(std::string(c.host), 8080);
    ASSERT_TRUE(got.has_value()) << got.error();
    // Exactly one address: getaddrinfo without a socket type can give the same address once per
    // type, and such repeats would fail here.
    EXPECT_EQ(*got, std::vector<ip::SocketAddress>{c.expected});
  }
}

TEST(SystemResolver, AnswersEveryAddressOrNothing) {
  runtime::Runtime rt(1, 2);
  struct Case {
    std::string_view name;
    std::optional<fakes::ScriptedResolver::Answer> script;  // none: the host is unknown
    bool with_runtime;
    std::vector<ip::SocketAddress> expected;
    // Whether the resolver must have been called at all; an empty result alone cannot tell a
    // failed lookup from one never made.
    bool asked;
  };
  const std::vector<ip::SocketAddress> three{at("192.0.2.7", 443), at("2001:db8::7", 443), at("192.0.2.8", 443)};
  const Case cases[] = {
      {"every address in the resolver's order", three, true, three, true},
      {"an error finds nothing", std::unexpected(std::string("Name or service not known")), true, {}, true},
      {"an unknown name finds nothing", std::nullopt, true, {}, true},
      {"no blocking pool asks nobody", three, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = std::make_shared<fakes::ScriptedResolver>();
    if (c.script) resolver->answer("site.example", *c.script);
    const net::SystemResolveEnv env{c.with_runtime ? &rt : nullptr, resolver, runtime::timer_sleep};
    // The scripted resolver answers at once; the limit only has to outlast a busy pool.
    EXPECT_EQ(test_support::run_task(net::system_addresses(env, "site.example", 443, test_support::kRealLimit)),
              c.expected);
    const std::vector<fakes::ScriptedResolver::Question> asked{{"site.example", 443}};
    EXPECT_EQ(resolver->questions(), c.asked ? asked : std::vector<fakes::ScriptedResolver::Question>{});
  }
}

TEST(SystemResolver, ALateAnswerIsDroppedAtTheTimeOut) {
  auto clock = std::make_shared<platform::ManualClock>();
  test_support::ManualSleeper sleeper(clock);
  asio::io_context io;  // outlives the runtime: the released lookup still posts its answer to it
  runtime::Runtime rt(1, 2);
  auto resolver = std::make_shared<fakes::ScriptedResolver>();
  resolver->answer("slow.example", std::vector<ip::SocketAddress>{at("192.0.2.9", 80)});
  // Keeps the lookup from answering until release, so only the time limit can end the wait.
  resolver->hold();
  const net::SystemResolveEnv env{&rt, resolver, sleeper.sleep()};
  auto future = asio::co_spawn(io, net::system_addresses(env, "slow.example", 80, 1500ms), asio::use_future);
  // Nothing else in this test runs io. restart is needed because a context that ran out of work
  // stays stopped, and a later poll would then run nothing.
  auto poll = [&] {
    io.poll();
    io.restart();
  };
  sleeper.advance(1400ms, poll);
  // 1400 ms of the 1500 ms are gone, so the answer is still open; the next 100 ms reach the limit
  // exactly.
  EXPECT_NE(future.wait_for(0s), std::future_status::ready);
  sleeper.advance(100ms, poll);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(future.get().empty());
  EXPECT_EQ(sleeper.asked(), std::vector<std::chrono::milliseconds>{1500ms});
  // Let go before the join, since a join that waits for running lookups would never return while
  // one is held. The last poll then runs what the lookup posted, after the result was already
  // taken.
  resolver->release();
  rt.join();
  poll();
}

}  // namespace
