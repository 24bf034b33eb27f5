/*
 * Runs the site name lookup against a scripted resolver and compares the whole SiteDns it returns:
 * the addresses, a failure code, a suspicion about the answer and whether it came through the
 * tunnel. The resolver also records its questions, so a test can tell whether a lookup was made at
 * all. The time-out test replaces real waiting with a manual clock and drives the coroutine by
 * hand.
 */
#include "desktop/net/site_dns.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/runtime/runtime.hpp"
#include "fakes/scripted_resolver.hpp"
#include "support/endless_sleep.hpp"
#include "support/manual_sleeper.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::DnsSuspicion;
using net::SiteDns;

// The text must be a valid address literal, as the parse result is dereferenced at once. 443 is
// the port that the lookup asks for.
ip::SocketAddress at(std::string_view text) { return {*ip::parse_address(text), 443}; }

TEST(SiteDns, TheLookupsAnswerAndItsSuspicion) {
  runtime::Runtime rt(1, 2);
  struct Case {
    const char* name;
    std::string host;
    std::optional<fakes::ScriptedResolver::Answer> script;  // none: nothing scripted
    bool tun;
    SiteDns expected;
  };
  using Ips = std::vector<ip::SocketAddress>;
  const Case cases[] = {
      {"a public answer",
       "example.com",
       Ips{at("93.184.216.34"), at("2606:2800:220:1::1")},
       false,
       {{"93.184.216.34", "2606:2800:220:1::1"}, std::nullopt, std::nullopt, false}},
      {"a repeated address once, at its first place",
       "example.com",
       Ips{at("1.1.1.1"), at("2606:4700::1111"), at("1.1.1.1"), at("8.8.8.8")},
       false,
       {{"1.1.1.1", "2606:4700::1111", "8.8.8.8"}, std::nullopt, std::nullopt, false}},
      {"a local name may answer privately",
       "printer.lan",
       Ips{at("192.168.1.5")},
       false,
       {{"192.168.1.5"}, std::nullopt, std::nullopt, false}},
      {"a local name may even answer loopback",
       "box.home.arpa",
       Ips{at("127.0.0.1")},
       false,
       {{"127.0.0.1"}, std::nullopt, std::nullopt, false}},
      {"0.0.0.0 is a stub",
       "example.com",
       Ips{at("0.0.0.0")},
       false,
       {{"0.0.0.0"}, std::nullopt, DnsSuspicion::stub, false}},
      {"127.0.0.2 is a stub",
       "example.com",
       Ips{at("127.0.0.2")},
       false,
       {{"127.0.0.2"}, std::nullopt, DnsSuspicion::stub, false}},
      {":: is a stub", "example.com", Ips{at("::")}, false, {{"::"}, std::nullopt, DnsSuspicion::stub, false}},
      {"::1 is a stub", "example.com", Ips{at("::1")}, false, {{"::1"}, std::nullopt, DnsSuspicion::stub, false}},
      {"a stub wins over a private address",
       "example.com",
       Ips{at("10.1.2.3"), at("127.0.0.1")},
       false,
       {{"10.1.2.3", "127.0.0.1"}, std::nullopt, DnsSuspicion::stub, false}},
      {"a public name in 10/8 is private",
       "example.com",
       Ips{at("93.184.216.34"), at("10.1.2.3")},
       false,
       {{"93.184.216.34", "10.1.2.3"}, std::nullopt, DnsSuspicion::private_, false}},
      {"a private IPv6 answer",
       "example.com",
       Ips{at("fd00::5")},
       false,
       {{"fd00::5"}, std::nullopt, DnsSuspicion::private_, false}},
      {"a resolver failure",
       "example.com",
       std::unexpected(std::string("Name or service not known")),
       false,
       {{}, "not_found", std::nullopt, false}},
      {"an answer without addresses", "example.com", Ips{}, false, {{}, "not_found", std::nullopt, false}},
      {"through the tunnel in TUN mode",
       "example.com",
       Ips{at("1.1.1.1")},
       true,
       {{"1.1.1.1"}, std::nullopt, std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh resolver per case keeps the recorded questions to this case's one.
    auto resolver = std::make_shared<fakes::ScriptedResolver>();
    if (c.script) resolver->answer(c.host, *c.script);
    const net::SystemResolveEnv env{&rt, resolver, test_support::endless_sleep};  // answers come at once
    EXPECT_EQ(test_support::run_task(net::site_dns(env, {c.host, false}, c.tun)), c.expected);
    EXPECT_EQ(resolver->questions(), (std::vector<fakes::ScriptedResolver::Question>{{c.host, 443}}));
  }
}

TEST(SiteDns, AnAddressHostIsNotLookedUp) {
  runtime::Runtime rt(1, 2);
  for (const char* host : {"10.0.0.1", "::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto resolver = std::make_shared<fakes::ScriptedResolver>();
    const net::SystemResolveEnv env{&rt, resolver, test_support::endless_sleep};  // answers come at once
    const SiteDns expected{{host}, std::nullopt, std::nullopt, false};
    EXPECT_EQ(test_support::run_task(net::site_dns(env, {host, true}, true)), expected);
    EXPECT_TRUE(resolver->questions().empty());
  }
}

TEST(SiteDns, ALookupPastFiveSecondsIsATimeOut) {
  auto clock = std::make_shared<platform::ManualClock>();
  test_support::ManualSleeper sleeper(clock);
  asio::io_context io;  // outlives the runtime: the released lookup still posts its answer to it
  runtime::Runtime rt(1, 2);
  auto resolver = std::make_shared<fakes::ScriptedResolver>();
  resolver->answer("slow.example", std::vector<ip::SocketAddress>{at("192.0.2.9")});
  // With the answer held back, only the sleeper can end the wait.
  resolver->hold();
  const net::SystemResolveEnv env{&rt, resolver, sleeper.sleep()};
  auto future = asio::co_spawn(io, net::site_dns(env, {"slow.example", false}, false), asio::use_future);
  // poll runs the handlers that are ready without blocking. restart is needed because an
  // io_context that runs out of work stops, and a later poll would then do nothing.
  auto poll = [&] {
    io.poll();
    io.restart();
  };
  // 4999 ms and 1 ms more reach 5000 ms exactly, so a limit shorter or longer by a millisecond
  // fails one of the two checks.
  sleeper.advance(4999ms, poll);
  EXPECT_NE(future.wait_for(0s), std::future_status::ready);
  sleeper.advance(1ms, poll);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  const SiteDns expected{{}, "timeout", std::nullopt, false};
  EXPECT_EQ(future.get(), expected);
  EXPECT_EQ(sleeper.asked(), std::vector<std::chrono::milliseconds>{5000ms});
  // The lookup outlives its caller's time-out. It is released first so that it can finish, join
  // then waits for the runtime, and the last poll runs what the lookup posted to io.
  resolver->release();
  rt.join();
  poll();
}

}  // namespace
