/*
 * Checks listeners on real loopback sockets: a taken port is refused, a port merely in TIME_WAIT
 * is not, only an IPv4 literal will do as the host, and a listener ends with the Socket that owns
 * it. Where a test needs a known port, it binds to 0, reads back the number the system chose with
 * local_port and then binds that number again to see whether it is free.
 */
#include "desktop/net/net_sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/used_port.hpp"

namespace {

TEST(LocalListener, BindsWhereAskedAndRefusesATakenPort) {
  auto first = net::bind_local_listener("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().message();
  const auto port = net::local_port(*first);
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);

  // first is still open here, which is what keeps the port taken.
  const auto second = net::bind_local_listener("127.0.0.1", *port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

// The engines bind their inbounds with SO_REUSEADDR, so a port whose last connections wait out
// TIME_WAIT is theirs at once: only a listener still open makes a port busy.
TEST(LocalListener, OnlyALiveListenerMakesAPortBusy) {
  const int engine = test_support::engine_listener();
  ASSERT_GE(engine, 0);
  auto own = net::bind_local_listener("127.0.0.1", 0);
  ASSERT_TRUE(own);
  const std::uint16_t used = test_support::port_after_traffic();
  ASSERT_NE(used, 0);
  {
    // The closed connection does hold the port: a bind without reuse-address is refused.
    const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(used);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(plain, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // errno is read straight after the bind, before close can overwrite it.
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(plain);
  }

  struct Case {
    std::string_view name;
    std::uint16_t port;
    bool busy;
  };
  const Case cases[] = {
      {"an engine's live listener", test_support::bound_port(engine), true},
      {"a live listener of this program", net::local_port(*own).value(), true},
      {"a port left in TIME_WAIT by a closed listener's traffic", used, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful bind is undone at the end of each pass, since check owns the socket.
    const auto check = net::bind_local_listener("127.0.0.1", c.port);
    EXPECT_EQ(check.has_value(), !c.busy);
    if (!check) EXPECT_EQ(check.error(), std::errc::address_in_use);
  }
  ::close(engine);
}

TEST(LocalListener, RefusesAHostThatIsNotAnIpv4Literal) {
  for (std::string_view host : {"", "localhost", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(net::bind_local_listener(host, 0));
  }
}

TEST(LocalListener, TheSocketClosesWithItsOwner) {
  std::uint16_t port = 0;
  {
    auto listener = net::bind_local_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port = net::local_port(*listener).value();
    // The move leaves -1 in the source, so a single owner closes the descriptor, and moved does so
    // at the end of this block. The bind below would be refused if the listener were still open.
    net::Socket moved = std::move(*listener);
    EXPECT_EQ(listener->fd(), -1);
    EXPECT_GE(moved.fd(), 0);
  }
  EXPECT_TRUE(net::bind_local_listener("127.0.0.1", port));
}

}  // namespace
