#include "desktop/net/net_error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/net_failures.hpp"

namespace {

using error_codes::Code;

// Every form a failure is written in, and what callers compare.
TEST(NetError, TextIsTheFailureAsItIsWritten) {
  struct Case {
    net::NetError error;
    std::string text;
  };
  const Case cases[] = {
      {net::network_failure("Couldn't connect to server"), "network: Couldn't connect to server"},
      {net::network_failure("a: b"), "network: a: b"},
      {net::network_failure(""), "network: "},
      {net::http_failure(404), "http_404"},
      {net::http_failure(0), "http_0"},
      {net::socks_failure(5), "socks_5"},
      {net::socks_failure(255), "socks_255"},
      {net::net_failure(Code::too_large), "too_large"},
      {net::net_failure(Code::timeout), "timeout"},
      {net::net_failure(Code::socks_auth), "socks_auth"},
      {net::net_failure(Code::bad_url), "bad_url"},
      {net::net_failure(Code::dns_invalid), "dns_invalid"},
      {net::net_message("End of file"), "End of file"},
      {net::net_message("HTTP 415"), "HTTP 415"},
      {net::net_message("network: x"), "network: x"},
      {net::net_message(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    // The tests script failures by these texts: they read back into failures written the same,
    // the same values where a code is written.
    EXPECT_EQ(test_support::net_error_of(c.text).text(), c.text);
    if (c.error.code) EXPECT_EQ(test_support::net_error_of(c.text), c.error);
  }
}

}  // namespace
