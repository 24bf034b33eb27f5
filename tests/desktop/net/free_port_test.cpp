#include "desktop/net/free_port.hpp"

#include <gtest/gtest.h>

#include "desktop/net/net_sockets.hpp"

namespace {

TEST(FreePort, AnswersAPortThatCanThenBeBoundOnLoopback) {
  const auto port = net::free_local_port();
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_GT(*port, 0);
  // Closed before the answer, so the caller can take it (unless another program was quicker).
  EXPECT_TRUE(net::bind_local_listener("127.0.0.1", *port));
}

TEST(LocalListener, BindsWhereAskedAndRefusesATakenPort) {
  auto first = net::bind_local_listener("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().message();
  const auto port = net::local_port(*first);
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);

  const auto second = net::bind_local_listener("127.0.0.1", *port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);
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
    net::Socket moved = std::move(*listener);
    EXPECT_EQ(listener->fd(), -1);
    EXPECT_GE(moved.fd(), 0);
  }
  EXPECT_TRUE(net::bind_local_listener("127.0.0.1", port));
}

}  // namespace
