#include "desktop/net/host_resolve.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "support/run_task.hpp"

namespace {

using namespace std::chrono_literals;

ip::Address addr(std::string_view text) { return *ip::parse_address(text); }

struct Asked {
  dns::DnsServer upstream;
  std::string name;
  bool want_v6;
  std::chrono::milliseconds timeout;
};

struct FakeLookup {
  std::map<std::string, std::vector<ip::Address>> answers;
  std::vector<std::string> failing;
  std::vector<Asked> asked;
  std::mutex mutex;

  net::DnsLookup fn() {
    return [this](dns::DnsServer upstream, std::string name, bool want_v6,
                  std::chrono::milliseconds timeout) -> boost::asio::awaitable<std::vector<ip::Address>> {
      {
        std::lock_guard lock(mutex);
        asked.push_back({upstream, name, want_v6, timeout});
      }
      if (std::find(failing.begin(), failing.end(), name) != failing.end()) throw std::runtime_error("lookup failed");
      std::vector<ip::Address> out;
      for (const auto& a : answers[name])
        if (want_v6 || !a.v6) out.push_back(a);
      co_return out;
    };
  }
};

std::vector<std::string> resolve(std::vector<std::string> hosts, dns::DnsServer direct, bool want_v6,
                                 net::DnsLookup lookup) {
  std::vector<std::string> out;
  test_support::run_task([&]() -> boost::asio::awaitable<void> {
    auto resolved = net::resolve_server_hosts(std::move(hosts), std::move(direct), want_v6, std::move(lookup));
    out = co_await std::move(resolved);
  }());
  return out;
}

const dns::DnsServer kDirect{"77.88.8.8", "", 53, dns::DnsKind::udp};

}  // namespace

TEST(HostResolve, LiteralsAndNamesIPv4First) {
  FakeLookup lookup;
  lookup.answers["a.test"] = {addr("192.0.2.1"), addr("198.51.100.7")};
  const auto got = resolve({"192.0.2.1", "a.test", "2001:db8::1"}, kDirect, true, lookup.fn());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "198.51.100.7", "2001:db8::1"}));
  ASSERT_EQ(lookup.asked.size(), 1u);
  EXPECT_EQ(lookup.asked[0].name, "a.test");
  EXPECT_EQ(lookup.asked[0].upstream, dns::direct_doh_server(kDirect));
  EXPECT_EQ(lookup.asked[0].timeout, 3000ms);
  EXPECT_TRUE(lookup.asked[0].want_v6);
}

TEST(HostResolve, EachFamilyFollowsTheHostOrder) {
  FakeLookup lookup;
  lookup.answers["a.test"] = {addr("2001:db8::7"), addr("198.51.100.7")};
  // The second pass takes IPv6 in host order: the name's answer comes before the later literal.
  EXPECT_EQ(resolve({"none.test", "a.test", "2001:db8::1", "192.0.2.1"}, kDirect, true, lookup.fn()),
            (std::vector<std::string>{"198.51.100.7", "192.0.2.1", "2001:db8::7", "2001:db8::1"}));
}

TEST(HostResolve, WithoutIPv6NoAaaaIsAskedButLiteralsStay) {
  FakeLookup lookup;
  lookup.answers["a.test"] = {addr("192.0.2.1"), addr("2001:db8::7")};
  const auto got = resolve({"2001:db8::1", "a.test"}, kDirect, false, lookup.fn());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  ASSERT_EQ(lookup.asked.size(), 1u);
  EXPECT_FALSE(lookup.asked[0].want_v6);
}

TEST(HostResolve, AtMost64DistinctAddresses) {
  FakeLookup lookup;
  std::vector<std::string> hosts;
  std::vector<std::string> expected;
  for (int i = 0; i < 70; ++i) {
    const std::string name = "h" + std::to_string(i) + ".test";
    const std::string text = "198.51.100." + std::to_string(i);
    lookup.answers[name] = {addr(text), addr("192.0.2.1")};
    hosts.push_back(name);
    if (expected.size() < 64) expected.push_back(text);
    if (i == 0) expected.push_back("192.0.2.1");
  }
  expected.resize(64);
  EXPECT_EQ(resolve(hosts, kDirect, true, lookup.fn()), expected);
  EXPECT_EQ(lookup.asked.size(), 70u);
}

TEST(HostResolve, UnresolvedNamesAddNothingAndAFailureKeepsWhatArrived) {
  FakeLookup lookup;
  lookup.answers["a.test"] = {addr("192.0.2.1")};
  // Lookups here finish in the order they start, so "a.test" has arrived when "bad.test" fails.
  lookup.failing = {"bad.test"};
  EXPECT_EQ(resolve({"203.0.113.9", "a.test", "none.test", "bad.test", "c.test"}, kDirect, true, lookup.fn()),
            (std::vector<std::string>{"203.0.113.9", "192.0.2.1"}));
}
